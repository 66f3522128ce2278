#pragma once
// Whether a process, or any process of a group, is still alive. A process that has
// exited but has not been reaped yet (a zombie) runs nothing and holds nothing: it
// counts as gone, so `kill(pid, 0)` alone is not enough.
#include <cstdint>
#include <optional>
#include <string_view>

namespace nv {

// The state letter of a line of /proc/<pid>/stat ("R", "S", "Z", …): the field after
// the command name in parentheses, which may itself hold spaces and parentheses.
std::optional<char> proc_stat_state(std::string_view stat_line);

// True when the process exists (ours or another user's) and is not a zombie.
bool process_alive(std::int64_t pid);

// True when some process of the group exists and is not a zombie.
bool process_group_alive(std::int64_t pgid);

}  // namespace nv
