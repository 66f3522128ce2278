#pragma once
// Engines that answer one prompt per process (codex, the Cursor agent): every turn is
// a new child that gets the prompt on its command line, prints JSON lines and exits.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/lines.h"
#include "core/sessions/session_base.h"

namespace nv::core {

class TurnProcessSession : public BaseEngineSession {
 public:
  struct TurnEnd {
    std::optional<int> code;
    std::string signal;
    bool saw_stream_line = false;
    std::string stderr_text;
    // The user's message this process carried, still undelivered when it printed nothing.
    std::string undelivered_message;
  };

  explicit TurnProcessSession(SessionOptions opts) : BaseEngineSession(std::move(opts)) {}
  ~TurnProcessSession() override;

  bool answer(const std::string&, const Json&) override { return false; }
  bool respond_permission(const std::string&, const std::string&) override { return false; }
  void cancel(std::int64_t grace_ms = 10000) override;

 protected:
  virtual std::vector<std::string> turn_argv(const std::string& prompt, const std::string& session_id) = 0;
  virtual std::vector<Json> translate_event(const Json& event) = 0;
  virtual std::string stream_name() const = 0;
  virtual Env turn_env() { return {}; }
  virtual bool on_turn_failed(const TurnEnd&) { return false; }
  // Whether a turn the engine reported as failed, in a process that then exits non-zero,
  // leaves the session open for the next message (the engine exits so after every such turn).
  virtual bool keeps_session_after_failed_turn() const { return false; }
  std::string failure_reason() override { return failure_reason_; }

  void begin();
  Child* current_process() override { return child_.get(); }
  bool alive() override { return true; }
  void send_turn(const std::string& text, const std::string& message_id) override;
  void close_idle() override;
  void flush_before_result() override;
  // The turn a cancel stopped before the engine reported it, held as its turn event.
  void hold_stopped_turn();
  void spawn_turn(const std::vector<std::string>& argv, const std::string& message_id = "");
  void process_ended(const TurnEnd& info);
  void handle_line(const std::string& line);

  std::shared_ptr<Child> child_;
  std::optional<Json> pending_turn_;
  std::optional<int> last_exit_code_;
  // The last error the engine printed as a record of its own, for a process that then
  // fails without saying more.
  std::string last_error_record_;
  std::string failure_reason_;

 private:
  struct PerProcess;
  void stream_line_seen(PerProcess& proc);
  std::shared_ptr<PerProcess> proc_;
};

}  // namespace nv::core
