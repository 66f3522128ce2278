#pragma once
// The page's git commands.
namespace nv::app {
class Dispatcher;
}

namespace nv::git {
void register_state_commands(nv::app::Dispatcher& d);
void register_read_commands(nv::app::Dispatcher& d);
void register_change_commands(nv::app::Dispatcher& d);
void register_branch_commands(nv::app::Dispatcher& d);
void register_remote_commands(nv::app::Dispatcher& d);
void register_worktree_commands(nv::app::Dispatcher& d);
}  // namespace nv::git
