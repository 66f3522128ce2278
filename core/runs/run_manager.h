#pragma once
// Runs of a project's phases: one developer script per project, its state files and
// output turned into "run.*" events, and cancels with growing force.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/developer_folders.h"
#include "base/json.h"
#include "core/runs/log_capture.h"
#include "core/platform/uvkit.h"
#include "core/runs/run_options.h"
#include "core/runs/run_poller.h"

namespace nv::core {

struct RunManagerSettings {
  std::function<void(const Json&)> emit;
  std::function<std::optional<std::string>()> harness_root;  // none before "core.init"
  Clock* clock = nullptr;
  Spawner* spawner = nullptr;
  Watcher* watcher = nullptr;  // the state folder's notifications
  std::map<std::string, std::string> base_env;  // the core's own environment
  int poll_ms = kPollMs;
  int bootstrap_ms = kBootstrapMs;
  int debounce_ms = kDebounceMs;
  int close_grace_ms = kCloseGraceMs;
  int cancel_grace_ms = kCancelGraceMs;
  int term_grace_ms = kTermGraceMs;
};

class ActiveRun;

class RunManager {
 public:
  explicit RunManager(RunManagerSettings settings);
  ~RunManager();
  // The request message itself; refusals are events. Returns the run or nullptr.
  ActiveRun* start(const Json& request);
  // `done` runs once the run has ended or the cancel's waits ran out.
  void cancel(const std::string& project, std::function<void()> done);
  void cancel_all(std::function<void()> done);
  std::size_t active_runs() const { return runs_.size(); }
  ActiveRun* get(const std::string& project) const;
  bool is_active(const std::string& project) const { return get(project) != nullptr; }
  // The state files of the project's last run as read at its end, once: the snapshot
  // asked at a run's end reads the same files and need not parse them again when they
  // are unchanged.
  std::optional<StateSnapshot> take_final_state(const std::string& project);

 private:
  friend class ActiveRun;
  void drop(ActiveRun* run);

  RunManagerSettings s_;
  std::map<std::string, std::unique_ptr<ActiveRun>> runs_;
  // Finished runs are released on a later turn of the loop, never inside their own
  // callbacks.
  std::vector<std::unique_ptr<ActiveRun>> graveyard_;
  std::map<std::string, StateSnapshot> final_states_;
  std::unique_ptr<Timer> sweep_;
};


struct SpawnedDeveloper {
  std::shared_ptr<Child> child;
  std::string script_path;
  std::string script_sha256;
  std::vector<std::string> argv;  // script path, then its arguments
};

class ActiveRun {
 public:
  ActiveRun(RunManager& manager, std::string project, Json options, std::vector<std::string> secrets);
  ~ActiveRun();
  std::string run_id() const;
  pid_t pid() const;
  bool is_finished() const { return finished_; }
  void cancel(std::function<void()> done);

 private:
  friend class RunManager;
  bool launch(const ChildSpec& spec, SpawnedDeveloper meta, std::string* error);
  void on_state(const StateSnapshot& snap, const std::string& ts);
  void emit_started(const std::string& run_id);
  void on_exit(std::optional<int> code, std::optional<std::string> signal);
  void finalize(std::optional<int> code, std::optional<std::string> signal);
  void begin_wait();
  void complete_cancel();
  bool alive() const;

  RunManager& m_;
  std::string project_;
  Json options_;
  std::string started_at_;
  SpawnedDeveloper spawned_;
  std::unique_ptr<StatePoller> poller_;
  std::unique_ptr<LogCapture> log_;
  bool started_emitted_ = false;
  bool finished_ = false;
  bool cancelling_ = false;
  bool cancel_complete_ = false;
  std::optional<std::pair<std::optional<int>, std::optional<std::string>>> exit_;
  std::unique_ptr<Timer> close_timer_;
  std::unique_ptr<Timer> grace_timer_;
  std::unique_ptr<Timer> wait_timer_;
  std::vector<std::function<void()>> cancel_waiters_;
  bool cancel_started_ = false;
  bool escalating_ = false;
  std::optional<Json> finished_event_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string temp_root_;  // where the script makes its temporary folder
};

}  // namespace nv::core
