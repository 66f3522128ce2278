#pragma once
// The sessions' and runs' view of the loop (session_host.h) on the core's one libuv
// toolkit: timers that never keep the loop alive and children with separate exit and
// close events, both handed out by UvClock and UvSpawner.
#include <uv.h>

#include "core/platform/session_host.h"
#include "core/platform/uvkit.h"

namespace nv::core {

class UvSessionTimers : public Timers {
 public:
  explicit UvSessionTimers(uv_loop_t* loop) : clock_(loop) {}
  std::unique_ptr<TimerHandle> after(std::int64_t ms, std::function<void()> fn) override;
  std::int64_t now_ms() override { return clock_.now_ms(); }

 private:
  UvClock clock_;
};

class UvEngineSpawner : public EngineSpawner {
 public:
  explicit UvEngineSpawner(uv_loop_t* loop) : spawner_(loop) {}
  std::shared_ptr<EngineChild> spawn(const EngineSpec& spec, EngineEvents events, std::string* error) override;

 private:
  UvSpawner spawner_;
};

}  // namespace nv::core
