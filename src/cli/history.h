#pragma once
// The lines of `norvane history` and the session look-up of `history show`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/store/history.h"

namespace nv::cli {

std::string history_run_line(const store::RunRow& row);
std::string history_session_line(const store::SessionRow& row);
// One detail line per member of the record, in ascending order of the names.
std::vector<std::string> history_detail_lines(const Json& record);
// The project's session with that row id, or none.
std::optional<store::SessionRow> history_find_session(store::Store& store, const std::string& project,
                                                      std::uint64_t id);
// The runs and sessions recorded under any of the project's names (its folder as given, its
// canonical form, the main tree of a worktree), newest first, at most `limit` of each.
store::HistoryList history_list_merged(store::Store& store, const std::vector<std::string>& projects,
                                       const std::optional<std::uint64_t>& limit);

}  // namespace nv::cli
