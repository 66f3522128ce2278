#include "core/services.h"

#include "core/project/checks.h"
#include "core/project/init_status.h"
#include "core/protocol/router.h"
#include "core/runs/run_services.h"
#include "core/sessions/session_services.h"
#include "core/project/stack.h"

namespace nv::core {

// Order matters where hooks run in sequence: "core.cancelAll" cancels sessions before
// runs, and shutdown steps start in the order they are registered here.
void install_services(Router& router) {
  install_sessions(router);
  install_init_watch(router);
  install_engine_checks(router);
  install_project_stack(router);
  router.require_init("run.snapshot", "command", "run.snapshot antes de core.init");
  install_runs(router);  // after the sessions: "core.cancelAll" cancels sessions first
}

}  // namespace nv::core
