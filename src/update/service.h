#pragma once
// What the application decides around the updater: the pending update between a
// check and an installation, the answers of `update_check` and `update_install`,
// the refusal while work is active, the restart, and the scheduled check.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/update/updater.h"

namespace nv::app {
class Dispatcher;
class EventSink;
class StateRegistry;
}  // namespace nv::app

namespace nv::update {

struct UpdateService {
  std::shared_ptr<UpdateFacility> facility;
  PendingUpdate pending;
  // One line to standard error (the detached window captures it into its log).
  std::function<void(const std::string&)> log;
  // Ends the process and starts `executable` in its place; true when the process is
  // on its way out (the command then never answers).
  std::function<bool(const std::string& executable)> restart;
};

struct FindOutcome {
  enum Kind { None, Found, Failed } kind = None;
  std::string version;
  std::optional<std::string> notes;
  std::string error;
};

// One check: a found update replaces the pending one.
FindOutcome update_find(UpdateService& service);

struct InstallOutcome {
  enum Kind { None, Installed, Failed } kind = None;
  std::string version;
  std::string error;
};

// Installs the pending update, checking first when none is pending.
InstallOutcome update_download_and_install(UpdateService& service);

// The check's answer, camelCase, absent members left out:
// {available, version?, notes?, reason?}.
Json update_info_json(const FindOutcome& found);

// `update_check`: the answer, the log line of a failed check, and with `broadcast`
// "update://available" to every window.
Json update_check_answer(UpdateService& service, app::EventSink* sink, bool broadcast);

// `update_install`: throws the command's error text; returns only when the process
// is not ending after a successful installation.
void update_install_run(UpdateService& service, const app::StateRegistry& states);

// The scheduled check: a first wait, then a check and the next wait, forever.
// `wait` sleeps for the delay and answers false to end the loop (tests).
inline constexpr std::chrono::seconds kFirstCheckDelay{15};
inline constexpr std::chrono::seconds kCheckInterval{86400};
void update_schedule_loop(UpdateService& service, app::EventSink& sink,
                          const std::function<bool(std::chrono::seconds)>& wait);

// `update_check` and `update_install`.
void register_update_commands(app::Dispatcher& d);

// Set by a successful installation in the window process; after the normal exit the
// process starts this executable in its own place.
void update_restart_request(const std::string& executable);
// Replaces the process by the requested executable, with the arguments this process
// was started with; returns only when nothing was requested or the start failed.
void update_restart_if_requested();

}  // namespace nv::update
