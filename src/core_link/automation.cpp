/*
 * Turns run and session traffic, seen in both directions, into automation triggers. A
 * session.started message creates a mark, later requests and turns change its flags, and
 * session.result reads them to choose succeeded or failed and then erases the mark. Both observers
 * work on the marks under one lock; run messages need no mark.
 */
#include "src/core_link/automation.h"

#include <optional>

#include "src/core_link/router.h"

namespace nv::core_link {

namespace {

std::optional<std::string> nonempty_sid(const Json& v) {
  auto s = json_str_field(v, "sessionId");
  if (!s || s->empty()) return std::nullopt;
  return s;
}

bool is_error(const Json& v) {
  return v.is_object() && v.contains("is_error") && v["is_error"].is_boolean() && v["is_error"].get<bool>();
}

}  // namespace

void SessionMarksAutomation::observe_request(const Json& payload) {
  auto type = json_str_field(payload, "type");
  if (!type) return;
  auto sid = nonempty_sid(payload);
  auto m = marks.lock();
  if (m.poisoned()) return;
  // cancelAll needs no session id, so it is handled before the id check and marks each known
  // session as interrupted.
  if (*type == "core.cancelAll") {
    for (auto& [k, mark] : *m) mark.interrupted = true;
    return;
  }
  if (!sid) return;
  auto it = m->find(*sid);
  if (it == m->end()) return;
  // Ending a session in the middle of a turn counts as an interruption: send then end gives
  // failed, while send, session.turn, end leaves the flag clear and can still succeed.
  if (*type == "session.send") it->second.turn_pending = true;
  else if (*type == "session.cancel") it->second.interrupted = true;
  else if (*type == "session.end" && it->second.turn_pending) it->second.interrupted = true;
}

void SessionMarksAutomation::observe_message(const Json& msg) {
  auto type = json_str_field(msg, "type");
  if (!type) return;
  std::string project = json_str_field(msg, "project").value_or("");
  std::optional<AutomationTrigger> trigger;
  {
    auto m = marks.lock();
    if (m.poisoned()) return;
    auto sid = nonempty_sid(msg);
    if (*type == "run.started") {
      trigger = AutomationTrigger{project, "run", "started"};
    } else if (*type == "run.finished") {
      bool ok = json_str_field(msg, "status") == std::optional<std::string>("finished");
      trigger = AutomationTrigger{project, "run", ok ? "succeeded" : "failed"};
    } else if (*type == "session.started") {
      auto command = json_str_field(msg, "command");
      // Other commands get no mark here, so a later session.result finds nothing and gives no
      // trigger.
      if (!command || (*command != "init" && *command != "planning" && *command != "ai-context" && *command != "chat"))
        return;
      if (sid) (*m)[*sid] = SessionMark{true, false, *command};
      trigger = AutomationTrigger{project, *command, "started"};
    } else if (*type == "session.turn") {
      if (sid) {
        auto it = m->find(*sid);
        if (it != m->end()) it->second.turn_pending = false;
      }
    } else if (*type == "session.result") {
      if (sid) {
        auto it = m->find(*sid);
        if (it != m->end()) {
          bool failed = it->second.interrupted || is_error(msg);
          trigger = AutomationTrigger{project, it->second.command, failed ? "failed" : "succeeded"};
          m->erase(it);
        }
      }
    }
  }
  // Called after the lock is released, so a channel that reaches back to marks does not meet a
  // held lock.
  if (trigger && !project.empty() && channel_) channel_(*trigger);
}

void SessionMarksAutomation::reset_sessions() {
  auto m = marks.lock();
  if (!m.poisoned()) m->clear();
}

}  // namespace nv::core_link
