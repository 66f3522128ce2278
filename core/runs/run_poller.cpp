/*
 * Keeps the latest state of a run by reading its files from a repeating timer and from folder
 * notifications. tick() re-arms itself and attaches the watch, schedule() folds a burst of
 * notifications into one read, and both end in poll(), which calls on_state only for text that
 * differs from the last reported. stop() drops timers and watch but leaves poll() usable.
 */
#include "core/runs/run_poller.h"

#include <algorithm>

namespace nv::core {

StatePoller::StatePoller(StatePollerSettings settings)
    : s_(std::move(settings)),
      dir_(s_.project + "/" + kStateDir),
      bootstrap_ms_(std::min(s_.bootstrap_ms, s_.poll_ms)) {}

// The watch callbacks hold only a weak_ptr to the flag, so one that arrives late does nothing.
StatePoller::~StatePoller() {
  *alive_ = false;
  stop();
}

void StatePoller::start() {
  if (!stopped_) tick();
}

void StatePoller::tick() {
  if (stopped_) return;
  if (watch_failed_) watch_.reset(), watch_failed_ = false;
  poll();
  if (!watch_) attach();
  // With the defaults this is 50 ms until both a state and a watch exist, then 500 ms.
  int next = (last_ && watch_) ? s_.poll_ms : bootstrap_ms_;
  poll_timer_ = s_.clock->after(next, [this] { tick(); });
}

void StatePoller::attach() {
  std::weak_ptr<bool> alive = alive_;
  watch_ = s_.watcher->watch(
      dir_,
      [this, alive] {
        if (auto a = alive.lock(); a && *a) schedule();
      },
      [this, alive] {
        // Detached on the next tick: the watch may be inside its own callback now.
        if (auto a = alive.lock(); a && *a) watch_failed_ = true;
      });
}

void StatePoller::schedule() {
  // A pending timer is not pushed back, so steady notifications cannot postpone the read.
  if (stopped_ || debounce_timer_ || watch_failed_) return;
  debounce_timer_ = s_.clock->after(s_.debounce_ms, [this] {
    auto keep = std::move(debounce_timer_);  // clears itself before the read
    poll();
  });
}

void StatePoller::stop() {
  stopped_ = true;
  poll_timer_.reset();
  debounce_timer_.reset();
  watch_.reset();
}

std::optional<StateSnapshot> StatePoller::poll() {
  std::string ts = run_time_text(s_.clock->now_ms());
  StateSnapshot snap = read_state_files(s_.project);
  if (!snap.run_text) return std::nullopt;
  if (s_.child_pid && snap.run.meta_or_empty("pid") != std::to_string(*s_.child_pid))
    return std::nullopt;
  std::string sig = *snap.run_text;
  // The NUL marks where one text ends, so moving bytes between the files changes the signature.
  sig += '\0';
  sig += snap.live_text.value_or("");
  last_ = snap;
  if (signature_ && *signature_ == sig) return snap;
  signature_ = std::move(sig);
  if (s_.on_state) s_.on_state(snap, ts);
  return snap;
}

std::optional<std::int64_t> StatePoller::current_phase() const {
  if (!last_) return std::nullopt;
  std::string cur = last_->run.meta_or_empty("phase_cur");
  if (is_decimal_digits(cur)) return int_cell(cur);
  return std::nullopt;
}

std::string StatePoller::run_id() const {
  return last_ ? last_->run.meta_or_empty("run") : std::string();
}

}  // namespace nv::core
