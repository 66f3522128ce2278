/*
 * Runs timers, folder watches and child processes for run tests entirely in memory, on the calling
 * thread. The loop and the spawner keep shared records of what they handed out, and the returned
 * handles point at the same records, so a test can inspect them after the code under test has let
 * go. Destroying a timer or watch handle marks its record dead, which cancels it. The spawner
 * reads the loop's clock to stamp signals, so the loop must outlive it.
 */
#pragma once
// Test doubles for runs: a loop whose clock only moves when told, folder watches the
// test fires by hand, and children that answer signals by a given policy.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/process.h"
#include "core/runs/run_loop.h"

namespace nv::core::run_testing {

class FakeLoop : public RunLoop {
 public:
  struct Timer {
    std::int64_t due;
    std::uint64_t seq;
    std::function<void()> fn;
    // Set both when the timer fires and when its handle is destroyed; either way it cannot fire
    // again.
    bool dead = false;
  };
  struct Watch {
    std::string dir;
    std::function<void()> change, error;
    bool dead = false;
  };

  std::int64_t now = 1767225600000;  // 2026-01-01T00:00:00.000Z
  std::vector<std::shared_ptr<Timer>> timers;
  std::vector<std::shared_ptr<Watch>> watches;

  std::int64_t now_ms() override { return now; }

  // One-shot: repeating work has to call after again. The caller must keep the returned handle,
  // since dropping it cancels the timer at once.
  std::unique_ptr<RunTimer> after(std::int64_t ms, std::function<void()> fn) override {
    auto t = std::make_shared<Timer>(Timer{now + ms, seq_++, std::move(fn)});
    timers.push_back(t);
    struct H : RunTimer {
      std::shared_ptr<Timer> t;
      ~H() override { t->dead = true; }
    };
    auto h = std::make_unique<H>();
    h->t = t;
    return h;
  }

  std::unique_ptr<RunWatch> watch_dir(const std::string& dir, std::function<void()> change,
                                      std::function<void()> error) override {
    // A null result tells the caller that the folder cannot be watched; no record is added in that
    // case.
    if (!std::filesystem::is_directory(dir)) return nullptr;
    auto w = std::make_shared<Watch>(Watch{dir, std::move(change), std::move(error)});
    watches.push_back(w);
    struct H : RunWatch {
      std::shared_ptr<Watch> w;
      ~H() override { w->dead = true; }
    };
    auto h = std::make_unique<H>();
    h->w = w;
    return h;
  }

  // Moves the clock forward, firing due timers in order.
  void advance(std::int64_t ms) {
    std::int64_t target = now + ms;
    // Searches again after each callback, so a timer added by one still fires in this call if it
    // falls due by the target. With timers at +5 and +20, advance(10) runs the first at +5 and
    // leaves the clock at +10. Equal due times go by seq, the order of creation.
    for (;;) {
      std::shared_ptr<Timer> next;
      for (auto& t : timers)
        if (!t->dead && t->due <= target &&
            (!next || t->due < next->due || (t->due == next->due && t->seq < next->seq)))
          next = t;
      if (!next) break;
      now = std::max(now, next->due);
      // Marked before the call, so the search cannot pick this timer again, even if the callback
      // advances the clock itself.
      next->dead = true;
      auto fn = next->fn;
      fn();
    }
    now = target;
    // Handles may outlive this removal, because they share ownership of the record they mark on
    // destruction.
    timers.erase(std::remove_if(timers.begin(), timers.end(), [](auto& t) { return t->dead; }),
                 timers.end());
  }

  int live_watches() const {
    return static_cast<int>(std::count_if(watches.begin(), watches.end(),
                                          [](auto& w) { return !w->dead; }));
  }
  void notify_all() {
    // Iterates over a copy because a callback may add a watch. One that drops another watch marks
    // it dead, and the check below then skips it.
    auto ws = watches;
    for (auto& w : ws)
      if (!w->dead) w->change();
  }
  void fail_watches() {
    auto ws = watches;
    for (auto& w : ws)
      if (!w->dead) w->error();
  }

 private:
  std::uint64_t seq_ = 0;
};

class FakeSpawner : public RunSpawner {
 public:
  struct Child : RunChild {
    pid_t id = 0;
    bool has_exited = false;
    RunChildEvents ev;
    RunChildSpec spec;
    std::set<int> ignored;  // signals this child survives
    pid_t pid() const override { return id; }
    bool exited() const override { return has_exited; }
    // Only the first exit is reported. The flag is set before the event, so exited() is already
    // true for code running inside it.
    void exit_with(std::optional<int> code, std::optional<std::string> sig) {
      if (has_exited) return;
      has_exited = true;
      ev.exit(code, sig);
    }
    void close_pipes() { ev.close(std::nullopt, std::nullopt); }
  };
  struct Signal {
    std::int64_t at;
    pid_t pid;
    int sig;
  };

  explicit FakeSpawner(FakeLoop& loop) : loop_(loop) {}

  pid_t next_pid = 4242;
  // Copied into each child at spawn, so a change here affects only children started later. With
  // SIGTERM in the set, a child outlives SIGTERM and ends on SIGKILL.
  std::set<int> next_ignored;
  std::string fail_with;
  // When false, a signalled child exits but its pipes stay open until the test calls close_pipes,
  // as when a descendant still holds them.
  bool close_on_exit = true;
  std::vector<std::shared_ptr<Child>> children;
  std::vector<Signal> signals;

  std::unique_ptr<RunChild> spawn(const RunChildSpec& spec, RunChildEvents events,
                                  std::string* error) override {
    if (!fail_with.empty()) {
      *error = fail_with;
      return nullptr;
    }
    auto c = std::make_shared<Child>();
    c->id = next_pid++;
    c->ev = std::move(events);
    c->spec = spec;
    c->ignored = next_ignored;
    children.push_back(c);
    // The caller owns only this thin handle. Dropping it neither ends the child nor removes it
    // from children, so signals by pid still reach it.
    struct Handle : RunChild {
      std::shared_ptr<Child> c;
      pid_t pid() const override { return c->id; }
      bool exited() const override { return c->has_exited; }
    };
    auto h = std::make_unique<Handle>();
    h->c = c;
    return h;
  }

  std::vector<pid_t> leftovers_killed;
  void kill_leftovers(pid_t pgid) override { leftovers_killed.push_back(pgid); }

  // Records every signal with the loop's time, even one that the child ignores or that matches no
  // child, and returns true in each case. A matching live child that does not ignore it exits at
  // once, inside this call, with no code and the signal's name; its close event follows the exit
  // event.
  bool signal_group(pid_t pid, int sig) override {
    signals.push_back({loop_.now, pid, sig});
    for (auto& c : children)
      if (c->id == pid && !c->has_exited && !c->ignored.count(sig)) {
        c->exit_with(std::nullopt, signal_name(sig));
        if (close_on_exit) c->close_pipes();
      }
    return true;
  }

 private:
  FakeLoop& loop_;
};

}  // namespace nv::core::run_testing
