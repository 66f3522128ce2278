#pragma once
// What engine sessions, model listings and their tests need from the event loop:
// a clock, timers that never keep the loop alive, and child processes whose "exit"
// (the process ended) and "close" (the process ended and every output pipe reached
// its end) arrive as separate events. Production code backs these with libuv; tests
// drive them by hand, so grace periods and settle waits run without sleeping.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nv::core {

using EmitFn = std::function<void(const Json&)>;
using EnvMap = std::map<std::string, std::string>;

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // Calls `fn` once after `ms`; the returned handle cancels it. Pending timers never
  // keep the program alive on their own.
  virtual std::unique_ptr<TimerHandle> after(std::int64_t ms, std::function<void()> fn) = 0;
  // Current time in milliseconds since the epoch.
  virtual std::int64_t now_ms() = 0;
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string session_time(std::int64_t ms);

struct EngineSpec {
  std::string file;                 // absolute path of the program
  std::vector<std::string> args;    // without argv[0]
  std::string cwd;
  EnvMap env;                       // the child's whole environment
  bool pipe_stdin = true;           // false: standard input is /dev/null
  bool pipe_stderr = true;          // false: standard error is /dev/null
  // Leader of its own process group: it and what it starts are signalled together, and
  // what it leaves running is ended with it.
  bool new_group = true;
};

struct EngineEvents {
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // The process ended: exit code (nullopt when a signal ended it) and the signal name.
  std::function<void(std::optional<int>, const std::string&)> on_exit;
  // The process ended and its output pipes are drained; always after on_exit.
  std::function<void(std::optional<int>, const std::string&)> on_close;
};

class EngineChild {
 public:
  virtual ~EngineChild() = default;
  virtual int pid() const = 0;
  // True once an exit code or a terminating signal is known.
  virtual bool exited() const = 0;
  // Writes bytes to standard input; false when the pipe is closed or gone.
  virtual bool write(std::string_view bytes) = 0;
  virtual void close_stdin() = 0;
  virtual bool stdin_open() const = 0;
  // Signals the process itself, or its whole group when it leads one.
  virtual bool kill(int sig) = 0;
  virtual bool kill_group(int sig) = 0;
};

class EngineSpawner {
 public:
  virtual ~EngineSpawner() = default;
  // Starts the child; on failure returns null and sets `error` to the system's text.
  virtual std::shared_ptr<EngineChild> spawn(const EngineSpec& spec, EngineEvents events,
                                       std::string* error) = 0;
};

// Timers and spawner together, handed to every session and listing.
struct Host {
  Timers* timers = nullptr;
  EngineSpawner* spawner = nullptr;
};

}  // namespace nv::core
