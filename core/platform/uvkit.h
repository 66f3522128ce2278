#pragma once
// The core's asynchronous toolkit: time, child processes, commands with a time limit
// and folder watching, each behind an interface so sessions, runs and project checks
// can be tested against a fake clock, scripted children and hand-fired folder
// notifications (tests/core/support/fakekit.h) instead of sleeping.
// Everything runs on the one event loop; no callback is ever called from another
// thread, but for the work PoolBatches hands to the thread pool.
#include <sys/types.h>
#include <uv.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::core {

using Env = std::map<std::string, std::string>;

// ---- time -------------------------------------------------------------------

class Timer {
 public:
  virtual ~Timer() = default;  // destroying a timer stops it
  // Calls `fn` after `delay_ms`, then every `repeat_ms` when that is not 0.
  // Starting again replaces the previous schedule.
  virtual void start(std::uint64_t delay_ms, std::uint64_t repeat_ms, std::function<void()> fn) = 0;
  virtual void stop() = 0;
  virtual bool active() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock in milliseconds since the epoch (time stamps of events).
  virtual std::int64_t now_ms() = 0;
  // `keep_alive` false: the timer alone does not keep the program running.
  virtual std::unique_ptr<Timer> timer(bool keep_alive = true) = 0;
  // Calls `fn` once after `ms` (at once when not positive) without keeping the program
  // running; destroying or stopping the returned timer cancels it, also from inside
  // `fn`.
  std::unique_ptr<Timer> after(std::int64_t ms, std::function<void()> fn);
};

// ---- child processes ---------------------------------------------------------

struct ChildSpec {
  std::string file;                // absolute path, or a name looked up on env's PATH
  std::vector<std::string> args;   // arguments after the program name
  std::optional<std::string> cwd;  // none or empty: the core's own folder
  Env env;                         // the child's whole environment
  // Leads its own process group inside the core's session: it and what it starts are
  // signalled together, and what it leaves running is ended with it.
  bool own_group = true;
  bool pipe_stdin = true;          // false: stdin is /dev/null
  bool pipe_stderr = true;         // false: stderr is /dev/null
};

// How a child ended: an exit code, or the name of the signal that ended it ("SIGKILL").
struct ExitInfo {
  std::optional<int> code;
  std::optional<std::string> signal;
};

struct ChildEvents {
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // The process ended (its output may still be arriving).
  std::function<void(const ExitInfo&)> on_exit;
  // The process ended and both output streams reached their end; always after on_exit.
  std::function<void(const ExitInfo&)> on_close;
};

class Child {
 public:
  virtual ~Child() = default;
  virtual pid_t pid() const = 0;  // 0 when the child never started
  // False once an exit code or a terminating signal is known.
  virtual bool running() const = 0;
  // Queues bytes for standard input; false when stdin is closed.
  virtual bool write(std::string_view bytes) = 0;
  // Ends standard input once queued bytes are written.
  virtual void close_stdin() = 0;
  // False once close_stdin was called or the child closed.
  virtual bool stdin_open() const = 0;
  // Sends a signal to the running child alone; false when it could not be sent.
  virtual bool signal(int sig) = 0;
  // Sends a signal to the child's whole process group when it leads one, else to the
  // running child alone.
  virtual bool signal_tree(int sig) = 0;
  // Kills what is left of a finished child's process group (never the child's pid
  // alone: it may belong to someone else by now).
  virtual void kill_leftovers() = 0;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts a child; nullptr with `*error` set ("não foi possível iniciar <file>:
  // <reason>") when it cannot be started. The child keeps itself alive until on_close
  // has run, so callers may drop their pointer.
  virtual std::shared_ptr<Child> spawn(const ChildSpec& spec, ChildEvents events,
                                       std::string* error) = 0;
};

// Signals the child's whole process group, falling back to the child alone when
// that fails. False when the child never had a pid or no signal could be sent.
using KillFn = std::function<int(pid_t, int)>;
bool kill_tree(const Child* child, int sig, const KillFn& kill_impl = nullptr);

// The system's reason in a spawner's error, for callers that word their own message.
std::string spawn_failure_reason(const std::string& file, const std::string& error);

// ---- commands with a time limit ---------------------------------------------

struct ExecOptions {
  Env env;
  std::optional<std::string> cwd;
  std::uint64_t timeout_ms = 10000;
  std::size_t max_output = 1048576;  // bytes per stream
  // Past the cap: true ends the command with an error; false keeps the first
  // max_output bytes and lets it run to its end.
  bool stop_at_cap = true;
  // When given, receives a function that kills the command's group at once (its
  // caller no longer needs the answer); `done` still runs when it has ended.
  std::shared_ptr<std::function<void()>> stop;
};

struct ExecResult {
  std::string out;                  // UTF-8 (invalid bytes replaced)
  std::string err;
  std::optional<int> code;          // exit code; none when killed or not run
  bool timed_out = false;           // killed with SIGKILL at the time limit
  std::optional<std::string> error; // could not be run, or an output stream passed the cap
};

// Runs a program directly (no shell) with stdin closed in its own process group; a
// child past the time limit (or the output cap, see stop_at_cap) is killed with
// SIGKILL on its whole group. `done` runs once.
void run_command(Spawner& spawner, Clock& clock, const std::string& file,
                 std::vector<std::string> args, ExecOptions opts,
                 std::function<void(ExecResult)> done);

// ---- folder watching ----------------------------------------------------------

class DirWatch {
 public:
  virtual ~DirWatch() = default;  // destroying it stops watching
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches one folder (does not keep the program running). `on_change` for every
  // notification; `on_error` once when the watch breaks. nullptr when the folder
  // cannot be watched (for instance it does not exist).
  virtual std::unique_ptr<DirWatch> watch(const std::string& dir, std::function<void()> on_change,
                                          std::function<void()> on_error) = 0;
};

// ---- the real ones, on a libuv loop --------------------------------------------

class UvClock : public Clock {
 public:
  explicit UvClock(uv_loop_t* loop) : loop_(loop) {}
  std::int64_t now_ms() override;
  std::unique_ptr<Timer> timer(bool keep_alive = true) override;

 private:
  uv_loop_t* loop_;
};

// The clock and the spawner together, handed to every session, listing and run.
struct Host {
  Clock* clock = nullptr;
  Spawner* spawner = nullptr;
};

class UvSpawner : public Spawner {
 public:
  explicit UvSpawner(uv_loop_t* loop) : loop_(loop) {}
  std::shared_ptr<Child> spawn(const ChildSpec& spec, ChildEvents events,
                               std::string* error) override;

 private:
  uv_loop_t* loop_;
};

class UvWatcher : public Watcher {
 public:
  explicit UvWatcher(uv_loop_t* loop) : loop_(loop) {}
  std::unique_ptr<DirWatch> watch(const std::string& dir, std::function<void()> on_change,
                                  std::function<void()> on_error) override;

 private:
  uv_loop_t* loop_;
};

// ---- work off the loop ----------------------------------------------------------

// Calls `fn` once per arm(), at the next turn of the loop before it waits for I/O: what
// the callbacks of one turn (all the reads of a burst of input) gathered is then handled
// together. Keeps the loop alive while armed.
class NextTurn {
 public:
  NextTurn(uv_loop_t* loop, std::function<void()> fn);
  ~NextTurn();
  void arm();
  NextTurn(const NextTurn&) = delete;
  NextTurn& operator=(const NextTurn&) = delete;

 private:
  struct Box;
  Box* box_;
};

// Runs `work` on libuv's thread pool, then `after` on the loop's thread. An exception
// escaping `work` is reported as a callback failure before `after` runs all the same.
void queue_pool_work(uv_loop_t* loop, std::function<void()> work, std::function<void()> after);

// Blocking work (file-system calls) taken off the loop in batches: the jobs gathered in
// one turn of the loop go to the thread pool together at the next turn, so a burst of
// requests pays one hand-off to a thread, not one per request. `run` gets a batch on a
// pool thread (the one exception to this toolkit's rule that everything runs on the
// loop's thread: it must touch nothing but the batch); `done` gets it back on the loop's
// thread and the batch is destroyed there after it. Batches run side by side and may
// come back in any order, so whoever answers from them keeps its own order. A batch out
// when this is destroyed still runs, and is dropped without `done`.
template <class Batch>
class PoolBatches {
 public:
  PoolBatches(uv_loop_t* loop, std::function<void(Batch&)> run, std::function<void(Batch&)> done)
      : loop_(loop),
        run_(std::make_shared<std::function<void(Batch&)>>(std::move(run))),
        done_(std::make_shared<std::function<void(Batch&)>>(std::move(done))),
        next_turn_(loop, [this] { send(); }) {}

  // The batch being gathered in this turn, or null.
  Batch* gathering() const { return gathering_.get(); }
  // The batch being gathered in this turn; a new, empty one when there is none.
  Batch& current() {
    if (!gathering_) {
      gathering_ = std::make_shared<Batch>();
      next_turn_.arm();
    }
    return *gathering_;
  }

 private:
  void send() {
    std::shared_ptr<Batch> b = std::move(gathering_);
    std::weak_ptr<std::function<void(Batch&)>> done = done_;
    queue_pool_work(
        loop_, [b, run = run_] { (*run)(*b); },
        [b, done] {
          if (auto fn = done.lock()) (*fn)(*b);
        });
  }

  uv_loop_t* loop_;
  std::shared_ptr<std::function<void(Batch&)>> run_;
  std::shared_ptr<std::function<void(Batch&)>> done_;
  std::shared_ptr<Batch> gathering_;
  NextTurn next_turn_;
};

// Reports an exception that escaped a callback of the toolkit (the loop must not
// unwind through libuv). Set by the program; tests may leave it empty.
void set_callback_failure_reporter(std::function<void(const std::string&)> fn);
void report_callback_failure(const std::string& what);

// Runs `fn`, turning an escaping exception into a reported failure.
template <class F>
void guarded(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    report_callback_failure(e.what());
  } catch (...) {
    report_callback_failure("exceção desconhecida");
  }
}

}  // namespace nv::core
