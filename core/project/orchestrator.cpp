/*
 * Finds the orchestrator for a command, judges whether a new command may start beside those
 * running, and delays repeated refreshes. Lookup asks the registry first, so a registered factory
 * replaces a built-in of the same name. A LiveRefresher goes from schedule() through its timer to
 * fire(), and from there back to schedule() if another trigger fired during the run.
 */
#include "core/project/orchestrator.h"

#include <map>

#include "core/project/orchestrator_commands.h"

namespace nv::core {

namespace {
class PlainOrchestrator : public Orchestrator {
 public:
  explicit PlainOrchestrator(std::string command) : command_(std::move(command)) {}
  std::string command() const override { return command_; }
  std::optional<std::string> args(const Json& request) const override {
    if (request.contains("args") && request["args"].is_string()) return request["args"].get<std::string>();
    return std::nullopt;
  }
  Json before(const std::string&, const Json&) override { return nullptr; }
  std::vector<Json> after(const std::string&, const Json&) override { return {}; }

 private:
  std::string command_;
};

std::map<std::string, OrchestratorFactory>& registry() {
  static std::map<std::string, OrchestratorFactory> r;
  return r;
}
}  // namespace

std::unique_ptr<Orchestrator> plain_orchestrator(const std::string& command) {
  return std::make_unique<PlainOrchestrator>(command);
}

void register_command_orchestrator(const std::string& command, OrchestratorFactory factory) {
  registry()[command] = std::move(factory);
}

std::unique_ptr<Orchestrator> command_orchestrator(const std::string& command) {
  auto it = registry().find(command);
  if (it != registry().end()) return it->second(command);
  if (command == "chat") return plain_orchestrator("chat");
  if (command == "planning") return planning_orchestrator();
  if (command == "init") return init_orchestrator();
  if (command == "ai-context") return ai_context_orchestrator();
  return nullptr;
}

// An event whose files are missing or not a list counts as empty.
bool empty_artifacts(const std::vector<Json>& events) {
  for (const auto& e : events) {
    if (!e.is_object() || e.value("type", Json("")) != Json("command.artifacts")) return false;
    if (e.contains("files") && e["files"].is_array() && !e["files"].empty()) return false;
  }
  return true;
}

// A resumed session counts as chat and blocks nothing. With planning running, a second planning
// gives "planningWorktree" and init gives "exclusive"; one running command other than planning or
// chat makes the answer "exclusive" wherever it stands in the list.
std::optional<ConcurrencyBlock> concurrency_block(const std::vector<RunningCommand>& sessions,
                                                  const std::string& next, bool resumed) {
  if (resumed || next == "chat") return std::nullopt;
  std::vector<std::string> cmds;
  for (const auto& s : sessions) {
    std::string c = s.resumed ? "chat" : s.command;
    if (c != "chat") cmds.push_back(c);
  }
  for (const auto& c : cmds)
    if (!(next == "planning" && c == "planning")) return ConcurrencyBlock{c, "exclusive"};
  if (!cmds.empty()) return ConcurrencyBlock{"planning", "planningWorktree"};
  return std::nullopt;
}

// The object must be owned by a shared_ptr: otherwise weak_from_this() is empty and the timer
// would run nothing.
void LiveRefresher::schedule() {
  if (stopped_) return;
  if (timer_) timer_->stop();
  std::weak_ptr<LiveRefresher> weak = weak_from_this();
  timer_ = clock_->after(delay_ms_, [weak] {
    if (auto s = weak.lock()) s->fire();
  });
}

void LiveRefresher::fire() {
  timer_.reset();
  if (stopped_) return;
  if (running_) {
    again_ = true;
    return;
  }
  running_ = true;
  // An exception is dropped so that running_ is cleared; left set, later triggers would only mark
  // again_ and never run.
  try {
    run_();
  } catch (...) {
  }
  running_ = false;
  if (again_ && !stopped_) {
    again_ = false;
    schedule();
  }
}

// Drops what is pending but allows a later schedule(), unlike stop().
void LiveRefresher::cancel() {
  if (timer_) {
    timer_->stop();
    timer_.reset();
  }
  again_ = false;
}

void LiveRefresher::stop() {
  stopped_ = true;
  cancel();
}

}  // namespace nv::core
