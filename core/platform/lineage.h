#pragma once
// What the core starts stays the core's to end, even when it leaves its group. Every
// child of the spawner carries a mark of its own in its environment, which whatever it
// starts inherits, and the core is the subreaper of its tree: a descendant that leaves
// its group (setsid, a daemon's double fork) and loses its parent comes back to the core
// instead of to init. Once a child has ended, the descendants that carry its mark (and
// what they started) are ended too; adopted processes that end are reaped.
#include <sys/types.h>
#include <uv.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace nv::core {

// The environment variable that holds a child's mark.
inline constexpr const char* kLineageVariable = "NORVANE_CORE_CHILD";

// A mark for a child about to start, unique in this process.
std::string new_lineage_mark();

// The spawner reports which of its children are alive: libuv reaps those, so the
// reaper never touches them, and what carries their mark or sits in their group is
// left alone.
void lineage_started(pid_t pid, const std::string& mark, bool own_group);
void lineage_exited(pid_t pid);

// Ends (SIGKILL) what the core's ended children left behind: every descendant of this
// process outside the live children (their groups included) that carries the mark of no
// live child, with what it started; once no child is alive, also adopted processes
// without any mark. Repeats while a pass finds new ones (one may fork before it is
// reached). Returns how many processes were signalled.
std::size_t end_leftovers();

// end_leftovers on `loop` soon: at once when none ran lately, else once a short gap since
// the last has passed, so that many children ending together cost one look at /proc.
void end_leftovers_soon(uv_loop_t* loop);

// The mark in a process's environment block ("A=1\0B=2\0…"), or "" when it has none.
std::string lineage_mark_in(std::string_view environ_block);

// Makes this process the subreaper of its descendants and reaps, on `loop`, the
// adopted ones that end (never a child libuv waits for). nullptr when the system
// refuses. Dropping it stops the reaping; the process stays a subreaper.
class OrphanReaper {
 public:
  virtual ~OrphanReaper() = default;
};
std::unique_ptr<OrphanReaper> adopt_orphans(uv_loop_t* loop);

// For the core's exit: SIGKILL to every descendant of this process, until none is
// left or the attempts run out.
void end_all_descendants();

}  // namespace nv::core
