#pragma once
// The page's commands served by the store: preferences, conversation files and
// history. The window process picks them up through the registrar hooks; tests
// register them directly.
namespace nv::app {
class Dispatcher;
}

namespace nv::store {

void register_store_commands(app::Dispatcher& d);    // prefs_*, conversation_*
void register_history_commands(app::Dispatcher& d);  // history_*

}  // namespace nv::store
