#pragma once
// What the page of a window may ask of the shell's plug-ins: one table of allowed
// commands, resolved ahead of time, each with the window labels it applies to.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nv::context {

struct CapabilityEntry {
  std::string key;                    // "plugin:<area>|<command>"
  std::vector<std::string> windows;   // "main", "project-*"
};

// Every allowed command, in table order.
const std::vector<CapabilityEntry>& capability_table();

// True when `label` matches a pattern ("*" only at the end).
bool window_pattern_matches(std::string_view pattern, std::string_view label);

// The check in front of every plug-in command a page sends: nullopt when the window
// may call it with these arguments, else the refusal text for the page.
std::optional<std::string> plugin_command_check(std::string_view window, std::string_view key, const Json& args);

// Granted commands the shell still never serves: starting, killing or writing to the
// core engine from the page would bypass the run lock, so only the backend does it.
bool plugin_command_withheld(std::string_view key);

// The shell scope of "plugin:shell|spawn": only the core engine program shipped
// beside the application, without arguments.
bool shell_scope_allows(const Json& args);

}  // namespace nv::context
