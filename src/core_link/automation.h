#pragma once
// Session bookkeeping for the Trello automation: which sessions have a turn
// pending or were interrupted, and the triggers (project, command, moment) that
// the automation's channel receives when runs and sessions start and end.
#include <functional>
#include <map>
#include <string>

#include "src/bus/guarded.h"
#include "src/core_link/neighbours.h"

namespace nv::core_link {

using app::Guarded;

struct AutomationTrigger {
  std::string project;
  std::string command;  // init | planning | ai-context | chat | run
  std::string moment;   // started | succeeded | failed
  bool operator==(const AutomationTrigger&) const = default;
};

struct SessionMark {
  bool turn_pending = false;
  bool interrupted = false;
  std::string command;
  bool operator==(const SessionMark&) const = default;
};

class SessionMarksAutomation : public AutomationHook {
 public:
  // `channel` receives each trigger; it must not block.
  explicit SessionMarksAutomation(std::function<void(const AutomationTrigger&)> channel)
      : channel_(std::move(channel)) {}

  void observe_request(const Json& payload) override;
  void observe_message(const Json& message) override;
  void reset_sessions() override;

  Guarded<std::map<std::string, SessionMark>> marks;

 private:
  std::function<void(const AutomationTrigger&)> channel_;
};

}  // namespace nv::core_link
