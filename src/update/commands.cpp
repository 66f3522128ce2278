// `update_check` and `update_install`, served to the page.
#include "src/bus/dispatcher.h"
#include "src/bus/events_handle.h"
#include "src/update/service.h"

using nv::app::Call;
using nv::app::Mode;

// Each call looks up the service registered as "updater" when it runs, so registering the commands
// does not need the service itself.
void nv::update::register_update_commands(nv::app::Dispatcher& d) {
  d.add({"update_check", Mode::Async, [](Call& c) -> nv::Json {
           // A page that leaves `broadcast` out gets false.
           bool broadcast = c.opt_bool("broadcast").value_or(false);
           auto service = c.state<nv::update::UpdateService>("updater");
           auto events = c.states().get<nv::app::EventsHandle>();
           // Without an EventsHandle in the states the sink is null, and the check still runs.
           return nv::update::update_check_answer(*service, events ? events->sink.get() : nullptr, broadcast);
         }});
  d.add({"update_install", Mode::Async, [](Call& c) -> nv::Json {
           auto service = c.state<nv::update::UpdateService>("updater");
           nv::update::update_install_run(*service, c.states());
           // Success carries no value.
           return nullptr;
         }});
}

void nv_register_updater_commands(nv::app::Dispatcher& d) { nv::update::register_update_commands(d); }
