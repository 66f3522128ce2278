#include "src/git/worktree_store.h"

namespace nv::git {

std::string worktree_finish(WorktreeRows& rows, WorktreeRegistry* registry, const WorktreeRow& row,
                            const std::string& outcome, std::int64_t now) {
  if (registry) registry->release(row.path);
  if (row.status != "ativa") return {};
  return rows.mark_finished(row.id, outcome, now);
}

}  // namespace nv::git
