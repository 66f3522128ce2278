#pragma once
// The command line's own norvane-core child: a reader thread turning its output into
// parsed messages on a queue, one writer, a receive with a time limit, and a stop that
// cancels everything, closes the input and kills the child after 3 s.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/json.h"

namespace nv::cli {

struct CoreSpawnSpec {
  std::string program;
  std::string harness_root;
  std::string data_dir;
  std::string path_env;
  bool show_stderr = false;
  // For a client that follows one run: its large messages are parsed without what the
  // follower never reads (see `parse_run_message`).
  bool lean_run_messages = false;
};

// A run.state without its raw task list when its merged view carries the tasks (the
// merged list is the raw one with the live statuses; the follower reads only that, and
// of each task neither its model nor its effort), and a
// run.snapshot with nothing of its state but the run's phases and meta. nullopt when the
// line is not one of these two or does not parse so: the caller parses it whole. A phase
// of a hundred thousand tasks makes each of these lines tens of megabytes, and building
// their trees cost the command line more than the core's own work on the run.
std::optional<Json> parse_run_message(const std::string& line);

// "norvane-core" beside the running executable (never looked up on PATH).
std::optional<CoreSpawnSpec> core_spawn_spec(const std::string& harness_root, const std::string& data_dir,
                                             const std::string& path_env, std::string* error);

struct Timeout {};
struct Disconnected {};
using Received = std::variant<Json, Timeout, Disconnected>;

// What a followed run needs of the core: one writer and a receive with a time limit.
class CoreChannel {
 public:
  virtual ~CoreChannel() = default;
  virtual std::string send(const Json& message) = 0;
  virtual Received recv(std::chrono::milliseconds limit) = 0;
};

class CoreClient : public CoreChannel {
 public:
  ~CoreClient() override;  // drop: stops the child without core.cancelAll when still running
  CoreClient(const CoreClient&) = delete;
  CoreClient& operator=(const CoreClient&) = delete;

  // Starts the child and sends "core.init"; nullptr with the error text on failure.
  static std::unique_ptr<CoreClient> start(const CoreSpawnSpec& spec, std::string* error);

  // Writes one message line; empty string on success, else the error text.
  std::string send(const Json& message) override;
  Received recv(std::chrono::milliseconds limit) override;
  // Called on the reading thread with each message before it is queued (it may send);
  // cleared with nullptr, after which it is no longer running.
  void on_arrival(std::function<void(const Json&)> hook);
  // core.cancelAll, then the stop sequence.
  void shutdown();
  void stop_child();
  pid_t pid() const { return pid_; }

 private:
  CoreClient() = default;
  void reader(int fd, bool lean);

  pid_t pid_ = -1;
  std::mutex write_mu_;  // the writers of in_fd_ (the reading thread's hook among them)
  int in_fd_ = -1;
  std::mutex hook_mu_;
  std::function<void(const Json&)> hook_;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> queue_;
  bool disconnected_ = false;
};

// The "options" object of run.start, keys in alphabetical order, absent ones left out.
struct RunOptionsInput {
  std::string doc;
  std::optional<std::string> effort;
  std::string engine;
  std::optional<std::uint32_t> from;
  bool keep_going = false;
  std::uint32_t max_cycles = 3;
  std::optional<std::string> model;
  std::optional<std::string> test_cmd;
  std::string verify = "always";
};
Json run_options_json(const RunOptionsInput& in);


}  // namespace nv::cli
