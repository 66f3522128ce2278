#pragma once
// The core engine process of the window application: started beside the
// executable, fed request lines, its output routed line by line, restarted after an
// unexpected end (at most five times in the life of the application), and told to
// finish at exit. No GTK here: events leave through an injected EventSink.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/bus/dispatcher.h"
#include "src/bus/events.h"
#include "src/core_link/core_process.h"
#include "src/bus/guarded.h"
#include "src/core_link/run_lock.h"

namespace nv::core_link {

using app::Guarded;

struct RunLockEntry {
  std::unique_ptr<RunLockGuard> guard;
  bool started = false;
  bool cancel_relayed = false;
};

// How the link reaches the world; everything here can be replaced in tests.
struct LinkDeps {
  std::shared_ptr<app::EventSink> sink;
  // Neighbours registered by the shell (store, windows, worktrees, ...); may be null.
  std::shared_ptr<app::StateRegistry> states;
  std::shared_ptr<CoreSpawner> spawner;
  std::string core_program;
  // The PATH given to the core; nullopt when no store is registered.
  std::function<std::optional<std::string>()> effective_path;
  // Runs `fn` after `delay` without blocking the caller (the restart pause).
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> after;
  // One diagnostic line to the application's standard error (captured in the log).
  std::function<void(const std::string&)> log;
  // This process's id, the owner written into run locks.
  std::uint32_t pid = 0;
  // Pause of the cancel watch between passes.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Fills whatever the caller left empty with the real thing.
LinkDeps link_deps_defaults(LinkDeps deps);

class SidecarState {
 public:
  SidecarState(std::string harness_root, std::string data_dir, LinkDeps deps);

  const std::string harness_root;
  const std::string data_dir;
  Guarded<std::shared_ptr<CoreChild>> child;
  Guarded<std::map<std::string, RunLockEntry>> run_locks;
  std::atomic<std::uint32_t> restarts{0};
  std::atomic<bool> shutting_down{false};

  LinkDeps deps;
  // Which window started a run (by project) or a session (by session key), so the
  // end of work in a project no window shows still reaches its window.
  Guarded<std::map<std::string, std::string>> run_starters;
  Guarded<std::map<std::string, std::string>> session_starters;
  // What the windows' looks at a project's run lock last found there (the holder's run
  // id, "" before it has one, or none), so that the history is searched for runs left
  // "running" only when that changed.
  Guarded<std::map<std::string, std::optional<std::string>>> lock_seen;

  template <class T>
  std::shared_ptr<T> neighbour() const {
    return deps.states ? deps.states->get<T>() : nullptr;
  }
};

// Starts one core process and its output pump. "" or the error text.
std::string sidecar_start(const std::shared_ptr<SidecarState>& state);

// Writes one request line ("\n" added unless present). "" or
// "estado do sidecar corrompido" / "sidecar indisponível" / "falha ao escrever no sidecar: <error>".
std::string core_send_line(SidecarState& state, std::string_view line);

// Exit: no more restarts, "core.cancelAll" then end of input, every run lock released.
void core_shutdown_input(SidecarState& state);

// The exit clean-up's stop of the core: no more restarts; the core is taken out of its
// slot, gets "core.cancelAll", is killed (SIGKILL) and its input closed; the processes
// it started (engines, developer scripts and what they run, each in a group of its
// own) are killed with their groups and awaited (up to `limit`); only then are this
// process's run locks released, so no lock goes while its run may still be running.
void core_stop(SidecarState& state, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Releases one project's run lock entry, outside the map's lock.
void run_lock_release_project(SidecarState& state, const std::string& project);

// The "core://down" payload.
Json core_down_payload(std::optional<int> code, std::optional<int> signal, std::uint32_t restarts, bool restarting);

}  // namespace nv::core_link
