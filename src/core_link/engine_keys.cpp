#include "src/core_link/engine_keys.h"

#include "src/desktop/keyring.h"

namespace nv::core_link {

std::optional<EngineKeyEntry> engine_key_entry(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  const Json* engine = nullptr;
  if (auto it = request.find("engine"); it != request.end()) engine = &*it;
  if (auto it = request.find("options"); !engine && it != request.end() && it->is_object())
    if (auto e = it->find("engine"); e != it->end()) engine = &*e;
  if (!engine || !engine->is_string()) return std::nullopt;
  const std::string& name = engine->get_ref<const std::string&>();
  if (name == "claude") return EngineKeyEntry{"ANTHROPIC_API_KEY", "anthropic-api-key"};
  if (name == "codex") return EngineKeyEntry{"OPENAI_API_KEY", "openai-api-key"};
  if (name == "cursor") return EngineKeyEntry{"CURSOR_API_KEY", "cursor-api-key"};
  return std::nullopt;
}

KeyringEngineKeys::KeyringEngineKeys(Reader reader) : reader_(std::move(reader)) {}

std::shared_ptr<KeyringEngineKeys> KeyringEngineKeys::from_keyring() {
  return std::make_shared<KeyringEngineKeys>([](const std::string& account) -> std::optional<std::string> {
    // A keyring that cannot be read leaves the engine on its own login; the error
    // text is dropped here on purpose, as the page learns of the keyring elsewhere.
    std::string err;
    return nv::app::keychain_get(account, &err);
  });
}

std::map<std::string, std::string> KeyringEngineKeys::engine_env_for(const Json& request) {
  auto entry = engine_key_entry(request);
  if (!entry) return {};
  auto value = reader_(entry->account);
  if (!value || value->empty()) return {};
  return {{entry->variable, *value}};
}

}  // namespace nv::core_link
