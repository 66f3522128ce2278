#pragma once
// The desktop keyring (Secret Service on the session bus): the only place where API
// keys and tokens are kept. Values go in and, for the few internal users that need
// them, come out; the page only ever learns whether an entry exists.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace nv::app {

// The accepted account names, in their fixed order.
const std::vector<std::string>& secret_accounts();

// Each call answers its error text in `error` (empty on success).
// The stored value, or none when there is no entry.
std::optional<std::string> keychain_get(const std::string& account, std::string* error);
// An empty value deletes the entry instead; a value with CR or LF is refused.
void keychain_set(const std::string& account, const std::string& value, std::string* error);
// A missing entry counts as success.
void keychain_delete(const std::string& account, std::string* error);

// {"account", "has"}; never the value.
std::optional<Json> secret_status(const std::string& account, std::string* error);

class Dispatcher;
// The page's "secret_set", "secret_has" and "secret_delete".
void register_keyring_commands(Dispatcher& d);

}  // namespace nv::app
