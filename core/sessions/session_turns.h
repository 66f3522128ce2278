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

  void begin();
  Child* current_process() override { return child_.get(); }
  bool alive() override { return true; }
  void send_turn(const std::string& text, const std::string& message_id) override;
  void close_idle() override;
  void flush_before_result() override;
  void spawn_turn(const std::vector<std::string>& argv);
  void process_ended(const TurnEnd& info);
  void handle_line(const std::string& line);

  std::shared_ptr<Child> child_;
  std::optional<Json> pending_turn_;
  std::optional<int> last_exit_code_;

 private:
  struct PerProcess;
  std::shared_ptr<PerProcess> proc_;
};

}  // namespace nv::core
