/*
 * Adapts the session host's timers, folder watcher and process spawner to the interfaces a run
 * uses. Small wrapper classes hold the host's handles, so a run deals with its own types only; the
 * spawner translates the run's child description and callbacks into the engine's and delivers
 * signals to process groups.
 */
#include "core/runs/run_host.h"

#include <signal.h>

#include <utility>

namespace nv::core {
namespace {

class HostTimer : public RunTimer {
 public:
  explicit HostTimer(std::unique_ptr<TimerHandle> h) : h_(std::move(h)) {}
  // Cancels explicitly, so that dropping the wrapper is enough to stop a pending callback.
  ~HostTimer() override {
    if (h_) h_->cancel();
  }

 private:
  std::unique_ptr<TimerHandle> h_;
};

class HostWatch : public RunWatch {
 public:
  explicit HostWatch(std::unique_ptr<DirWatch> w) : w_(std::move(w)) {}

 private:
  std::unique_ptr<DirWatch> w_;
};

class HostChild : public RunChild {
 public:
  explicit HostChild(std::shared_ptr<EngineChild> c) : c_(std::move(c)) {}
  pid_t pid() const override { return c_->pid(); }
  bool exited() const override { return c_->exited(); }

 private:
  std::shared_ptr<EngineChild> c_;
};

}  // namespace

std::unique_ptr<RunTimer> HostRunLoop::after(std::int64_t ms, std::function<void()> fn) {
  // The callback may destroy its own timer: run a copy.
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  return std::make_unique<HostTimer>(timers_->after(ms, [shared] {
    auto keep = shared;
    (*keep)();
  }));
}

std::unique_ptr<RunWatch> HostRunLoop::watch_dir(const std::string& dir,
                                                 std::function<void()> on_change,
                                                 std::function<void()> on_error) {
  auto w = watcher_.watch(dir, std::move(on_change), std::move(on_error));
  if (!w) return nullptr;
  return std::make_unique<HostWatch>(std::move(w));
}

std::unique_ptr<RunChild> HostRunSpawner::spawn(const RunChildSpec& spec, RunChildEvents events,
                                                std::string* error) {
  EngineSpec cs;
  cs.file = spec.argv.empty() ? std::string() : spec.argv[0];
  // The program is split from its arguments: {"/bin/bash", "x"} gives file "/bin/bash" and args
  // {"x"}. An empty argv gives an empty file and no arguments instead of stepping past the end.
  cs.args.assign(spec.argv.begin() + (spec.argv.empty() ? 0 : 1), spec.argv.end());
  cs.cwd = spec.cwd;
  cs.env = spec.env;
  cs.pipe_stdin = false;
  cs.pipe_stderr = true;
  cs.new_group = true;
  EngineEvents ev;
  ev.on_stdout = std::move(events.out);
  ev.on_stderr = std::move(events.err);
  // An empty signal name becomes nullopt, the form in which a run's callbacks say that no signal
  // ended the child.
  auto opt_signal = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  };
  ev.on_exit = [exit = std::move(events.exit), opt_signal](std::optional<int> code,
                                                          const std::string& sig) {
    if (exit) exit(code, opt_signal(sig));
  };
  ev.on_close = [close = std::move(events.close), opt_signal](std::optional<int> code,
                                                             const std::string& sig) {
    if (close) close(code, opt_signal(sig));
  };
  auto child = spawner_->spawn(cs, std::move(ev), error);
  if (!child) return nullptr;
  return std::make_unique<HostChild>(std::move(child));
}

bool HostRunSpawner::signal_group(pid_t pid, int sig) {
  // Zero or less must not reach kill: 0 would signal the core's own group, and -1 in the fallback
  // below every process it may signal.
  if (pid <= 0) return false;
  if (::kill(-pid, sig) == 0) return true;
  return ::kill(pid, sig) == 0;
}

void HostRunSpawner::kill_leftovers(pid_t pgid) {
  // The same guard keeps SIGKILL from the core's own group.
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

}  // namespace nv::core
