#pragma once
// The automation that moves a project's active card as its runs and sessions start
// and end, by the rules of the project's board. It watches the traffic with the core
// (without ever waiting), turns starts and ends into events, and applies the rules on
// its own threads: one dispatcher, and one worker per project so that one project's
// moves keep their order while a slow Trello never holds up another project.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/core_link/automation.h"
#include "src/core_link/neighbours.h"
#include "src/store/store.h"
#include "src/trello/http.h"
#include "src/trello/moves.h"

namespace nv::trello {

// The words of commands and moments, in their order.
inline const std::vector<std::string> kAutomationCommands = {"init", "planning", "ai-context", "chat", "run"};
inline const std::vector<std::string> kAutomationMoments = {"started", "succeeded", "failed"};

struct Rule {
  std::string command, moment, list_id;
  bool operator==(const Rule&) const = default;
};
// The rules of "trello.flow:<board>": readable elements with a valid list id, the
// first one per command and moment.
std::vector<Rule> rules_from_json(const Json& value);

using LogSink = std::function<void(const std::string& text)>;
// Starts a named thread running `body`; false when it could not be started.
using ThreadStarter = std::function<bool(const std::string& name, std::function<void()> body)>;
ThreadStarter detached_thread_starter();

// An unbounded first-in first-out channel. Sending fails once the receiving side is
// gone; receiving ends (none) once the sending side is closed and the queue is empty.
template <class T>
class Channel {
 public:
  bool send(T value) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || receiver_gone_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> receive() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void receiver_gone() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    queue_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

struct AutomationEvent {
  std::string project;  // as the core gave it
  std::string command, moment;
};

// What the dispatcher and the workers share.
struct AutomationShared {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<TrelloState> trello;
  MoveNoticeSink notice;
  LogSink log;
  ThreadStarter threads;
};

// The automation's state: one per process, made at start-up. It is the core link's
// hook into the automation (it keeps the table of sessions in flight) and the state
// the active card's move command receives.
class TrelloAutomation : public core_link::AutomationHook {
 public:
  TrelloAutomation(std::shared_ptr<AutomationShared> shared, std::shared_ptr<Channel<AutomationEvent>> events);
  ~TrelloAutomation() override;

  void observe_request(const Json& payload) override;
  void observe_message(const Json& message) override;
  void reset_sessions() override;

  AutomationShared& shared() { return *shared_; }
  core_link::SessionMarksAutomation& sessions() { return sessions_; }

 private:
  std::shared_ptr<AutomationShared> shared_;
  std::shared_ptr<Channel<AutomationEvent>> events_;
  core_link::SessionMarksAutomation sessions_;
};

// Creates the channel, starts the dispatcher thread "trello-automation" (logging
// when it cannot start) and answers the state.
std::shared_ptr<TrelloAutomation> trello_automation_start(std::shared_ptr<store::Store> store,
                                                          std::shared_ptr<TrelloState> trello, MoveNoticeSink notice,
                                                          LogSink log,
                                                          ThreadStarter threads = detached_thread_starter());

// One event of a project, as its worker handles it (the project path is already
// mapped from a worktree to its project).
void automation_apply(AutomationShared& shared, const std::string& project, const std::string& command,
                      const std::string& moment);

// The page's "move now": the project's active card to any list of its board.
// {"moved": true|false}; throws the error text.
Json trello_move_active_card(TrelloAutomation& automation, const std::string& project, const std::string& list_id);

}  // namespace nv::trello
