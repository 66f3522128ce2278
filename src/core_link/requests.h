#pragma once
// Requests of the page to the core, and the small status commands beside them.
#include <optional>
#include <string>

#include "base/json.h"
#include "src/core_link/sidecar.h"

namespace nv::core_link {

// Relays one request of the calling window. "" or the error text; a "run.start"
// whose project is held elsewhere answers the calling window with "run.blocked".
std::string core_request(SidecarState& state, const Json& payload, const std::string& window);

Json core_status(SidecarState& state);
// RunLockView or null. Marks failed, in the history (when the store is registered), the
// command-line runs whose process is gone.
Json run_lock_get(SidecarState& state, const std::string& project);

// Compact JSON with every object's members in ascending order of their names.
std::string serialize_sorted(const Json& value);

// The harness root: NORVANE_HARNESS_ROOT when not blank (trimmed), else the
// resource directory joined with "harness", else none.
std::optional<std::string> harness_root_pick(const std::optional<std::string>& env_value,
                                             const std::optional<std::string>& resource_dir);
struct HarnessRoot {
  std::optional<std::string> root;
  std::string error;  // "asset not found: harness root"
};
HarnessRoot harness_root_resolve(const std::optional<std::string>& resource_dir);

// The "version" text of "<root>/.claude-plugin/plugin.json", or the error text.
struct HarnessVersion {
  std::optional<std::string> version;
  std::string error;
};
HarnessVersion harness_version_read(const std::string& root);

// {root, version}; version null when unreadable.
struct HarnessInfoResult {
  std::optional<Json> info;
  std::string error;
};
HarnessInfoResult harness_info(const std::optional<std::string>& resource_dir);

}  // namespace nv::core_link
