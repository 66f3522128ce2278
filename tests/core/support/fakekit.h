#pragma once
// Stand-ins for the toolkit in every core test: a clock that moves only when told,
// children whose output and end are scripted by the test, and folder notifications
// fired by hand.
#include <deque>
#include <string>
#include <vector>

#include "core/platform/uvkit.h"

namespace nv::core {

class FakeClock : public Clock {
 public:
  explicit FakeClock(std::int64_t start_ms = 1767225600000) : now_(start_ms) {}
  std::int64_t now_ms() override { return now_; }
  std::unique_ptr<Timer> timer(bool keep_alive = true) override;
  // Moves time forward, firing every timer that falls due, in time order.
  void advance(std::int64_t ms);
  std::size_t active_timers() const;
  // When the earliest pending timer falls due; none when nothing is pending.
  std::optional<std::int64_t> next_due() const;

  struct Slot {
    bool active = false;
    std::int64_t due = 0;
    std::uint64_t repeat = 0;
    std::uint64_t order = 0;  // ties fire in the order they were scheduled
    std::function<void()> fn;
  };

 private:
  friend class FakeTimer;
  std::int64_t now_;
  std::uint64_t seq_ = 0;
  std::vector<std::shared_ptr<Slot>> slots_;
};

class FakeChild : public Child {
 public:
  ChildSpec spec;
  std::string stdin_data;
  bool stdin_closed = false;
  std::vector<int> signals;       // signals sent to the child alone
  std::vector<int> tree_signals;  // signals sent to its process group
  int leftovers_killed = 0;       // calls of kill_leftovers
  // When set, runs after each signal to the group (a test's policy of which signals
  // end the child).
  std::function<void(FakeChild&, int)> on_tree_signal;

  pid_t pid() const override { return pid_; }
  bool running() const override { return pid_ > 0 && !exited_; }
  bool write(std::string_view bytes) override;
  void close_stdin() override { stdin_closed = true; }
  bool stdin_open() const override { return !stdin_closed && spec.pipe_stdin; }
  bool signal(int sig) override;
  bool signal_tree(int sig) override;
  void kill_leftovers() override { ++leftovers_killed; }

  // The complete lines written to standard input so far.
  std::vector<std::string> lines() const;

  // Driven by the test:
  void out(std::string_view bytes);
  void err(std::string_view bytes);
  void exit(std::optional<int> code, std::optional<std::string> signal = std::nullopt);
  void close();  // both streams at their end (after exit)
  void finish(std::optional<int> code, std::optional<std::string> signal = std::nullopt) {
    exit(code, std::move(signal));
    close();
  }

 private:
  friend class FakeSpawner;
  pid_t pid_ = 0;
  bool exited_ = false;
  bool closed_ = false;
  ExitInfo info_;
  ChildEvents ev_;
};

class FakeSpawner : public Spawner {
 public:
  std::shared_ptr<Child> spawn(const ChildSpec& spec, ChildEvents events,
                               std::string* error) override;
  std::vector<std::shared_ptr<FakeChild>> children;  // every child started, in order
  FakeChild& last() { return *children.back(); }
  // While set, every spawn is refused with this text.
  std::optional<std::string> fail_with;
  // When set, runs right after a child starts (a test may answer at once).
  std::function<void(FakeChild&)> on_spawn;

 private:
  // Far above any real pid, so a stray kill() can never reach a real process.
  pid_t next_pid_ = 90000000;
};

class FakeWatcher : public Watcher {
 public:
  std::unique_ptr<DirWatch> watch(const std::string& dir, std::function<void()> on_change,
                                  std::function<void()> on_error) override;
  // Fires a notification (or breaks the watch) on every live watch of `dir`.
  void notify(const std::string& dir);
  void fail(const std::string& dir);
  std::size_t live(const std::string& dir) const;
  // The same for every live watch, whatever its folder.
  void notify_all();
  void fail_all();
  std::size_t live_all() const;

  struct Entry {
    std::string dir;
    std::function<void()> on_change, on_error;
    bool live = true;
  };

 private:
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace nv::core
