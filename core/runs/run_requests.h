#pragma once
// The run requests of the line protocol ("run.start", "run.cancel", "run.snapshot")
// and the runs' part of "core.cancelAll", on the core's event loop. The router hands
// these requests over unchanged.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "core/platform/uvkit.h"
#include "core/runs/run_manager.h"

namespace nv::core {

struct RunRequestsSettings {
  std::function<void(const Json&)> emit;
  // Whole event lines made as text, in order with what `emit` writes; unset (a recorder
  // of events), an answer goes through `emit` instead.
  std::function<void(std::string)> emit_lines;
  std::function<std::optional<std::string>()> harness_root;  // none before "core.init"
  Host host;                   // the clock and spawner of the runs
  Watcher* watcher = nullptr;  // the state folder's notifications
  std::map<std::string, std::string> base_env;
};

class RunRequests {
 public:
  explicit RunRequests(RunRequestsSettings settings);
  ~RunRequests();
  // True when the message was a run request (and has been handled).
  bool handle(const Json& message);
  // Cancels every run; `done` once all have ended or their waits ran out.
  void cancel_all(std::function<void()> done);
  std::size_t active_runs() const { return runs_->active_runs(); }

 private:
  RunRequestsSettings s_;
  std::unique_ptr<RunManager> runs_;
};

}  // namespace nv::core
