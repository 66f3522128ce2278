#pragma once
// Start-up of the window process: the shell, the application context, the
// dispatcher, then every shared state object and background thread in a fixed order.
#include <memory>
#include <optional>
#include <string>

#include "src/bus/dispatcher.h"

namespace nv::app {

class Shell;

// What the setup step and the background parts receive.
struct AppHandle {
  Shell& shell;
  std::shared_ptr<Dispatcher> dispatcher;
  StateRegistry& states;
};

// Runs the window process until the shell ends it; never returns.
[[noreturn]] void app_run(const std::optional<std::string>& launch_folder);

// The page's plug-in calls, the window operations, the dispatcher with every command
// and the window events: what the window process puts together before its set-up.
std::shared_ptr<Dispatcher> app_assemble(Shell& shell, const std::shared_ptr<StateRegistry>& states);

// Called once after the shell is built and before it processes events. Ends the
// process itself on a fatal failure.
void app_setup(AppHandle& app, const std::optional<std::string>& launch_folder);

// Clean-up on every exit of the window process (the end of the event loop, or a failed
// start): the core and what it started end, the terminals are hung up.
void app_exit_cleanup(AppHandle* app);

// "falha ao iniciar: <error>" into the log and to standard error, the exit
// clean-up, and status 1.
[[noreturn]] void app_setup_fail(AppHandle* app, const std::string& error);

}  // namespace nv::app
