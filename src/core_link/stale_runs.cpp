/*
 * Walks the running rows listed by the store and asks the run lock of each row's project who holds
 * it, failing the rows that no owner accounts for.
 */
#include "src/core_link/stale_runs.h"

#include "src/core_link/run_lock.h"
#include "src/store/history.h"

namespace nv::core_link {

std::vector<std::int64_t> stale_runs_mark_failed(store::Store& store, const std::string& data_dir,
                                                 const std::optional<std::string>& project, std::int64_t now,
                                                 const std::optional<std::string>& origin) {
  std::vector<std::int64_t> marked;
  for (const auto& row : store::history_running_runs(store, project)) {
    if (origin && row.origin != *origin) continue;
    auto owner = run_lock_inspect(data_dir, row.project_path);
    // With the lock held for run B, row B is kept while an earlier row A of the same project falls
    // through.
    if (owner && (owner->run_id.empty() || owner->run_id == row.run_id)) continue;
    if (store::history_mark_run_failed(store, row.id, now)) marked.push_back(row.id);
  }
  return marked;
}

}  // namespace nv::core_link
