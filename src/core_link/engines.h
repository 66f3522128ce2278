#pragma once
// Where the engines' programs are: the user's login-shell PATH (captured once and
// kept as the preference "path_cache"), manual paths per engine, and the report the
// settings view shows. Plain C++, shared with the command line.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/store/store.h"

namespace nv::core_link {

// "claude", "codex", "agent", in this order.
const std::vector<std::string>& known_engines();

struct EngineEntry {
  std::string name;
  std::optional<std::string> path;
  std::string origin;  // "manual" | "PATH" | "none"
  bool exists = false;
  bool operator==(const EngineEntry&) const = default;
};
Json engine_entry_json(const EngineEntry& e);

// Regular file (links followed) with at least one execute bit.
bool is_executable(const std::string& path);
// The first "<entry>/<name>" along PATH that is executable; empty entries skipped.
std::optional<std::string> find_in_path(const std::string& name, const std::string& path);
EngineEntry engine_resolve_one(const std::string& name, const std::optional<std::string>& manual,
                               const std::string& path);

// "path_cache" when it holds a non-blank string, else this process's PATH, else "".
std::string effective_path(store::Store& store);

template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

Outcome<std::vector<EngineEntry>> engines_resolve_all(store::Store& store);
// {"engines": [...], "path": <effective PATH>, "os": "linux"}.
Outcome<Json> engines_report_build(store::Store& store);
// Stores the trimmed path, or deletes the preference for none/blank. "" or the error text.
std::string engine_manual_path_save(store::Store& store, const std::string& name,
                                    const std::optional<std::string>& path);

// Time as the capture sees it; tests drive it by hand.
struct CaptureClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The PATH of the user's login shell ($SHELL, else /bin/sh), stored as "path_cache".
Outcome<std::string> login_shell_path_capture(store::Store& store, const CaptureClock& clock = {});

// The text between the last "__NORVANE_PATH__" and the next "__NORVANE_END__", trimmed.
std::optional<std::string> extract_marked_path(const std::string& output);

}  // namespace nv::core_link
