#pragma once
// The page's git commands.
namespace nv::app {
class Dispatcher;
}

namespace nv::git {
void register_state_commands(nv::app::Dispatcher& d);
}  // namespace nv::git
