// Entry of the window module: the part of the window launch that needs the window's
// code, from opening the application log to the start-up, which never returns.
#include <optional>
#include <string>
#include <type_traits>

#include "src/desktop/applog.h"
#include "src/app/launch.h"
#include "src/app/setup.h"
#include "src/app/startup_marks.h"
#include "src/app/window_module.h"

extern "C" __attribute__((visibility("default"))) int norvane_window_main(const char* launch_folder, int kind,
                                                                         int detached) {
  using namespace nv::app;
  startup_mark("módulo da janela");
  if (auto log = gui_log_open(static_cast<LaunchKind>(kind))) app_log_install(std::move(*log));
  fatal_hook_install();
  dmabuf_workaround();
  cpu_painting_choice();
  compositing_choice();
  if (detached)
    if (const AppLog* log = app_log_current()) app_log_capture_stdio(*log);
  std::optional<std::string> folder;
  if (launch_folder) folder = launch_folder;
  app_run(folder);
}

// The module's entry must keep the seam's signature.
static_assert(std::is_same_v<decltype(&norvane_window_main), nv::app::WindowEntry>);
