/*
 * Stores one card per project as a JSON preference whose key is a fixed prefix plus the project
 * path. The get, set and clear commands map the path first, so a worktree and its project reach
 * the same entry, whereas `active_card_read` uses the path exactly as given. The same validation
 * runs before a write and after a read, so a stored card that fails it is answered as no card.
 */
#include "src/trello/active_card.h"

#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/git/worktree_rows.h"
#include "src/store/prefs.h"
#include "src/trello/http.h"
#include "src/trello/readers.h"

namespace nv::trello {

std::string resolve_project_path(store::Store& store, const std::string& path) {
  return git::resolve_project_path(store, path);
}

std::optional<ActiveCard> active_card_from_json(const Json& v) {
  // The indexes below follow the order of these names, so both must change together.
  auto t = text_record(v, {"cardId", "name", "boardId", "url"});
  if (!t) return std::nullopt;
  return ActiveCard{(*t)[0], (*t)[1], (*t)[2], (*t)[3]};
}

Json active_card_json(const ActiveCard& card) {
  Json j = Json::object();
  j["cardId"] = card.card_id;
  j["name"] = card.name;
  j["boardId"] = card.board_id;
  j["url"] = card.url;
  return j;
}

std::string active_card_validate(const ActiveCard& card) {
  // The url isn't checked, so an empty one passes; a name made only of spaces doesn't.
  if (!trello_id_valid(card.card_id) || !trello_id_valid(card.board_id) || trim_unicode(card.name).empty())
    return "invalid_card: card ativo inválido";
  return "";
}

std::optional<ActiveCard> active_card_read(store::Store& store, const std::string& project_path) {
  auto stored = store::prefs_read(store, kActiveCardPrefix + project_path);
  if (!stored) return std::nullopt;
  auto card = active_card_from_json(*stored);
  if (!card || !active_card_validate(*card).empty()) return std::nullopt;
  return card;
}

Json trello_active_card_get(store::Store& store, const std::string& project) {
  auto card = active_card_read(store, resolve_project_path(store, project));
  return card ? active_card_json(*card) : Json(nullptr);
}

Json trello_active_card_set(store::Store& store, const std::string& project, const ActiveCard& card) {
  // Runs before the path lookup and the write, so a refused card leaves the earlier one in place.
  if (!active_card_validate(card).empty())
    throw app::CommandError("invalid_id: card ativo com id do Trello inválido");
  Json value = active_card_json(card);
  store::prefs_write(store, kActiveCardPrefix + resolve_project_path(store, project), value);
  return value;
}

void trello_active_card_clear(store::Store& store, const std::string& project) {
  store::prefs_delete(store, kActiveCardPrefix + resolve_project_path(store, project));
}

}  // namespace nv::trello
