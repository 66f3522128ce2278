#pragma once
// What the core link reaches of the rest of the application. Each neighbour is
// looked up in the state registry when it is needed; one that is not registered
// simply skips the step that needs it.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/bus/active_work.h"

namespace nv::core_link {

// The active runs and sessions live beneath the subsystems (src/bus), since the
// worktrees and the updater read what this link fills in.
using app::ActiveWork;
using app::ActiveWorkEntry;
using app::Guarded;
void active_work_clear(ActiveWork& work);
// Nothing runs: no session and no run (a broken lock counts as none).
bool active_work_empty(ActiveWork& work);

// The shell's window registry as the router needs it.
class WindowDirectory {
 public:
  virtual ~WindowDirectory() = default;
  struct Window {
    std::string label;
    std::string project;
  };
  // Windows that show a project, in registration order.
  virtual std::vector<Window> project_windows() = 0;
  // Path -> project folder it was resolved to (kept with the registry).
  virtual std::optional<std::string> cached_project(const std::string& path) = 0;
  virtual void cache_project(const std::string& path, const std::string& project) = 0;
};

// The Trello automation's view of the traffic with the core.
class AutomationHook {
 public:
  virtual ~AutomationHook() = default;
  virtual void observe_request(const Json& payload) = 0;
  virtual void observe_message(const Json& message) = 0;
  // The core ended: every session it knew is gone.
  virtual void reset_sessions() = 0;
};

// Attachments bound to engine sessions.
class AttachmentsHook {
 public:
  virtual ~AttachmentsHook() = default;
  // Takes the ids bound to a session out of the map (empty when none).
  virtual std::vector<std::string> take_bound(const std::string& session_id) = 0;
  // Removes those attachments; called on a thread of its own, nobody waits for it.
  virtual void remove_bound(std::vector<std::string> ids) = 0;
};

// Engine keys kept by the keyring, added to a request's engine environment when
// the request carries none. Never logged, never sent back to the page.
class EngineKeySource {
 public:
  virtual ~EngineKeySource() = default;
  // Variables to add for the engine(s) this request may start; empty for none.
  virtual std::map<std::string, std::string> engine_env_for(const Json& request) = 0;
};

}  // namespace nv::core_link
