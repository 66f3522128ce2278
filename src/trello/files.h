#pragma once
// A card as work for an engine: its uploaded files downloaded into a private folder
// of its own under the temporary directory, and a Markdown plan that says what the
// card asks for and where its files lie.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/trello/cards.h"
#include "src/trello/http.h"

namespace nv::trello {

// 20 MiB: the largest attachment that is downloaded.
inline constexpr std::uint64_t kAttachmentCap = 20u * 1024 * 1024;

struct PlanAttachment {
  std::string name;
  std::string kind;  // downloaded | link | too_large | failed
  std::optional<std::string> path;
  std::optional<std::string> url;
};

// <user temporary folder>/trello/<card id> (files::user_temp_folder).
std::string card_folder(const std::string& temp_dir, const std::string& card_id);

// The plan's Markdown from the card, the names it is shown under and the outcome of
// each of its attachments (in the card's order).
std::string card_plan_text(const ApiCardDetail& card, const std::string& board_name, const std::string& list_name,
                           const std::vector<PlanAttachment>& attachments);

// {description, attachments: [{name, kind, path, url}]}.
Json trello_card_plan(TrelloState& state, const std::string& card_id, const std::string& board_name,
                      const std::string& list_name);

}  // namespace nv::trello
