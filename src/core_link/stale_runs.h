#pragma once
// Runs the history still shows as "running" although nothing runs them any more: their
// owner (the window or a `norvane run`) was killed or crashed before it could record
// the end. Found when the window starts, when a command-line run starts, by `status`,
// and while the window is open, each time it looks at a project's run lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/store/store.h"

namespace nv::core_link {

// Marks failed, with `now` as their end, the "running" rows (of one project, or of all)
// whose project's run lock has no live owner, or whose live owner runs another run.
// A lock whose owner has not yet recorded a run id leaves its project's rows alone:
// that owner may be recording this very row. Answers the ids of the rows it marked;
// a row is marked once, later calls find it no longer running. With `origin`, only the
// rows of that origin ("cli", "gui") are looked at.
std::vector<std::int64_t> stale_runs_mark_failed(store::Store& store, const std::string& data_dir,
                                                 const std::optional<std::string>& project, std::int64_t now,
                                                 const std::optional<std::string>& origin = std::nullopt);

}  // namespace nv::core_link
