#pragma once
// The harness plug-in for codex: which version codex has in its cache, and installing
// the one shipped with the application through codex's own command line.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "core/platform/uvkit.h"

namespace nv::core {

inline constexpr std::int64_t kPluginInstallTimeoutMs = 120000;

struct BundledPlugin {
  std::string root, version, marketplace;
};
struct BundledPluginError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct PluginState {
  std::string state;  // "missing" | "current" | "outdated"
  std::optional<std::string> installed_version;
};

std::optional<std::string> read_json_string(const std::string& path, const std::string& key);
BundledPlugin bundled_plugin(const std::string& harness_root);  // throws BundledPluginError
std::string plugin_cache_dir(const Env& env, const std::string& marketplace);
PluginState detect_plugin(const Env& env, const BundledPlugin& plugin);
std::string step_failure(const std::string& label, const ExecResult& result, std::int64_t limit_ms);

struct PluginInstallRequest {
  std::string harness_root, engine_path;
  Env env;
  std::int64_t timeout_ms = kPluginInstallTimeoutMs;
  Host host;
};
// Answers the fields of the "plugin.install" event after its type, project, sessionId and engine.
void install_plugin(const PluginInstallRequest& req, std::function<void(Json)> done);

// Before a harness command: nullopt, or the "session.blocked" event.
std::optional<Json> codex_plugin_block(const std::string& project, const std::string& command,
                                       const std::string& harness_root, const Env& env);

}  // namespace nv::core
