// The page's Trello commands. Each runs its whole work (keyring, requests, reading)
// on the worker pool; failures answer their "code: message" text.
#include "src/app/dispatcher.h"
#include "src/trello/account.h"
#include "src/trello/boards.h"
#include "src/trello/history.h"
#include "src/trello/moves.h"

using nv::Json;
using nv::app::Call;
using nv::app::Mode;
using nv::trello::TrelloState;

namespace {

TrelloState& trello_state(Call& c) { return *c.state<TrelloState>("state"); }

}  // namespace

void nv_register_trello_commands(nv::app::Dispatcher& d) {
  namespace t = nv::trello;
  d.add({"trello_status", Mode::Async, [](Call&) -> Json { return t::trello_credentials_read(); }});
  d.add({"trello_set_api_key", Mode::Async,
         [](Call& c) -> Json { return t::trello_set_api_key(c.text("apiKey")); }});
  d.add({"trello_reveal_api_key", Mode::Async, [](Call&) -> Json {
           auto key = t::trello_api_key_read();
           return key ? Json(*key) : Json(nullptr);
         }});
  d.add({"trello_authorize", Mode::Async, [](Call& c) -> Json {
           t::trello_authorize(trello_state(c));
           return nullptr;
         }});
  d.add({"trello_connect", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           return t::trello_connect(state, c.text("token"));
         }});
  d.add({"trello_disconnect", Mode::Async, [](Call&) -> Json { return t::trello_token_forget(); }});
  d.add({"trello_open_url", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           t::trello_open_url(state, c.text("url"));
           return nullptr;
         }});
  d.add({"trello_boards", Mode::Async, [](Call& c) -> Json { return t::trello_boards(trello_state(c)); }});
  d.add({"trello_board", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           return t::trello_board(state, c.text("boardId"));
         }});
  d.add({"trello_board_labels", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           return t::trello_board_labels(state, c.text("boardId"));
         }});
  d.add({"trello_move_card", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           std::string card_id = c.text("cardId");
           std::string list_id = c.text("listId");
           auto pos = t::card_pos_from_json(c.required("pos"));
           if (!pos) c.fail_arg("pos", "data did not match any variant of untagged enum CardPos");
           t::trello_move_card(state, card_id, list_id, *pos);
           return nullptr;
         }});
  d.add({"trello_board_moves", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           std::string board_id = c.text("boardId");
           return t::trello_board_moves(state, board_id, c.integer("since"));
         }});
}
