/*
 * Moves Trello cards with a PUT on the card's URL. trello_move_card reports problems by throwing
 * CommandError, while move_card_to_list first reads the list and the card and turns each
 * CommandError it meets into a MoveOutcome. Both share state.write_refused: a write answered with
 * a missing permission sets it, and later calls then stop before any request.
 */
#include "src/trello/moves.h"

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/bus/events.h"
#include "src/trello/readers.h"

namespace nv::trello {

using app::CommandError;

// Only the exact lower-case words pass, so "Top" and "12" give none. A number is taken whatever
// its range; card_pos_text checks that later.
std::optional<CardPos> card_pos_from_json(const Json& v) {
  if (v.is_string()) {
    auto w = v.get<std::string>();
    if (w == "top" || w == "bottom") return CardPos{w, 0};
    return std::nullopt;
  }
  if (v.is_number()) return CardPos{std::nullopt, v.get<double>()};
  return std::nullopt;
}

// The word wins over the number when it is set. Writing the test as !(number > 0) covers zero and
// negative zero along with negatives.
std::string card_pos_text(const CardPos& pos) {
  if (pos.word) return *pos.word;
  if (!std::isfinite(pos.number) || !(pos.number > 0)) throw CommandError("invalid_pos: posição do card inválida");
  // The shortest text that reads back as the same double, in full digits.
  char buf[400];
  // Fixed notation avoids exponents: 1e21 is written as 22 digits. The longest doubles need under
  // 330 characters, so 400 leaves room. to_chars writes no terminator, hence the end pointer.
  auto r = std::to_chars(buf, buf + sizeof buf, pos.number, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// All checks run before the request, so a bad id or position sends nothing. The ids must be
// checked before the URL is built, since they go into it unescaped.
void trello_move_card(TrelloState& state, const std::string& card_id, const std::string& list_id,
                      const CardPos& pos) {
  if (state.write_refused.load()) throw CommandError(kWritePermission);
  trello_id_check(card_id);
  trello_id_check(list_id);
  std::string pos_text = card_pos_text(pos);
  std::string auth = trello_auth_header();
  std::string url = trello_api_url("/cards/" + card_id + "?idList=" + list_id + "&pos=" + pos_text);
  WriteResult r = trello_write(state, Method::Put, url, auth);
  if (auto* e = std::get_if<TrelloWriteError>(&r)) {
    if (e->kind == TrelloWriteError::WritePermissionRequired) state.write_refused.store(true);
    throw CommandError(trello_write_error_text(*e));
  }
}

namespace {

MoveOutcome outcome(MoveOutcome::Kind kind, std::optional<std::string> list_name = std::nullopt, bool moved = false,
                    std::string error = "") {
  return MoveOutcome{kind, std::move(list_name), moved, std::move(error)};
}

}  // namespace

// Done with moved false means the card was already in the list; moved true means the PUT
// succeeded. The list is checked before the card, so a closed list wins over a card that already
// lies in it.
MoveOutcome move_card_to_list(TrelloState& state, const std::string& card_id, const std::string& board_id,
                              const std::string& list_id) {
  using K = MoveOutcome;
  if (state.write_refused.load()) return outcome(K::WritePermissionRequired);
  if (!trello_id_valid(card_id) || !trello_id_valid(board_id) || !trello_id_valid(list_id))
    return outcome(K::Failed, std::nullopt, false, kInvalidId);
  std::string auth;
  try {
    auth = trello_auth_header();
  } catch (const CommandError& e) {
    return outcome(K::Failed, std::nullopt, false, e.what());
  }
  std::string list_name;
  try {
    Json list = trello_read(state, "/lists/" + list_id + "?fields=name,closed,idBoard", auth);
    Fields f(list, {"name", "closed", "idBoard"});
    // Fields would also accept an array of values, but these answers must be objects. Fields
    // points into the JSON value, which must stay alive while it is used.
    if (!list.is_object()) unreadable();
    list_name = f.text_or(0, "");
    bool closed = f.flag(1, false);
    std::string id_board = f.text(2);
    if (closed || id_board != board_id) return outcome(K::ListUnavailable);
  } catch (const CommandError& e) {
    std::string text = e.what();
    // Only a 404 for the list means that it is gone. Other read errors, and a 404 for the card
    // below, are reported as Failed.
    if (starts_with(text, "http_404:")) return outcome(K::ListUnavailable);
    return outcome(K::Failed, std::nullopt, false, text);
  }
  try {
    Json card = trello_read(state, "/cards/" + card_id + "?fields=idList,idBoard", auth);
    if (!card.is_object()) unreadable();
    Fields f(card, {"idList"});
    if (f.text(0) == list_id) return outcome(K::Done, list_name, false);
  } catch (const CommandError& e) {
    return outcome(K::Failed, list_name, false, e.what());
  }
  std::string url;
  try {
    // No pos is sent here, unlike in the page's move.
    url = trello_api_url("/cards/" + card_id + "?idList=" + list_id);
  } catch (const CommandError& e) {
    return outcome(K::Failed, std::nullopt, false, e.what());
  }
  WriteResult r = trello_write(state, Method::Put, url, auth);
  if (auto* e = std::get_if<TrelloWriteError>(&r)) {
    if (e->kind == TrelloWriteError::WritePermissionRequired) {
      state.write_refused.store(true);
      return outcome(K::WritePermissionRequired, list_name);
    }
    return outcome(K::Failed, list_name, false, trello_write_error_text(*e));
  }
  return outcome(K::Done, list_name, true);
}

void post_move_notice(const MoveNoticeSink& sink, const std::string& project, const std::string& kind,
                      const std::string& list_id, const std::optional<std::string>& list_name,
                      const std::optional<std::string>& error) {
  // The sink is called directly on the caller's thread and must hold a target, as calling an empty
  // std::function throws.
  sink(app::trello_automation_payload(project, kind, list_id, list_name, error));
}

}  // namespace nv::trello
