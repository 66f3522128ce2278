#pragma once
// Runs on the core's event loop: the session host's timers and spawner, and the
// platform's watch of the state folder.
#include <uv.h>

#include "core/runs/run_loop.h"
#include "core/platform/session_host.h"
#include "core/platform/uvkit.h"

namespace nv::core {

class HostRunLoop : public RunLoop {
 public:
  HostRunLoop(uv_loop_t* loop, Timers* timers) : watcher_(loop), timers_(timers) {}
  std::int64_t now_ms() override { return timers_->now_ms(); }
  std::unique_ptr<RunTimer> after(std::int64_t ms, std::function<void()> fn) override;
  std::unique_ptr<RunWatch> watch_dir(const std::string& dir, std::function<void()> on_change,
                                      std::function<void()> on_error) override;

 private:
  UvWatcher watcher_;
  Timers* timers_;
};

class HostRunSpawner : public RunSpawner {
 public:
  explicit HostRunSpawner(EngineSpawner* spawner) : spawner_(spawner) {}
  std::unique_ptr<RunChild> spawn(const RunChildSpec& spec, RunChildEvents events,
                                  std::string* error) override;
  bool signal_group(pid_t pid, int sig) override;
  void kill_leftovers(pid_t pgid) override;

 private:
  EngineSpawner* spawner_;
};

}  // namespace nv::core
