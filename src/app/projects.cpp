// The page's commands about the window's project: which project it shows, opening
// a folder in a window, and the record of opened folders.
#include "base/timefmt.h"
#include "src/bus/dispatcher.h"
#include "src/app/windows.h"

using namespace nv;
using namespace nv::app;

// The order of the lookups inside each handler decides which error is reported when several things
// are missing, so moving them changes the answer. The two open commands read the window before the
// path.
void nv::app::add_window_commands(Dispatcher& d) {
  d.add({"project_open", Mode::Sync, [](Call& c) -> Json {
           std::string window = c.window();
           std::string path = c.text("path");
           return project_info_json(project_open_in_window(c.states(), window, path));
         }});
  d.add({"project_open_window", Mode::Async, [](Call& c) -> Json {
           std::string window = c.window();
           std::string path = c.text("path");
           return project_window_target_json(window_open_project(c.states(), path, window));
         }});
  d.add({"projects_touch", Mode::Sync, [](Call& c) -> Json {
           // The result is dropped on purpose: the lookup makes a missing store fail before a
           // missing path does. No window is read, so the command also works without one.
           c.state<ProjectsTable>("store");
           std::string path = c.text("path");
           projects_record_opened(c.states(), path, now_seconds());
           return nullptr;
         }});
  d.add({"project_current", Mode::Sync, [](Call& c) -> Json {
           // The state comes before the window here, and a window with no project answers null
           // rather than an error.
           auto projects = c.state<WindowProjects>("state");
           std::string window = c.window();
           auto p = projects->get(window);
           return p ? project_info_json(*p) : Json(nullptr);
         }});
}

void nv_register_windows_commands(Dispatcher& d) { add_window_commands(d); }
