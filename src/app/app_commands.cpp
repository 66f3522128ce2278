/*
 * Registers the application's commands on the dispatcher: a log command that writes the message it
 * is given, then the keyring, desktop and lifecycle groups.
 */
#include "src/desktop/applog.h"
#include "src/app/desktop.h"
#include "src/bus/dispatcher.h"
#include "src/desktop/keyring.h"
#include "src/app/lifecycle.h"

using namespace nv::app;

void nv_register_app_commands(Dispatcher& d) {
  d.add({"gui_log", Mode::Sync, [](Call& c) -> nv::Json {
           gui_log_write(c.text("message"));
           return nullptr;
         }});
  register_keyring_commands(d);
  register_desktop_commands(d);
  register_lifecycle_commands(d);
}
