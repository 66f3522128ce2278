#pragma once
// Closing windows and ending the process without losing work: the close of a window
// with runs or sessions is held until the user confirms; a confirmed close cancels
// that work through the core, waits for it (10 s at most), finishes the worktrees it
// used as "cancelada" and destroys the window; SIGINT and SIGTERM do the same for the
// whole process and end it with status 0. Nothing here touches GTK: the shell hands
// in how a window is destroyed and how the event loop is asked to end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/bus/dispatcher.h"
#include "src/bus/guarded.h"
#include "src/core_link/neighbours.h"

namespace nv::git {
class WorktreeRegistry;
}

namespace nv::app {

using ActiveProcess = core_link::ActiveWorkEntry;
using ActiveProcessRegistry = core_link::ActiveWork;

// The core engine as the close and the shutdown reach it.
class CoreControl {
 public:
  virtual ~CoreControl() = default;
  virtual bool running() = 0;
  // Writes one request line; "" or the error text.
  virtual std::string send_line(const std::string& line) = 0;
};

// What the close and the shutdown do to the world; tests replace any of it.
struct LifecycleDeps {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::int64_t()> unix_now;
  // One line to standard error (which the detached process captures into its log).
  std::function<void(const std::string&)> log;
  // Destroys a window without a new close request; "" or the error text.
  std::function<std::string(const std::string& label)> destroy_window;
  // Starts `fn` on a thread of its own; false when it cannot be started.
  std::function<bool(std::function<void()> fn)> spawn;
  // Asks the event loop to end with this status; false when the request cannot be delivered.
  std::function<bool(int code)> exit_request;
};
LifecycleDeps lifecycle_deps_defaults(LifecycleDeps deps);

struct LifecycleState {
  explicit LifecycleState(std::shared_ptr<ActiveProcessRegistry> active, LifecycleDeps deps = {})
      : active_processes(std::move(active)), deps(lifecycle_deps_defaults(std::move(deps))) {}
  std::shared_ptr<ActiveProcessRegistry> active_processes;
  Guarded<std::set<std::string>> confirmed_labels;
  std::atomic<bool> shutting_down{false};
  LifecycleDeps deps;
};

// Every entry of the registry: sessions, then runs, each in key order.
std::vector<ActiveProcess> active_processes_all(ActiveProcessRegistry& registry);
// The entries that belong to a window: those whose folder the window shows (an
// answer of every window counts as this one; one nobody shows holds no window back).
std::vector<ActiveProcess> window_active_processes(const StateRegistry& states, ActiveProcessRegistry& registry,
                                                   const std::string& label);

// The cancel requests for a list of work, repeated kind/project/session left out.
std::vector<Json> window_cancel_messages(const std::vector<ActiveProcess>& list);

// A duration as seconds with their fraction, no trailing zeros: "10s", "10.25s".
std::string elapsed_text(std::chrono::nanoseconds d);

// A message about to go to the core: a session cancel or a cancel-all marks the
// worktrees it ends as cancel-requested.
void lifecycle_observe_core_message(git::WorktreeRegistry& registry, const Json& message);

// The close decision of a window: true lets it close now; false holds it and emits
// "app://close-requested" with the window's work.
bool window_close_requested(const StateRegistry& states, const std::string& label);

// The close of one confirmed window: cancels, wait, worktrees, destroy. Runs on the
// calling thread (app_close_confirm starts it on a thread of its own).
void window_shutdown(const StateRegistry& states, const std::string& label);

// The shutdown on SIGINT or SIGTERM (all of it runs on the calling thread): false
// when another shutdown had already begun.
bool os_signal_shutdown(const StateRegistry& states);
// Installs the handlers of SIGTERM and SIGINT and the thread that waits for them;
// once per process.
void os_signal_watch_install(std::shared_ptr<const StateRegistry> states);

// app_close_confirm, app_close_cancel, app_active_processes.
void register_lifecycle_commands(Dispatcher& d);

}  // namespace nv::app
