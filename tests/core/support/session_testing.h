/*
 * Drives engine sessions in memory: timers fire inside advance, and a child's output and end are
 * delivered inside the test's own calls. The spawner keeps each child it creates, so the test can
 * reach it, read what was written to it and fire its events. Signals are only recorded, so a child
 * ends when the test calls exit, close or finish. A recorder gathers the emitted events for
 * comparison afterwards.
 */
#pragma once
// Hand-driven clock, timers and children for the session tests: a test decides when
// an engine prints a line, exits or closes, and when time passes.
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/session_host.h"

namespace nv::core::testing {

class FakeSessionTimers : public Timers {
 public:
  struct Entry {
    std::int64_t due;
    std::function<void()> fn;
    // Also set once the timer has fired, so it means that the entry is finished, for whichever
    // reason.
    bool cancelled = false;
  };
  // Dropping the handle leaves the timer armed; only cancel stops it. Entries are shared, so
  // cancel is harmless after the timer has fired and left the list.
  class Handle : public TimerHandle {
   public:
    explicit Handle(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    void cancel() override { e_->cancelled = true; }

   private:
    std::shared_ptr<Entry> e_;
  };

  std::unique_ptr<TimerHandle> after(std::int64_t ms, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>(Entry{now_ + ms, std::move(fn)});
    entries_.push_back(e);
    return std::make_unique<Handle>(e);
  }
  std::int64_t now_ms() override { return now_; }

  // Moves the clock forward, firing due timers in order.
  void advance(std::int64_t ms) {
    std::int64_t target = now_ + ms;
    for (;;) {
      std::shared_ptr<Entry> next;
      for (auto& e : entries_)
        if (!e->cancelled && e->due <= target && (!next || e->due < next->due)) next = e;
      if (!next) break;
      now_ = std::max(now_, next->due);
      // Marked before the call so the next search passes it over. The local pointer keeps the
      // entry, and the function being run, alive meanwhile.
      next->cancelled = true;
      next->fn();
    }
    now_ = target;
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](auto& e) { return e->cancelled; }),
                   entries_.end());
  }
  // Counts timers still waiting. Fired and cancelled ones are left out even before advance removes
  // them.
  std::size_t pending() const {
    return std::count_if(entries_.begin(), entries_.end(), [](auto& e) { return !e->cancelled; });
  }

  std::int64_t now_ = 1765929600000;  // 2025-12-17T00:00:00.000Z

 private:
  std::vector<std::shared_ptr<Entry>> entries_;
};

class FakeEngineChild : public EngineChild {
 public:
  // The parameters share the members' names: inside each initializer the name means the parameter,
  // which is moved into the member.
  FakeEngineChild(EngineSpec spec, EngineEvents ev, int pid) : spec(std::move(spec)), ev(std::move(ev)), pid_(pid) {}
  int pid() const override { return pid_; }
  bool exited() const override { return exited_; }
  bool write(std::string_view b) override {
    if (!stdin_open_) return false;
    written += std::string(b);
    return true;
  }
  void close_stdin() override { stdin_open_ = false; }
  bool stdin_open() const override { return stdin_open_ && spec.pipe_stdin; }
  // Reports success without ending the child, so a test can check the order of escalating signals
  // and choose which one takes effect by calling finish.
  bool kill(int sig) override {
    signals.push_back(sig);
    return true;
  }
  bool kill_group(int sig) override {
    group_signals.push_back(sig);
    return true;
  }

  // Lines written to standard input so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      auto nl = written.find('\n', start);
      if (nl == std::string::npos) break;
      out.push_back(written.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  void out(const std::string& text) {
    if (ev.on_stdout) ev.on_stdout(text);
  }
  void err(const std::string& text) {
    if (ev.on_stderr) ev.on_stderr(text);
  }
  // Marks the child exited before the event, so a callback that asks sees the new state. Output
  // may still be sent between this and close, as with a real process whose pipes drain after it
  // ends.
  void exit(std::optional<int> code, const std::string& sig = "") {
    exited_ = true;
    if (ev.on_exit) ev.on_exit(code, sig);
  }
  // Also marks the child exited, so a test can deliver a close without an exit before it.
  void close(std::optional<int> code, const std::string& sig = "") {
    exited_ = true;
    if (ev.on_close) ev.on_close(code, sig);
  }
  void finish(std::optional<int> code, const std::string& sig = "") {
    exit(code, sig);
    close(code, sig);
  }

  EngineSpec spec;
  EngineEvents ev;
  std::string written;
  std::vector<int> signals, group_signals;

 private:
  int pid_;
  bool exited_ = false;
  bool stdin_open_ = true;
};

class FakeEngineSpawner : public EngineSpawner {
 public:
  std::shared_ptr<EngineChild> spawn(const EngineSpec& spec, EngineEvents ev, std::string* error) override {
    if (fail_next) {
      // Refuses one spawn only; the next succeeds unless the test sets the flag again. The caller
      // must pass an error string for the refusal.
      fail_next = false;
      *error = "no such file or directory";
      return nullptr;
    }
    // The pid follows from the number of children so far: 1000 for the first, 1001 for the second.
    // A refused spawn uses none up.
    auto c = std::make_shared<FakeEngineChild>(spec, std::move(ev), 1000 + static_cast<int>(children.size()));
    children.push_back(c);
    // Runs before the caller has the child, so output sent from here arrives while spawn is still
    // in progress.
    if (on_spawn) on_spawn(*c);
    return c;
  }
  FakeEngineChild& last() { return *children.back(); }
  std::vector<std::shared_ptr<FakeEngineChild>> children;
  bool fail_next = false;
  std::function<void(FakeEngineChild&)> on_spawn;
};

// Collects emitted events.
struct Recorder {
  std::vector<Json> events;
  // The function holds a pointer to this recorder, which must stay in place and outlive every use
  // of it.
  EmitFn fn() {
    return [this](const Json& e) { events.push_back(e); };
  }
  std::vector<Json> of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  // Gives one entry for each event, in order, with an empty text where the type is missing, so
  // positions match those in events.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("type", ""));
    return out;
  }
  void clear() { events.clear(); }
};

}  // namespace nv::core::testing
