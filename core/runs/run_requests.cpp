/*
 * Answers the three run requests, choosing by the message's "type" text. Start and cancel go to
 * the RunManager built in the constructor, while a snapshot is read from the state files here and
 * sent either as a ready text line or as a JSON event. handle() returns false only for a message
 * that is not one of these requests; a refused one still counts as handled.
 */
#include "core/runs/run_requests.h"

#include "core/protocol/protocol.h"

namespace nv::core {
namespace {

// A missing member and one that is not a string both give an empty text.
std::string text_of(const Json& m, const char* key) {
  auto it = m.find(key);
  return (it != m.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

RunRequests::RunRequests(RunRequestsSettings settings) : s_(std::move(settings)) {
  RunManagerSettings rs;
  rs.emit = s_.emit;
  rs.harness_root = s_.harness_root;
  rs.clock = s_.host.clock;
  rs.spawner = s_.host.spawner;
  rs.watcher = s_.watcher;
  rs.base_env = s_.base_env;
  runs_ = std::make_unique<RunManager>(std::move(rs));
}

RunRequests::~RunRequests() = default;

bool RunRequests::handle(const Json& message) {
  if (!message.is_object()) return false;
  std::string type = text_of(message, "type");
  if (type == "run.start") {
    runs_->start(message);
    return true;
  }
  if (type == "run.cancel") {
    runs_->cancel(text_of(message, "project"), nullptr);
    return true;
  }
  if (type == "run.snapshot") {
    // The root's value is not used here: having one only shows that snapshots may be answered.
    if (!s_.harness_root || !s_.harness_root()) {
      s_.emit(Json{{"type", "error"},
                   {"context", "command"},
                   {"message", "run.snapshot antes de core.init"}});
      return true;
    }
    std::string problem;
    std::string project = text_of(message, "project"), run_id = text_of(message, "runId");
    std::string now = run_time_text(s_.host.clock->now_ms());
    // A snapshot of many tasks is written as text: building it as a tree, writing that
    // out and taking it down cost several times the reading of the files.
    if (s_.emit_lines) {
      // A final state held by the manager saves parsing again; run_snapshot_line() uses it only
      // while the files' text is the same.
      auto known = runs_->take_final_state(project);
      std::string line = run_snapshot_line(project, run_id, now, &problem, known ? &*known : nullptr);
      // The error goes out before the answer, which is still sent and carries the refusal.
      if (!problem.empty())
        s_.emit(error_event("runner", "não foi possível ler o estado do run: " + problem, &message));
      s_.emit_lines(std::move(line));
      return true;
    }
    Json reply = load_run_snapshot(project, run_id, now, &problem);
    if (!problem.empty())
      s_.emit(error_event("runner", "não foi possível ler o estado do run: " + problem, &message));
    s_.emit(reply);
    return true;
  }
  return false;
}

void RunRequests::cancel_all(std::function<void()> done) { runs_->cancel_all(std::move(done)); }

}  // namespace nv::core
