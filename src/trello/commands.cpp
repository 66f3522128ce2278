// The page's Trello commands. Each runs its whole work (keyring, requests, reading)
// on the worker pool; failures answer their "code: message" text.
#include "src/bus/dispatcher.h"
#include "src/store/store.h"
#include "src/trello/account.h"
#include "src/trello/active_card.h"
#include "src/trello/automation.h"
#include "src/trello/boards.h"
#include "src/trello/cards.h"
#include "src/trello/files.h"
#include "src/trello/history.h"
#include "src/trello/moves.h"

using nv::Json;
using nv::app::Call;
using nv::app::FieldSpec;
using nv::app::Kind;
using nv::app::Mode;
using nv::app::RecordSpec;
using nv::trello::TrelloState;

namespace {

// The reference outlasts the handle c.state gives here, so the state must be owned elsewhere for
// as long as a handler runs.
TrelloState& trello_state(Call& c) { return *c.state<TrelloState>("state"); }

// The order of the fields matters: record_object names the values of an array input by position,
// so the first becomes boardId and the second listId. trello_create_card reads a missing memberIds
// as an empty list.
const RecordSpec kCreateCardInput{"CreateCardInput",
                                  {{"boardId", Kind::Text},
                                   {"listId", Kind::Text},
                                   {"name", Kind::Text},
                                   {"desc", Kind::Text},
                                   {"labelIds", Kind::TextList},
                                   {"checklist", Kind::TextList},
                                   {"memberIds", Kind::TextList, true}}};
// memberIds lacks the extra flag it has in the create record. An update sends the member list as
// it stands, so one left out would take the members off the card.
const RecordSpec kUpdateCardInput{"UpdateCardInput",
                                  {{"cardId", Kind::Text},
                                   {"name", Kind::Text},
                                   {"desc", Kind::Text},
                                   {"labelIds", Kind::TextList},
                                   {"memberIds", Kind::TextList}}};
// Its order, too, gives names to values that come as an array, before active_card_from_json reads
// them by key.
const RecordSpec kActiveCard{"ActiveCard",
                             {{"cardId", Kind::Text}, {"name", Kind::Text}, {"boardId", Kind::Text}, {"url", Kind::Text}}};

// A checked record as an object, whether it came as one or as its values in order.
Json record_object(Call& c, const char* key, const RecordSpec& spec) {
  const Json& v = c.record(key, spec);
  // An object goes back as a copy with its keys untouched; the naming below is for arrays.
  if (!v.is_array()) return v;
  Json out = Json::object();
  // Needs an array no longer than spec.fields, since the index is not tested here; that is left to
  // the check in c.record. A shorter array gives an object without the last keys.
  for (std::size_t i = 0; i < v.size(); ++i) out[spec.fields[i].name] = v[i];
  return out;
}

}  // namespace

// Handlers that take several inputs read them into locals first, because C++ leaves the order of
// evaluating call arguments open; this way the first bad input reported does not vary. Handlers
// without a result return nullptr, which the declared Json return type turns into JSON null.
void nv_register_trello_commands(nv::app::Dispatcher& d) {
  namespace t = nv::trello;
  d.add({"trello_status", Mode::Async, [](Call&) -> Json { return t::trello_credentials_read(); }});
  d.add({"trello_set_api_key", Mode::Async,
         [](Call& c) -> Json { return t::trello_set_api_key(c.text("apiKey")); }});
  d.add({"trello_reveal_api_key", Mode::Async, [](Call&) -> Json {
           auto key = t::trello_api_key_read();
           // No stored key is answered as null, not as an error or an empty text.
           return key ? Json(*key) : Json(nullptr);
         }});
  d.add({"trello_authorize", Mode::Async, [](Call& c) -> Json {
           t::trello_authorize(trello_state(c));
           return nullptr;
         }});
  d.add({"trello_connect", Mode::Async, [](Call& c) -> Json {
           // The state is looked up before the token is read; written inside one call, the two
           // could happen in either order.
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
           // pos is read after both ids, so a bad id is reported first. The value comes back empty
           // when its JSON has no accepted form.
           auto pos = t::card_pos_from_json(c.required("pos"));
           // Has to leave the handler, as *pos is read on the next line.
           if (!pos) c.fail_arg("pos", "data did not match any variant of untagged enum CardPos");
           t::trello_move_card(state, card_id, list_id, *pos);
           return nullptr;
         }});
  d.add({"trello_card_detail", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           return t::trello_card_detail(state, c.text("cardId"));
         }});
  d.add({"trello_card_plan", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           std::string card_id = c.text("cardId");
           std::string board_name = c.text("boardName");
           // The last argument can be read inside the call, because the state and the other two
           // are already settled.
           return t::trello_card_plan(state, card_id, board_name, c.text("listName"));
         }});
  d.add({"trello_create_card", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           // The record is checked and turned into an object before trello_create_card runs, which
           // reads its required keys without testing for them.
           return t::trello_create_card(state, record_object(c, "input", kCreateCardInput));
         }});
  d.add({"trello_update_card", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           t::trello_update_card(state, record_object(c, "input", kUpdateCardInput));
           // The page gets no card back from an update; success is the null itself.
           return nullptr;
         }});
  d.add({"trello_active_card_get", Mode::Async, [](Call& c) -> Json {
           // The active card is kept per project in the store, so this command and the two after
           // it do not touch TrelloState.
           auto store = c.state<nv::store::Store>("store");
           return t::trello_active_card_get(*store, c.text("project"));
         }});
  d.add({"trello_active_card_set", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<nv::store::Store>("store");
           std::string project = c.text("project");
           // The result is dereferenced below without a test, so the spec must keep naming the
           // fields that active_card_from_json needs.
           auto card = t::active_card_from_json(record_object(c, "card", kActiveCard));
           return t::trello_active_card_set(*store, project, *card);
         }});
  d.add({"trello_active_card_clear", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<nv::store::Store>("store");
           t::trello_active_card_clear(*store, c.text("project"));
           return nullptr;
         }});
  d.add({"trello_move_active_card", Mode::Async, [](Call& c) -> Json {
           // Takes the automation object in place of TrelloState, and a project in place of a card
           // id.
           auto automation = c.state<t::TrelloAutomation>("automation");
           std::string project = c.text("project");
           return t::trello_move_active_card(*automation, project, c.text("listId"));
         }});
  d.add({"trello_board_moves", Mode::Async, [](Call& c) -> Json {
           auto& state = trello_state(c);
           std::string board_id = c.text("boardId");
           // The board id is already in a local, so it is reported before a bad since.
           return t::trello_board_moves(state, board_id, c.integer("since"));
         }});
}
