#pragma once
// What a run needs of the event loop and of process handling, behind small
// interfaces so that polling, debounce and grace periods are driven by a fake clock
// in tests and by libuv in the program.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::core {

// Destroying a timer or a watch cancels it; neither calls back afterwards. Either may
// be destroyed from inside its own callback.
class RunTimer {
 public:
  virtual ~RunTimer() = default;
};

class RunWatch {
 public:
  virtual ~RunWatch() = default;
};

class RunLoop {
 public:
  virtual ~RunLoop() = default;
  virtual std::int64_t now_ms() = 0;  // wall clock, milliseconds since the epoch
  virtual std::unique_ptr<RunTimer> after(std::int64_t ms, std::function<void()> fn) = 0;
  // Change notifications for a folder; nullptr when it cannot be watched (absent).
  virtual std::unique_ptr<RunWatch> watch_dir(const std::string& dir,
                                              std::function<void()> on_change,
                                              std::function<void()> on_error) = 0;
};

struct RunChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string cwd;
  std::map<std::string, std::string> env;  // the whole environment
};

// Everything a child reports. `exit` comes when the process ends; `close` once it
// has ended and both output pipes reached their end (exit and close are distinct, a
// grandchild may hold the pipes open).
struct RunChildEvents {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<void(std::optional<int> code, std::optional<std::string> signal)> exit;
  std::function<void(std::optional<int> code, std::optional<std::string> signal)> close;
};

class RunChild {
 public:
  virtual ~RunChild() = default;
  virtual pid_t pid() const = 0;  // -1 when none
  virtual bool exited() const = 0;
};

class RunSpawner {
 public:
  virtual ~RunSpawner() = default;
  // Starts the child in its own process group with standard input closed and both
  // outputs piped; nullptr with `error` set when it cannot be started.
  virtual std::unique_ptr<RunChild> spawn(const RunChildSpec& spec, RunChildEvents events,
                                          std::string* error) = 0;
  // Signals the child's whole process group, falling back to the child alone.
  virtual bool signal_group(pid_t pid, int sig) = 0;
  // Kills what is left of a finished child's process group (never the child's pid
  // alone: it may belong to someone else by now).
  virtual void kill_leftovers(pid_t pgid) = 0;
};

}  // namespace nv::core
