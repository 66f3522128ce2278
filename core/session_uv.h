#pragma once
// The event loop behind sessions and listings: libuv timers (never keeping the loop
// alive) and children with separate exit and close events.
#include <uv.h>

#include "core/session_host.h"

namespace nv::core {

class UvSessionTimers : public Timers {
 public:
  explicit UvSessionTimers(uv_loop_t* loop) : loop_(loop) {}
  std::unique_ptr<TimerHandle> after(std::int64_t ms, std::function<void()> fn) override;
  std::int64_t now_ms() override;

 private:
  uv_loop_t* loop_;
};

class UvEngineSpawner : public EngineSpawner {
 public:
  explicit UvEngineSpawner(uv_loop_t* loop) : loop_(loop) {}
  std::shared_ptr<EngineChild> spawn(const EngineSpec& spec, EngineEvents events, std::string* error) override;

 private:
  uv_loop_t* loop_;
};

}  // namespace nv::core
