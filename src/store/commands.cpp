// The page's commands for preferences and conversation files.
#include "src/bus/dispatcher.h"
#include "src/bus/events_handle.h"
#include "src/store/commands.h"
#include "src/store/conversations.h"
#include "src/store/prefs.h"

using namespace nv;
using namespace nv::app;
using nv::store::Store;

// Declared here because register_store_commands calls it ahead of its definition.
static void register_conversation_commands(Dispatcher& d);

// Covers the prefs_* and conversation_* commands; history_* has its own registration function.
void nv_register_store_commands(Dispatcher& d) { nv::store::register_store_commands(d); }

void nv::store::register_store_commands(Dispatcher& d) {
  register_conversation_commands(d);
  d.add({"prefs_get", Mode::Sync, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           std::string key = c.text("key");
           auto value = store::prefs_read(*store, key);
           // A key with nothing stored answers null, not an error.
           return value ? *value : Json(nullptr);
         }});
  d.add({"prefs_set", Mode::Sync, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           std::string key = c.text("key");
           // An explicit null is a legal value, while a payload without the key is refused.
           Json value = c.any("value");
           // Every window follows a setting changed in one of them.
           auto events = c.state<EventsHandle>("events");
           // Tested before the write, so nothing is stored when the change could not be announced.
           // The handle may be registered while its sink is still empty, and the text then matches
           // the one for a state that was never registered.
           if (!events->sink)
             throw CommandError("state not managed for field `events` on command `prefs_set`. You must call "
                                "`.manage()` before using this command");
           store::prefs_set(*store, *events->sink, key, value);
           return nullptr;
         }});
}

namespace {

// A breakdown inside a conversation command (anything but its own error texts).
template <class F>
Json conversation_task(const char* failure_prefix, F&& fn) {
  // Handlers are tried in order, so the two specific types come first and keep their own texts.
  // Behind the general handler, a type derived from std::exception would gain the prefix.
  try {
    return fn();
  } catch (const store::StoreError&) {
    throw;
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError(std::string(failure_prefix) + e.what());
  }
}

}  // namespace

// Each handler reads its arguments before entering conversation_task, so an argument error never
// passes through the prefixing there.
static void register_conversation_commands(Dispatcher& d) {
  d.add({"conversation_append", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           std::string id = c.text("conversationId");
           const Json& items = c.required("items");
           if (!items.is_array()) c.fail_arg("items", json_type_mismatch(items, "a sequence"));
           bool gap = c.opt_bool("gap").value_or(false);
           // The lambda may capture locals by reference because conversation_task runs it before
           // returning, even in an Async command.
           return conversation_task("falha ao gravar o histórico da conversa: ", [&]() -> Json {
             store::conversation_append(*store, id, items, gap);
             return nullptr;
           });
         }});
  d.add({"conversation_read", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           std::string id = c.text("conversationId");
           return conversation_task("falha ao ler o histórico da conversa: ",
                                    [&] { return store::conversation_read(*store, id); });
         }});
  d.add({"conversation_delete", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           // The conversation id may be absent here, but rowId is required, and both go on to
           // conversation_delete.
           auto id = c.opt_text("conversationId");
           std::int64_t row_id = c.integer("rowId");
           return conversation_task("falha ao excluir a conversa: ", [&]() -> Json {
             store::conversation_delete(*store, id, row_id);
             return nullptr;
           });
         }});
}
