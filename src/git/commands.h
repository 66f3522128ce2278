#pragma once
// The page's git commands.
#include <string>

namespace nv::app {
class Dispatcher;
class StateRegistry;
}

namespace nv::git {
void register_state_commands(nv::app::Dispatcher& d);
void register_read_commands(nv::app::Dispatcher& d);
void register_change_commands(nv::app::Dispatcher& d);
void register_branch_commands(nv::app::Dispatcher& d);
void register_remote_commands(nv::app::Dispatcher& d);
void register_worktree_commands(nv::app::Dispatcher& d);
}  // namespace nv::git

// Starts the scan for orphaned worktrees of a project that has git, each time a window
// shows one; defined by the worktree code when it is linked in.
void nv_worktree_orphans_spawn(const nv::app::StateRegistry& states, const std::string& project) __attribute__((weak));
