/*
 * Ends worktrees by freeing their paths in the registry and closing their rows through
 * WorktreeRows. The cancelling function sends each row it finds through worktree_finish.
 */
#include "src/git/worktree_store.h"

namespace nv::git {

std::string worktree_finish(WorktreeRows& rows, WorktreeRegistry* registry, const WorktreeRow& row,
                            const std::string& outcome, std::int64_t now) {
  // Released first, so the path is freed even when the row is already closed or the update fails.
  if (registry) registry->release(row.path);
  if (row.status != "ativa") return {};
  return rows.mark_finished(row.id, outcome, now);
}

void worktrees_finish_cancelled(WorktreeRows& rows, WorktreeRegistry& registry, const std::set<std::string>& paths,
                                std::int64_t now, const std::function<void(const std::string&)>& log) {
  // Walks a copy because release changes the live set. Its keys are normalized, so `paths` must be
  // too.
  for (const auto& path : registry.snapshot()) {
    if (!paths.count(path)) continue;
    auto found = rows.find_by_path(path);
    if (!found.error.empty()) {
      log("[worktree] fechamento: " + found.error);
      // After a failed lookup the path stays registered.
      continue;
    }
    if (!found.row) {
      registry.release(path);
      continue;
    }
    if (auto err = worktree_finish(rows, &registry, *found.row, "cancelada", now); !err.empty())
      log("[worktree] fechamento: " + err);
  }
}

}  // namespace nv::git
