#pragma once
// Moving a card to a list: the page's move (one PUT at the position the page chose)
// and the guarded move the backend uses for the active card (the list must exist, be
// open and lie on the expected board; nothing is written when the card is there).
// Both honour and set the write-refused mark.
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "src/trello/http.h"

namespace nv::trello {

// The page's position: "top", "bottom" or a number; none for anything else.
struct CardPos {
  std::optional<std::string> word;
  double number = 0;
};
std::optional<CardPos> card_pos_from_json(const Json& v);
// The text sent as pos; throws "invalid_pos: ..." for a number that is not finite
// and greater than zero.
std::string card_pos_text(const CardPos& pos);

void trello_move_card(TrelloState& state, const std::string& card_id, const std::string& list_id,
                      const CardPos& pos);

struct MoveOutcome {
  enum Kind { Done, WritePermissionRequired, ListUnavailable, Failed } kind;
  std::optional<std::string> list_name;
  bool moved = false;
  std::string error;
};
MoveOutcome move_card_to_list(TrelloState& state, const std::string& card_id, const std::string& board_id,
                              const std::string& list_id);

// The automation's notice sink takes the event payload of "trello://automation".
using MoveNoticeSink = std::function<void(const Json& event)>;
void post_move_notice(const MoveNoticeSink& sink, const std::string& project, const std::string& kind,
                      const std::string& list_id, const std::optional<std::string>& list_name,
                      const std::optional<std::string>& error);

}  // namespace nv::trello
