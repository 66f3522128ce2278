#pragma once
// The account's open boards, one board's snapshot (open lists, their open cards with
// labels and members, the board's members) and the board's labels with their ids.
#include <string>
#include <vector>

#include "base/json.h"
#include "src/trello/http.h"
#include "src/trello/readers.h"

namespace nv::trello {

// [{id, name, url}] in Trello's order.
Json trello_boards(TrelloState& state);
// {lists, cards, members}.
Json trello_board(TrelloState& state, const std::string& board_id);
// [{id, name, color}] in Trello's order.
Json trello_board_labels(TrelloState& state, const std::string& board_id);

// The snapshot from the three answers, filtered and ordered.
Json board_snapshot(const std::vector<ApiList>& lists, const std::vector<ApiCard>& cards,
                    const std::vector<ApiMember>& members);
// The initials shown for a member: its own, trimmed, or made from its full name.
std::string member_initials(const ApiMember& m);

}  // namespace nv::trello
