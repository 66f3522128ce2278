// The page's commands over project files.
#pragma once

namespace nv::app {
// A forward declaration is enough, since the functions below take the dispatcher by reference; a
// source file that calls its methods has to include src/bus/dispatcher.h itself.
class Dispatcher;
}

namespace nv::files {
void register_read_commands(nv::app::Dispatcher& d);
void register_write_commands(nv::app::Dispatcher& d);
void register_tree_commands(nv::app::Dispatcher& d);
void register_ops_commands(nv::app::Dispatcher& d);
void register_watch_commands(nv::app::Dispatcher& d);
void register_search_commands(nv::app::Dispatcher& d);
void register_attachments_commands(nv::app::Dispatcher& d);
void register_pty_commands(nv::app::Dispatcher& d);
}  // namespace nv::files
