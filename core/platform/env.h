#pragma once
// The environment of every engine child and the redaction of the secrets it carries
// (in error texts, the tail of its standard error, run logs).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/platform/uvkit.h"

namespace nv::core {

inline constexpr const char* kRedacted = "[redigido]";
inline constexpr std::size_t kStderrMaxLines = 20;
inline constexpr std::size_t kStderrMaxChars = 16384;  // code points

// Names never passed to an engine (they would make it think it runs inside itself).
const std::vector<std::string>& stripped_env();

// base without the stripped names, PATH set to `path_env` (absent: no PATH), and the
// non-empty text values of `extra` (an object, or null) on top.
Env child_env(const Env& base, const std::optional<std::string>& path_env, const Json& extra);

// The variables that hold an engine's key.
const std::vector<std::string>& engine_key_variables();
// Takes the engines' keys from the core's own environment (`engine_key_variables`):
// they reach every engine and script through `child_env`, so they are redacted like
// the engine environment's values. Called once at start.
void set_environment_secrets(const Env& env);

// Every non-empty text value of the engine environment, and the keys of the core's
// own environment, longest first.
std::vector<std::string> env_secrets(const Json& engine_env);
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);
std::string redact_engine_env(const std::string& text, const Json& engine_env);
// Drops a trailing beginning of a secret, left by cutting a line short.
std::string without_partial_secret(std::string text, const std::vector<std::string>& secrets);

// The text members of a JSON object as an environment (other values dropped).
Env env_from_json(const Json& value);

// A bounded, redacted tail of an engine's standard error.
class StderrTail {
 public:
  explicit StderrTail(const Json& engine_env = Json());
  void push(std::string_view chunk);
  std::string text() const;

 private:
  void append(std::string_view segment);
  void commit();
  std::vector<std::string> secrets_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::size_t partial_chars_ = 0;
  bool overflowed_ = false;
};

}  // namespace nv::core
