#pragma once
// Row operations on the `worktrees` table used while runs and sessions start and
// end. Kept behind an interface so the core link can be exercised with a fake
// table; the store-backed implementation lives beside it.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "src/git/worktree_registry.h"

namespace nv::git {

class WorktreeRows {
 public:
  virtual ~WorktreeRows() = default;
  struct Found {
    std::optional<WorktreeRow> row;
    std::string error;  // "worktrees find_by_path: <db error>"
  };
  virtual Found find_by_path(const std::string& path) = 0;
  // execution_id = ?, command = COALESCE(?, command). "" or "worktrees set_execution: <db error>".
  virtual std::string set_execution(const std::string& id, const std::string& execution_id,
                                    const std::optional<std::string>& command) = 0;
  // status 'concluida', outcome, ended_at, only for a row still 'ativa'.
  // "" or "worktrees finish: <db error>".
  virtual std::string mark_finished(const std::string& id, const std::string& outcome, std::int64_t ended_at) = 0;
};

// Releases the row's path from both registry sets, then closes an 'ativa' row.
// A row in any other status is left unchanged.
std::string worktree_finish(WorktreeRows& rows, WorktreeRegistry* registry, const WorktreeRow& row,
                            const std::string& outcome, std::int64_t now);

// Finishes as "cancelada" each worktree of `paths` the registry still holds: the work in
// them was cut short (a window closed, the application ended). One without a row is only
// released; each failure goes to `log` as "[worktree] fechamento: <error>".
void worktrees_finish_cancelled(WorktreeRows& rows, WorktreeRegistry& registry, const std::set<std::string>& paths,
                                std::int64_t now, const std::function<void(const std::string&)>& log);

}  // namespace nv::git
