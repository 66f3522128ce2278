// The page's commands served by the core link.
#include <future>

#include "src/bus/dispatcher.h"
#include "src/core_link/engines.h"
#include "src/core_link/projects.h"
#include "src/core_link/requests.h"
#include "src/core_link/resources.h"
#include "src/core_link/sidecar.h"
#include "src/store/store.h"

using namespace nv;
using namespace nv::app;
using nv::core_link::SidecarState;
using nv::store::Store;

namespace {

// Turns the report's error value into a CommandError, so the three engine commands fail alike with
// the builder's own text.
Json engines_report_or_throw(Store& store) {
  auto report = core_link::engines_report_build(store);
  if (!report.ok()) throw CommandError(report.error);
  return *report.value;
}

}  // namespace

void nv_register_core_link_commands(Dispatcher& d) {
  d.add({"core_request", Mode::Sync, [](Call& c) -> Json {
           auto state = c.state<SidecarState>("state");
           Json payload = c.any("payload");
           std::string window = c.window();
           // An empty string means success, and the command then returns null; other text becomes
           // the CommandError.
           std::string err = core_link::core_request(*state, payload, window);
           if (!err.empty()) throw CommandError(err);
           return nullptr;
         }});
  d.add({"core_status", Mode::Sync, [](Call& c) -> Json {
           return core_link::core_status(*c.state<SidecarState>("state"));
         }});
  d.add({"run_lock_get", Mode::Sync, [](Call& c) -> Json {
           auto state = c.state<SidecarState>("state");
           return core_link::run_lock_get(*state, c.text("project"));
         }});
  d.add({"harness_info", Mode::Sync, [](Call&) -> Json {
           auto info = core_link::harness_info(core_link::application_resource_dir());
           if (!info.info) throw CommandError(info.error);
           return *info.info;
         }});
  d.add({"engines_resolve", Mode::Sync, [](Call& c) -> Json {
           return engines_report_or_throw(*c.state<Store>("store"));
         }});
  d.add({"engines_set_manual_path", Mode::Sync, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           std::string name = c.text("name");
           auto path = c.opt_text("path");
           // A missing or blank path deletes the stored one, so the engine is looked up in PATH
           // again. A name outside known_engines() is refused before anything is written.
           std::string err = core_link::engine_manual_path_save(*store, name, path);
           if (!err.empty()) throw CommandError(err);
           // Built after the save, so the reply already shows it: a stored path that is not an
           // executable file comes back with origin manual and exists false, without falling back
           // to PATH.
           return engines_report_or_throw(*store);
         }});
  d.add({"engines_reload_path", Mode::Async, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           // The capture runs as a task of its own; a task that breaks down is
           // reported as such, a failed capture with its own text.
           auto task = std::async(std::launch::async, [store]() -> Json {
             // May block for several seconds: a shell that hangs gets 5 s, then up to 1 s to end
             // and up to 1 s more for its output. A captured PATH is stored as path_cache, which
             // the report below reads through effective_path.
             auto captured = core_link::login_shell_path_capture(*store);
             if (!captured.ok()) throw CommandError(captured.error);
             return engines_report_or_throw(*store);
           });
           // get() waits for the task and rethrows what it threw. A CommandError goes on with its
           // text unchanged; another std::exception gets the prefix.
           try {
             return task.get();
           } catch (const CommandError&) {
             throw;
           } catch (const std::exception& e) {
             throw CommandError(std::string("tarefa de recarga do PATH falhou: ") + e.what());
           }
         }});
  d.add({"projects_recent", Mode::Sync, [](Call& c) -> Json {
           return core_link::projects_recent(*c.state<Store>("store"));
         }});
  d.add({"projects_remove", Mode::Sync, [](Call& c) -> Json {
           auto store = c.state<Store>("store");
           core_link::projects_remove(*store, c.text("path"));
           return nullptr;
         }});
  d.add({"project_git_init", Mode::Sync, [](Call& c) -> Json {
           std::string path = c.text("path");
           std::string window = c.window();
           auto windows = c.state<core_link::ProjectWindows>("state");
           auto r = core_link::project_git_init(*windows, path, window);
           // Success is told by info being present; the error text is read only when it is not.
           if (!r.info) throw CommandError(r.error);
           return *r.info;
         }});
}
