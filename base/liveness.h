#pragma once
// Whether a process, or any process of a group, is still alive, and what /proc says of
// the processes below one. A process that has exited but has not been reaped yet (a
// zombie) runs nothing and holds nothing: it counts as gone, so `kill(pid, 0)` alone is
// not enough.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nv {

// The state letter of a line of /proc/<pid>/stat ("R", "S", "Z", …): the field after
// the command name in parentheses, which may itself hold spaces and parentheses.
std::optional<char> proc_stat_state(std::string_view stat_line);

// True when the process exists (ours or another user's) and is not a zombie.
bool process_alive(std::int64_t pid);

// A process as /proc shows it: its parent, its process group and its state letter
// ("R", "S", "Z" for an ended process not yet reaped, ...).
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
};
std::optional<ProcInfo> proc_info(pid_t pid);
// Every live process whose chain of parents leads to `root` (itself excluded).
std::vector<ProcInfo> proc_descendants(pid_t root);

// True when some process of the group exists and is not a zombie.
bool process_group_alive(std::int64_t pgid);

// True when some live process of the group started at or after `since` (seconds since
// the epoch, to the second). A group whose leader has exited keeps its id while any
// member lives; members older than `since` cannot belong to what started then.
bool process_group_alive_since(std::int64_t pgid, std::int64_t since);

// Every live process (zombies left out) of the session `sid`.
std::vector<std::int64_t> session_members(std::int64_t sid);

// Ends what is left of a session whose leader is gone: a program started in a session
// of its own that was killed before it could stop what it started (its children lead
// their own groups, but stay in its session). SIGTERM to every group still in it, then
// SIGKILL to what lives on after `grace`. Returns how many processes it found.
// A session id is not given to a new process while any member of the session lives,
// so only the leader's own leftovers are reached.
std::size_t end_session_leftovers(std::int64_t sid, std::chrono::milliseconds grace);

}  // namespace nv
