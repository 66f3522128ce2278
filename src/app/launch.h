#pragma once
// What the entry point decides before the window exists: how the process was
// launched, which folder it opens, detaching from a terminal, the fault hook and the
// renderer work-around. No GTK here.
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "src/desktop/applog.h"
#include "src/desktop/data_dir.h"
#include "src/desktop/launch_folder.h"

namespace nv::app {

// Detached copy first, then DESKTOP_STARTUP_ID, then XDG_ACTIVATION_TOKEN (blank
// values do not count).
LaunchKind launch_kind_choose(bool detached, const std::optional<std::string>& startup_id,
                              const std::optional<std::string>& activation_token);

// True when standard input, output or error is a terminal.
bool stdio_is_terminal();

// The variable that marks the detached copy of a terminal launch.
inline constexpr const char* kDetachedVar = "NORVANE_GUI_DETACHED";

// Starts this executable again as "open <folder>" in a new session with null
// standard streams and NORVANE_GUI_DETACHED=1. Returns an empty string on success,
// else the error text.
std::string detach_relaunch(const std::string& folder);

// Installs the hooks that copy a fatal fault into the process's log ("pânico: …")
// before the previous hook (the standard report on standard error) runs.
void fatal_hook_install();

// "panicked at <file>:<line>:<column>:\n<message>".
std::string fatal_report(const std::source_location& where, std::string_view message);

// Ends the process as an unrecoverable fault: the report goes to the log, then the
// usual abort.
[[noreturn]] void fatal_error(std::string_view message, std::source_location where = std::source_location::current());

// Switches the web view's DMA-BUF renderer off on NVIDIA machines unless the user
// already set the switch; `root` is "/" outside tests. Returns the line it logged.
std::string dmabuf_workaround(const std::string& root = "/");

// Has the web view's pages painted by Skia's CPU rasterizer on machines that show no GPU
// device (no DRM render node under dev/dri, no NVIDIA device), unless the user already
// set the switch; `root` is "/" outside tests. Returns the line it logged.
std::string cpu_painting_choice(const std::string& root = "/");

// Has the web view paint each page into one buffer, without compositing its layers with
// GL, on the same machines; `root` is "/" outside tests. Returns the line it logged.
std::string compositing_choice(const std::string& root = "/");

// The switch a test sets ("1") to drive the window through WebKitWebDriver.
inline constexpr const char* kAutomationVar = "NORVANE_TEST_AUTOMATION";

// Whether the window accepts WebKitWebDriver's automation session: only when the test
// switch is "1", and never in a release build. `line` is what to log; empty when the
// switch is not set at all.
struct AutomationChoice {
  bool allowed = false;
  std::string line;
};
AutomationChoice automation_choice(const char* value, bool release_build);

}  // namespace nv::app
