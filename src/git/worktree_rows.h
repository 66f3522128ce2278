#pragma once
// The store operations on the `worktrees` table. Each takes the store's lock for
// one statement; a broken lock gives the store's "corrompida" text, a database
// failure "worktrees <operation>: <database error>".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/git/worktree_registry.h"
#include "src/git/worktree_store.h"
#include "src/store/store.h"

namespace nv::git {

template <class T>
struct RowsResult {
  std::optional<T> value;
  std::string error;
  bool ok() const { return error.empty(); }
};

std::string worktree_insert(store::Store& store, const WorktreeRow& row);
RowsResult<bool> worktree_set_status(store::Store& store, const std::string& id, const std::string& status);
RowsResult<std::optional<WorktreeRow>> worktree_get(store::Store& store, const std::string& id);
RowsResult<std::optional<WorktreeRow>> worktree_find_by_path(store::Store& store, const std::string& path);
// The project a folder belongs to: its main project when the folder is a registered
// worktree, else the folder itself (also when the lookup fails).
std::string resolve_project_path(store::Store& store, const std::string& folder);
RowsResult<std::vector<WorktreeRow>> worktree_list_rows(store::Store& store, const std::string& project);
std::string worktree_delete(store::Store& store, const std::string& id);
// execution_id = ?, command = COALESCE(?, command).
std::string worktree_set_execution(store::Store& store, const std::string& id, const std::string& execution_id,
                                   const std::optional<std::string>& command);
// Releases the path from the registry, then closes the row when it is still 'ativa'.
std::string worktree_finish(store::Store& store, WorktreeRegistry* registry, const WorktreeRow& row,
                            const std::string& outcome, std::int64_t now);

// The row operations the core link uses, over the store.
class StoreWorktreeRows : public WorktreeRows {
 public:
  explicit StoreWorktreeRows(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Found find_by_path(const std::string& path) override;
  std::string set_execution(const std::string& id, const std::string& execution_id,
                            const std::optional<std::string>& command) override;
  std::string mark_finished(const std::string& id, const std::string& outcome, std::int64_t ended_at) override;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace nv::git
