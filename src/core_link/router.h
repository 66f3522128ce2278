#pragma once
// Every line of the core's output: parsed, acted on where the window process keeps
// state in step with the core (active work, worktree rows, the automation, session
// attachments, run locks), then delivered unchanged as "core://event" to the
// window that shows the message's project.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/core_link/sidecar.h"

namespace nv::core_link {

void core_route_line(SidecarState& state, const std::string& line);

// Where an event about a path goes.
struct WindowTarget {
  enum Kind { All, One, None } kind = None;
  std::string label;
  bool operator==(const WindowTarget&) const = default;
};
WindowTarget window_for_project(SidecarState& state, const std::optional<std::string>& path);

// "core://event" to every window; failures ignored.
void core_event_emit(SidecarState& state, const Json& value);

// The member as text: nothing when the value is not an object or the member is not a text.
std::optional<std::string> json_str_field(const Json& value, const char* key);
// "sessionId" when a text, else "session_id" when a text, else "".
std::string session_key(const Json& message);

}  // namespace nv::core_link
