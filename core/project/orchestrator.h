#pragma once
// What a command does around its engine session: what it records before, the first
// input it hands the engine, the artefact events after each turn and when its goal is
// reached. Also the rule of which commands may share a work tree, and the delayed
// refresh of artefacts while a turn runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/platform/uvkit.h"

namespace nv::core {

class Orchestrator {
 public:
  virtual ~Orchestrator() = default;
  virtual std::string command() const = 0;
  virtual std::optional<std::string> args(const Json& request) const = 0;
  // May throw; the text of the exception is shown to the user.
  virtual Json before(const std::string& project, const Json& request) = 0;
  virtual std::vector<Json> after(const std::string& project, const Json& state) = 0;
  virtual bool has_should_end() const { return false; }
  virtual std::optional<std::string> should_end(const std::string&, const Json&, const std::vector<Json>&) {
    return std::nullopt;
  }
  virtual bool live_artifacts() const { return false; }
};

using OrchestratorFactory = std::function<std::unique_ptr<Orchestrator>(const std::string& command)>;

// Passes the request's arguments through, prepares nothing, reports nothing.
std::unique_ptr<Orchestrator> plain_orchestrator(const std::string& command);

// The orchestrator of a command, or null for a command that has none. Other commands
// can be added with `register_command_orchestrator`.
std::unique_ptr<Orchestrator> command_orchestrator(const std::string& command);
void register_command_orchestrator(const std::string& command, OrchestratorFactory factory);

// True when every event is a "command.artifacts" without files (an empty list too).
bool empty_artifacts(const std::vector<Json>& events);

struct RunningCommand {
  std::string command;
  bool resumed = false;
};

struct ConcurrencyBlock {
  std::string running;
  std::string kind;  // "exclusive" | "planningWorktree"
};

std::optional<ConcurrencyBlock> concurrency_block(const std::vector<RunningCommand>& sessions,
                                                  const std::string& next, bool resumed);

// Bursts of triggers collapse into one run, `delay_ms` after the last; a trigger while a
// run is in progress asks for exactly one more run after it.
class LiveRefresher : public std::enable_shared_from_this<LiveRefresher> {
 public:
  LiveRefresher(Clock* clock, std::function<void()> run, std::int64_t delay_ms)
      : clock_(clock), run_(std::move(run)), delay_ms_(delay_ms) {}
  void schedule();
  void cancel();
  void stop();

 private:
  void fire();
  Clock* clock_;
  std::function<void()> run_;
  std::int64_t delay_ms_;
  std::unique_ptr<Timer> timer_;
  bool running_ = false, again_ = false, stopped_ = false;
};

}  // namespace nv::core
