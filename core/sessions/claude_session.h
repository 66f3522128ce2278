#pragma once
// One conversation with claude: a long-lived child speaking stream-json on standard
// input and output, with control requests for tool permissions and model changes.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/lines.h"
#include "core/sessions/permissions_policy.h"
#include "core/sessions/session_base.h"

namespace nv::core {

inline constexpr const char* kClaudeMinimumVersion = "2.1.333";
// After claude exits, how long its output may still be read before the session ends.
inline constexpr std::int64_t kClaudeExitOutputGraceMs = 2000;
inline constexpr const char* kClaudeUpdateCommand = "npm install -g @anthropic-ai/claude-code@latest";

std::vector<std::string> claude_argv(const std::string& plugin_dir, const std::string& resume_id,
                                     const std::optional<std::string>& model);
std::string claude_input_summary(const Json& input);
Json claude_normalize_questions(const Json& input);
// The task list after a task event, or nullopt when the event is no task event.
std::optional<std::vector<Json>> claude_apply_task_event(const Json& event, const std::vector<Json>& tasks);
Json claude_user_message(const std::string& text, const std::optional<std::string>& uuid = std::nullopt);
Json claude_set_model_request(const std::string& id, const std::optional<std::string>& model);
Json claude_permission_response(const std::string& request_id, bool allow, const Json& input);
Json claude_ask_user_response(const std::string& request_id, const Json& input,
                              const Json& questions, const Json& answers);
std::string claude_version_blocked_reason(const std::optional<std::string>& version);
// The text of claude's own assistant message for a failed API call, or nullopt.
std::optional<std::string> claude_api_error_text(const Json& event);
// Why an error result failed: its `errors`, else its `result` text; empty for a success.
std::string claude_result_reason(const Json& result);
// A result's tokens; a turn stopped by the spending limit has them only per model.
Json claude_result_usage(const Json& result);
// The status line for one of claude's retries of a failed API call.
std::string claude_retry_text(const Json& event);
// What a local command (/compact) printed, from claude's record of it; nullopt for any
// other record.
std::optional<std::string> claude_local_command_output(const Json& event);
// The cost of the calls since the previous result, where claude reports it.
std::optional<double> claude_result_own_cost(const Json& result);

class ClaudeSession : public BaseEngineSession {
 public:
  static std::shared_ptr<ClaudeSession> start(SessionOptions opts);
  explicit ClaudeSession(SessionOptions opts);
  ~ClaudeSession() override;

  std::string permission_mode() const override { return "prompt"; }
  bool answer(const std::string& request_id, const Json& answers) override;
  bool respond_permission(const std::string& request_id, const std::string& decision) override;
  const std::vector<Json>& background_tasks() const { return tasks_; }
  bool has_deferred_result() const { return deferred_turn_.has_value(); }

  // Translation of one engine record into core events.
  static std::vector<Json> translate(const Json& event, const Context& ctx, const std::string& now);

 protected:
  Child* current_process() override { return child_.get(); }
  bool alive() override { return process_alive(); }
  std::optional<std::string> pending_request_id() override;
  bool accepts_input() override { return !stdin_closed_; }
  bool can_deliver_now() override { return !pending_request_id(); }
  void send_turn(const std::string& text, const std::string& message_id) override;
  Outcome apply_model(const std::optional<std::string>& model) override;
  void close_idle() override;
  void on_cancel() override;
  void release_resources() override;
  void flush_before_result() override;
  void close_turn(Json turn) override;
  bool exit_is_failure(int code) override;

 private:
  struct Pending {
    std::string kind;  // "ask" | "permission"
    std::string tool;
    Json input;
    Json questions;
    std::string tool_use_id;
  };

  void spawn();
  void handle_line(const std::string& line);
  bool on_user_echo(const Json& event);
  bool handle_tool_request(const Json& event);
  void remember_plans(const Json& event);
  // A tool request as shown to the user: a plan approval asked with an empty input shows
  // the plan of its tool use.
  Json with_plan(const Json& event) const;
  void on_result(Json turn);
  void set_tasks(std::vector<Json> list);
  void arm_wait();
  void clear_wait_timers();
  void settle_fired();
  void echo_fired();
  void on_model_reply(const Json& event);
  void model_timer_fired();
  void report_turn_error(const Json& result);
  Json own_cost(const Json& result, const Json& reported);
  void emit_engine_error(const std::string& text);
  void write(const Json& message);
  void close_stdin();
  void waiting(const std::string& request_id, bool pending);

  std::shared_ptr<SessionPermissions> permissions_;
  std::shared_ptr<Child> child_;
  LineFramer framer_;
  std::map<std::string, Pending> pending_;
  std::vector<std::string> pending_order_;
  bool started_ = false;
  std::vector<Json> tasks_;
  std::optional<Json> deferred_turn_;
  Json turn_usage_;
  bool turn_error_ = false;
  std::unique_ptr<Timer> settle_timer_, echo_timer_, grace_timer_, model_timer_, exit_timer_;
  bool stdin_closed_ = false;
  std::map<std::string, std::optional<std::string>> model_requests_;
  std::optional<std::string> awaited_model_request_;
  int model_request_count_ = 0;
  std::optional<double> cost_base_;
  // Inputs of the plan approvals claude asked for, by tool use: some versions ask for the
  // approval with an empty input while the plan was in the tool use itself.
  std::map<std::string, Json> plan_inputs_;
  // Tool uses the user refused: their error result is the refusal, not a failure.
  std::set<std::string> refused_tool_uses_;
};

}  // namespace nv::core
