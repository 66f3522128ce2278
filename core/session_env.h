#pragma once
// Environment of an engine child and the redaction of its secrets in text that the
// engine produced (error texts, the tail of its standard error).
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/session_host.h"

namespace nv::core {

inline constexpr const char* kRedacted = "[redigido]";

// A copy of `base` without the variables that make claude think it runs inside
// itself, PATH set to `path_env` (absent: no PATH), and every non-empty value of
// `extra` laid over it.
EnvMap engine_child_env(const EnvMap& base, const std::optional<std::string>& path_env,
                        const EnvMap& extra);

// Every non-empty value of the engine environment, longest first.
std::vector<std::string> engine_secrets(const EnvMap& engine_env);
std::string redact_engine_secrets(std::string text, const std::vector<std::string>& secrets);
std::string redact_engine_env(const std::string& text, const EnvMap& engine_env);
// Drops a trailing prefix of a secret, left by a cut line.
std::string cut_partial_secret(const std::string& text, const std::vector<std::string>& secrets);

// A bounded, redacted tail of an engine's standard error.
class EngineStderrTail {
 public:
  explicit EngineStderrTail(const EnvMap& engine_env);
  void push(std::string_view chunk);
  std::string text() const;

 private:
  void append(std::string_view piece);
  void commit();
  std::vector<std::string> secrets_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool overflowed_ = false;
};

// The text members of a JSON object as an environment (other values dropped).
EnvMap env_from_json(const Json& value);

}  // namespace nv::core
