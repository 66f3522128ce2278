#pragma once
// Preferences: one JSON value per key in the `prefs` table. A few keys are checked
// on every write so their readers (metrics panel, Trello) can rely on their shape.
#include <optional>
#include <string>

#include "base/json.h"
#include "src/store/store.h"

namespace nv::app {
class EventSink;
}

namespace nv::store {

// The stored value, or nullopt when the key has no row. Throws StoreError.
std::optional<Json> prefs_read(Store& store, const std::string& key);
// Checks, deletes (null on a key whose null deletes) or stores. Sends no event.
void prefs_write(Store& store, const std::string& key, const Json& value);
void prefs_delete(Store& store, const std::string& key);

// The message after "invalid_pref: " for a value the key refuses, or empty.
std::string pref_check(const std::string& key, const Json& value);

// The page's `prefs_set`: writes, then announces "prefs://changed" to every window.
void prefs_set(Store& store, app::EventSink& events, const std::string& key, const Json& value);

}  // namespace nv::store
