/*
 * Finds cancel requests on the run locks held here, sends each to the core as run.cancel and then
 * acknowledges it. Projects are collected under the lock and sent after its release, so a slow
 * write does not hold up other users of run_locks.
 */
#include "src/core_link/cancel_relay.h"

#include <vector>

namespace nv::core_link {

void cancel_watch_pass(SidecarState& state) {
  std::vector<std::string> noted;
  {
    auto locks = state.run_locks.lock();
    if (locks.poisoned()) return;
    for (auto& [project, entry] : *locks) {
      if (entry.cancel_relayed || !entry.guard) continue;
      if (run_lock_cancel_requested(*entry.guard)) {
        entry.cancel_relayed = true;
        noted.push_back(project);
      }
    }
  }
  for (const auto& project : noted) {
    std::string err = core_send_line(state, run_cancel_message(project));
    if (!err.empty()) {
      state.deps.log("[norvane-core] run.cancel externo não repassado: " + err);
      continue;
    }
    // Looked up again because the entry or its guard may have gone while the map was unlocked; a
    // failed send skips this acknowledgement.
    auto locks = state.run_locks.lock();
    if (locks.poisoned()) continue;
    auto it = locks->find(project);
    if (it != locks->end() && it->second.guard) (void)run_lock_ack_cancel(*it->second.guard);
  }
}

void cancel_watch_loop(SidecarState& state) {
  while (!state.shutting_down.load()) {
    cancel_watch_pass(state);
    state.deps.sleep(std::chrono::milliseconds(200));
  }
}

}  // namespace nv::core_link
