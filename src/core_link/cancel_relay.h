#pragma once
// The window process's side of the cancel protocol: another process (the command
// line's cancel) sets cancelRequested in the lock file of a run this process owns;
// the watch relays it once to the core as "run.cancel" and acknowledges it.
#include "src/core_link/sidecar.h"

namespace nv::core_link {

// One pass over the held locks (exposed for tests; the loop calls it).
void cancel_watch_pass(SidecarState& state);

// Body of the thread "norvane-run-cancel-watch": passes every 200 ms until
// shutting_down is seen.
void cancel_watch_loop(SidecarState& state);

}  // namespace nv::core_link
