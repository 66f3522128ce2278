#pragma once
// A board's history of card movements from its actions, read in pages of 1,000 back
// to the start of the period (and further while a card moved in the period has not
// shown its creation), at most 20 pages; then the board's current cards for names
// and labels.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/trello/http.h"

namespace nv::trello {

inline constexpr std::size_t kActionsPage = 1000;
inline constexpr int kActionsPagesMax = 20;

struct ActionRef {
  std::string id, name;
};
struct BoardAction {
  std::string id, type;
  std::int64_t date = 0;
  std::optional<ActionRef> card, list_before, list_after, list;
  std::optional<std::string> member_name;  // the creator's full name, as sent
};

// One page of actions; throws bad_response for an unreadable page or a date that
// does not parse.
std::vector<BoardAction> read_actions_page(const Json& page);

// {moves, cards, lists}.
Json trello_board_moves(TrelloState& state, const std::string& board_id, std::int64_t since);

}  // namespace nv::trello
