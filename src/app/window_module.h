#pragma once
// The seam between the executable and its window module. The command line must start
// like git, so GTK, WebKitGTK and everything only the window needs live in a module
// beside the executable ("norvane-window.so"), opened only on the window road. The
// executable settles the launch folder and detaching; the module does the rest of the
// launch (log, fault hook, renderer work-around, start-up) and never returns.
#include <optional>
#include <string>

namespace nv::app {

inline constexpr const char* kWindowModuleFile = "norvane-window.so";
inline constexpr const char* kWindowEntrySymbol = "norvane_window_main";

// launch_folder: absolute path or null; kind: the LaunchKind value; detached: the
// process is the detached copy of a terminal launch.
using WindowEntry = int (*)(const char* launch_folder, int kind, int detached);

// The module beside the running executable: the build tree and the packaged layout
// keep both in one folder.
std::optional<std::string> window_module_path(std::string* error);

// Opens the module and finds its entry, or answers the error text.
WindowEntry window_module_open(const std::string& path, std::string* error);

}  // namespace nv::app
