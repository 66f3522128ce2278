#pragma once
// Watches the state files of one run: fast polls until the script has written its
// first state, then a slow poll plus folder notifications (debounced), reporting a
// state only when the files' text changed.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/uvkit.h"
#include "core/runs/state_files.h"

namespace nv::core {

inline constexpr int kPollMs = 500;
inline constexpr int kBootstrapMs = 50;
inline constexpr int kDebounceMs = 10;

struct StatePollerSettings {
  std::string project;
  std::optional<pid_t> child_pid;  // state whose META pid differs is not ours
  std::function<void(const StateSnapshot&, const std::string& ts)> on_state;
  Clock* clock = nullptr;
  Watcher* watcher = nullptr;
  int poll_ms = kPollMs;
  int bootstrap_ms = kBootstrapMs;
  int debounce_ms = kDebounceMs;
};

class StatePoller {
 public:
  explicit StatePoller(StatePollerSettings settings);
  ~StatePoller();
  void start();
  void stop();
  // Reads the files now; still works after stop() for the run's last look.
  std::optional<StateSnapshot> poll();
  const std::optional<StateSnapshot>& last() const { return last_; }
  std::optional<std::int64_t> current_phase() const;
  std::string run_id() const;
  bool watching() const { return watch_ != nullptr; }

 private:
  void tick();
  void schedule();
  void attach();

  StatePollerSettings s_;
  std::string dir_;
  int bootstrap_ms_;
  std::unique_ptr<DirWatch> watch_;
  std::unique_ptr<Timer> poll_timer_;
  std::unique_ptr<Timer> debounce_timer_;
  std::optional<std::string> signature_;
  std::optional<StateSnapshot> last_;
  bool stopped_ = false;
  bool watch_failed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nv::core
