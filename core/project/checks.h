#pragma once
// "engines.check": is each engine program installed, is its user logged in, and (for
// claude) is it new enough.
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "core/platform/uvkit.h"

namespace nv::core {

class Router;

inline constexpr const char* kMinClaudeVersion = "2.1.333";
inline constexpr const char* kClaudeUpdateCmd = "npm install -g @anthropic-ai/claude-code@latest";
inline constexpr std::uint64_t kDefaultTimeoutMs = 10000;

std::string install_cmd(const std::string& engine);
std::string login_cmd(const std::string& engine);
bool is_executable_file(const std::optional<std::string>& path);

// "conectado", "desconectado" or "desconhecido" from the status command's result.
std::string interpret_auth(const std::string& engine, const ExecResult& r);

std::optional<std::string> parse_version(const std::string& text);  // "2.1.340"
int compare_semver(const std::string& a, const std::string& b);
bool is_version_ok(const std::string& version, const std::string& minimum = kMinClaudeVersion);

// Why a "--version" run gave no answer to judge (a time-out, a program that could not be
// started: no free descriptor, no such file); nullopt when it ran to its end.
std::optional<std::string> version_check_failure(const ExecResult& r, std::uint64_t timeout_ms);

struct CheckSettings {
  Spawner* spawner = nullptr;
  Clock* clock = nullptr;
  Env env;                                  // the core's environment
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
};

// Checks every entry of the request at once; `done` gets the "engines.status" event
// (entries in request order). Throws std::invalid_argument for a request without a
// list of engines.
void check_engines(const Json& request, const CheckSettings& settings,
                   std::function<void(Json)> done);

void install_engine_checks(Router& router);

}  // namespace nv::core
