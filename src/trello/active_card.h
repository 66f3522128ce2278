#pragma once
// The card a project works on, kept as the preference "trello.activeCard:<project>".
// Worktrees share their project's card: every path is first mapped to its project.
#include <optional>
#include <string>

#include "base/json.h"
#include "src/store/store.h"

namespace nv::trello {

struct ActiveCard {
  std::string card_id, name, board_id, url;
  bool operator==(const ActiveCard&) const = default;
};

inline constexpr const char* kActiveCardPrefix = "trello.activeCard:";
inline constexpr const char* kBoardPrefix = "trello.board:";

// The project a working path belongs to (a registered worktree's project, else the
// path itself; a failing lookup changes nothing).
std::string resolve_project_path(store::Store& store, const std::string& path);

// {cardId, name, boardId, url} as four strings (an object, or an array in that
// order); none for anything else.
std::optional<ActiveCard> active_card_from_json(const Json& v);
Json active_card_json(const ActiveCard& card);
// Empty when valid, else "invalid_card: card ativo inválido".
std::string active_card_validate(const ActiveCard& card);

// The project's card; none when there is none or the stored one is not a valid card.
// Throws the store's text (a stored value that is not JSON among them).
std::optional<ActiveCard> active_card_read(store::Store& store, const std::string& project_path);

// The page's commands; each maps `project` through resolve_project_path first.
Json trello_active_card_get(store::Store& store, const std::string& project);
Json trello_active_card_set(store::Store& store, const std::string& project, const ActiveCard& card);
void trello_active_card_clear(store::Store& store, const std::string& project);

}  // namespace nv::trello
