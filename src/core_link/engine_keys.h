#pragma once
// The engine keys that the keyring holds, as environment variables of the engine a
// request may start.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "src/core_link/neighbours.h"

namespace nv::core_link {

// Engine of a session or model list ("engine"), or of a run ("options.engine") ->
// {variable, keyring account}; none for anything else.
struct EngineKeyEntry {
  const char* variable;
  const char* account;
};
std::optional<EngineKeyEntry> engine_key_entry(const Json& request);

class KeyringEngineKeys : public EngineKeySource {
 public:
  // Reads one account: the value, or none (no entry or the keyring failed).
  using Reader = std::function<std::optional<std::string>(const std::string& account)>;
  explicit KeyringEngineKeys(Reader reader);
  // Backed by the desktop keyring; its errors mean "no key".
  static std::shared_ptr<KeyringEngineKeys> from_keyring();

  std::map<std::string, std::string> engine_env_for(const Json& request) override;

 private:
  Reader reader_;
};

}  // namespace nv::core_link
