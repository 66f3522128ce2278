/*
 * Holds the bodies behind the clock, child and watcher doubles, which all work by sharing a small
 * record between the double and the handle it gives out. A timer or watch handle changes its
 * record, and the double reads that record when the test moves time or fires a notification. A
 * child keeps the callbacks it was spawned with and runs them straight from the test's calls, so
 * no real process or event loop is involved. For a child, exit must come before close, and close
 * ends all further output.
 */
#include "tests/core/support/fakekit.h"

#include <sys/stat.h>

#include <algorithm>

namespace nv::core {

class FakeTimer : public Timer {
 public:
  // Shares the slot with the clock, whose list holds the other reference. Destroying the timer
  // stops it and drops this reference, which is how the clock later knows the slot can go. The
  // clock must outlive the timer if start is called again.
  FakeTimer(FakeClock* clock, std::shared_ptr<FakeClock::Slot> slot) : clock_(clock), slot_(slot) {}
  ~FakeTimer() override { stop(); }
  void start(std::uint64_t delay_ms, std::uint64_t repeat_ms, std::function<void()> fn) override {
    slot_->active = true;
    slot_->due = clock_->now_ + static_cast<std::int64_t>(delay_ms);
    slot_->repeat = repeat_ms;
    // A restart takes a new number, so a timer restarted for an equal due time goes behind those
    // already waiting for it.
    slot_->order = ++clock_->seq_;
    slot_->fn = std::move(fn);
  }
  void stop() override {
    slot_->active = false;
    slot_->fn = nullptr;
  }
  bool active() const override { return slot_->active; }

 private:
  FakeClock* clock_;
  std::shared_ptr<FakeClock::Slot> slot_;
};

std::unique_ptr<Timer> FakeClock::timer(bool) {
  auto slot = std::make_shared<Slot>();
  slots_.push_back(slot);
  return std::make_unique<FakeTimer>(this, slot);
}

// Picks the earliest due slot afresh on each pass, because a callback may start, stop or create
// timers. With a timer started at delay 10 and repeat 10, advance(25) fires it at +10 and +20,
// leaves it due at +30 and ends with the clock at +25.
void FakeClock::advance(std::int64_t ms) {
  const std::int64_t target = now_ + ms;
  for (;;) {
    std::shared_ptr<Slot> next;
    for (auto& s : slots_) {
      if (!s->active || s->due > target) continue;
      if (!next || s->due < next->due || (s->due == next->due && s->order < next->order)) next = s;
    }
    if (!next) break;
    now_ = std::max(now_, next->due);
    // Copied because the callback may stop its own timer, which clears the slot's function while
    // it is running.
    auto fn = next->fn;
    if (next->repeat > 0) {
      next->due += static_cast<std::int64_t>(next->repeat);
      next->order = ++seq_;
    } else {
      // Cleared before the call, so a one-shot callback that starts its timer again is not
      // switched off afterwards.
      next->active = false;
    }
    if (fn) fn();
  }
  now_ = target;
  // A count of one means only this list still holds the slot, so its timer is gone. Stopped timers
  // that still exist keep their slots and can be started again.
  slots_.erase(std::remove_if(slots_.begin(), slots_.end(),
                              [](const std::shared_ptr<Slot>& s) { return s.use_count() == 1; }),
               slots_.end());
}

std::size_t FakeClock::active_timers() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](auto& s) {
    return s->active && s.use_count() > 1;
  }));
}

std::optional<std::int64_t> FakeClock::next_due() const {
  std::optional<std::int64_t> best;
  for (auto& s : slots_)
    if (s->active && s.use_count() > 1 && (!best || s->due < *best)) best = s->due;
  return best;
}

bool FakeChild::write(std::string_view bytes) {
  if (!stdin_open()) return false;
  stdin_data += bytes;
  return true;
}

// Text after the last newline is left out: "a\nb" gives only "a" until the second newline is
// written.
std::vector<std::string> FakeChild::lines() const {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = stdin_data.find('\n'); nl != std::string::npos; nl = stdin_data.find('\n', start)) {
    out.push_back(stdin_data.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool FakeChild::signal(int sig) {
  if (pid_ <= 0 || exited_) return false;
  signals.push_back(sig);
  return true;
}

// Unlike signal, this still records and reports after the child has exited, since other members of
// its group may remain.
bool FakeChild::signal_tree(int sig) {
  if (pid_ <= 0) return false;
  tree_signals.push_back(sig);
  if (on_tree_signal) on_tree_signal(*this, sig);
  return true;
}

void FakeChild::out(std::string_view bytes) {
  if (ev_.on_stdout) ev_.on_stdout(bytes);
}

void FakeChild::err(std::string_view bytes) {
  if (ev_.on_stderr) ev_.on_stderr(bytes);
}

// The first call wins and later ones are ignored. The result is stored before the callback runs,
// so running() is already false inside it and close can report the same result.
void FakeChild::exit(std::optional<int> code, std::optional<std::string> signal) {
  if (exited_) return;
  exited_ = true;
  info_.code = code;
  info_.signal = signal;
  if (ev_.on_exit) ev_.on_exit(info_);
}

void FakeChild::close() {
  if (closed_ || !exited_) return;
  closed_ = true;
  // The callbacks are moved to a local, which keeps the running one alive and frees what they
  // captured on return. Resetting the member makes later out and err calls do nothing.
  auto ev = std::move(ev_);
  ev_ = {};
  if (ev.on_close) ev.on_close(info_);
}

std::shared_ptr<Child> FakeSpawner::spawn(const ChildSpec& spec, ChildEvents events,
                                          std::string* error) {
  if (fail_with) {
    if (error) *error = *fail_with;
    return nullptr;
  }
  auto c = std::make_shared<FakeChild>();
  c->spec = spec;
  c->pid_ = ++next_pid_;
  c->ev_ = std::move(events);
  // Listed before on_spawn runs, so last() works inside it. Events fired there reach the caller
  // before spawn has returned the child.
  children.push_back(c);
  if (on_spawn) on_spawn(*c);
  return c;
}

namespace {
class FakeDirWatch : public DirWatch {
 public:
  explicit FakeDirWatch(std::shared_ptr<FakeWatcher::Entry> e) : e_(std::move(e)) {}
  ~FakeDirWatch() override { e_->live = false; }

 private:
  std::shared_ptr<FakeWatcher::Entry> e_;
};
}  // namespace

std::unique_ptr<DirWatch> FakeWatcher::watch(const std::string& dir,
                                             std::function<void()> on_change,
                                             std::function<void()> on_error) {
  struct stat st{};
  // Gives null for a path that is missing or is not a folder, so a test needs a real folder even
  // though its notifications are made by hand.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto e = std::make_shared<Entry>();
  e->dir = dir;
  e->on_change = std::move(on_change);
  e->on_error = std::move(on_error);
  entries_.push_back(e);
  return std::make_unique<FakeDirWatch>(e);
}

void FakeWatcher::notify(const std::string& dir) {
  // Callbacks may add watches and so reallocate the list; the copy keeps this loop valid. The live
  // flag is read at each entry's turn, so a watch dropped by an earlier callback is skipped.
  auto copy = entries_;
  for (auto& e : copy)
    if (e->live && e->dir == dir && e->on_change) e->on_change();
}

void FakeWatcher::fail(const std::string& dir) {
  auto copy = entries_;
  for (auto& e : copy) {
    if (e->live && e->dir == dir) {
      auto fn = std::move(e->on_error);
      // A broken watch gets no more change notices, but it still counts as live until its handle
      // is destroyed.
      e->on_change = nullptr;
      if (fn) fn();
    }
  }
}

void FakeWatcher::notify_all() {
  auto copy = entries_;
  for (auto& e : copy)
    if (e->live && e->on_change) e->on_change();
}

void FakeWatcher::fail_all() {
  auto copy = entries_;
  for (auto& e : copy)
    if (e->live) fail(e->dir);
}

std::size_t FakeWatcher::live_all() const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](auto& e) { return e->live; }));
}

std::size_t FakeWatcher::live(const std::string& dir) const {
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](auto& e) { return e->live && e->dir == dir; }));
}

}  // namespace nv::core
