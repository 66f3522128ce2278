#pragma once
// What the three engine sessions share: identity and context, turn numbering, the
// user's messages with their delivery states and queue, model changes, ending and
// cancelling, and the one final "session.result".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/env.h"
#include "core/platform/uvkit.h"
#include "core/protocol/protocol.h"

namespace nv::core {

namespace refusal {
inline constexpr const char* kNoSession = "sem sessão ativa";
inline constexpr const char* kBusy = "turno em andamento";
inline constexpr const char* kEmpty = "mensagem vazia";
inline constexpr const char* kPendingPrefix = "pedido pendente ";
inline constexpr const char* kMessageIdInvalid = "messageId inválido";
inline constexpr const char* kAlreadyDelivered = "mensagem já entregue";
inline constexpr const char* kUnknownMessage = "mensagem inexistente";
inline constexpr const char* kModelInvalid = "modelo inválido";
inline constexpr const char* kModelUnavailable = "a escolha de modelo ainda não está disponível nessa engine";
inline constexpr const char* kModelNoReply = "a engine não respondeu";
}  // namespace refusal

inline constexpr const char* kSetModelRefusedPrefix = "session.setModel recusado: ";
// After the cancel's grace and SIGTERM, how long an engine has before SIGKILL.
inline constexpr std::int64_t kSessionTermGraceMs = 5000;

Json zero_usage();
Json add_usage(const Json& a, const Json& b);
Json sum_usage(const std::vector<Json>& turns);
// Usage record from whatever the engine reported: the four fields as integers, 0 when
// missing or not a number.
Json normalize_usage(const Json& usage);

// The Portuguese sentence that leads an engine's failure users meet (a refused or missing
// key, a rate or usage limit, a service out of reach, a conversation too long, a resumed
// conversation the engine no longer has); empty for any other. `with_failure_lead` puts it
// before the message, which keeps the engine's own words as the detail.
std::string failure_lead(const std::string& text);
std::string with_failure_lead(const std::string& message);

// A model id is handed to the engine as an argument: it must not read as an option.
bool is_valid_model_id(const Json& value);
bool is_valid_model_id(const std::string& value);
// A lower-case UUID text.
bool is_valid_message_id(const Json& value);
bool is_valid_message_id(const std::string& value);

// The first prompt of a session for an engine, command and arguments.
std::string engine_command_text(const std::string& engine, const std::string& command,
                                const std::optional<std::string>& args);

// Thrown by an engine's start to refuse a session with a reason for the user.
struct SessionStartRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SessionPermissions;

// Where a session's events go. Taken by value: the events of a stream are built once
// and handed on, the session's mark added on the way without another copy.
using EventSink = std::function<void(Json)>;

struct SessionOptions {
  std::string project;
  std::string command;
  std::optional<std::string> args;
  std::string resume_session_id;
  std::string engine;
  std::string engine_path;
  std::optional<std::string> path_env;
  Env engine_env;
  std::optional<std::string> model;
  bool model_selection = false;
  std::string harness_root;
  EventSink emit;
  std::function<void(const Json&)> on_turn;
  std::optional<Env> base_env;  // instead of the process environment
  Host host;
  // claude time-outs
  std::int64_t model_reply_timeout_ms = 10000;
  std::int64_t result_grace_ms = 5000;
  std::int64_t echo_settle_ms = 5000;
  std::int64_t background_settle_ms = 3000;
  std::shared_ptr<SessionPermissions> permissions;
};

using Outcome = std::optional<std::string>;  // nullopt: accepted; else the refusal reason

class BaseEngineSession : public std::enable_shared_from_this<BaseEngineSession> {
 public:
  struct Context {
    std::string project, command, session_id, model, startedAt;
    int turn = 0;
  };

  explicit BaseEngineSession(SessionOptions opts);
  virtual ~BaseEngineSession();

  Outcome send(const Json& text, const Json& message_id);
  Outcome edit_queued(const Json& message_id, const Json& text);
  Outcome remove_queued(const Json& message_id);
  Outcome set_model(const Json& model);
  virtual bool answer(const std::string& request_id, const Json& answers);
  virtual bool respond_permission(const std::string& request_id, const std::string& decision);
  void end();
  virtual void cancel(std::int64_t grace_ms = 10000);
  void announce_resumed();

  // Kills the current child outright (the last resort when the core exits).
  void force_kill();
  // Called once with the final result and exit code (at once when already complete).
  void on_done(std::function<void(const Json&, std::optional<int>)> fn);
  bool is_done() const { return finished_; }

  bool is_active() { return alive() && !final_result_; }
  bool idle() { return is_active() && !busy_; }
  bool is_busy() const { return busy_; }
  std::size_t undelivered_count() const;
  std::size_t turn_count() const { return turns_.size(); }
  bool finalized() const { return final_result_.has_value(); }
  // The user asked to stop this session (Parar, closing its tab or the window).
  bool cancel_requested() const { return cancel_requested_; }
  const std::optional<Json>& result() const { return final_result_; }
  const Context& ctx() const { return ctx_; }
  std::string resume_id() const { return opts_.resume_session_id; }
  const std::string& project() const { return project_; }
  const std::string& command() const { return command_; }
  const std::string& engine() const { return engine_; }
  bool process_alive();
  virtual std::string permission_mode() const = 0;

 protected:
  virtual Child* current_process() = 0;
  virtual bool alive() = 0;
  virtual std::optional<std::string> pending_request_id() { return std::nullopt; }
  virtual bool accepts_input() { return true; }
  virtual bool can_deliver_now() { return !busy_ && !pending_request_id(); }
  virtual void send_turn(const std::string& text, const std::string& message_id) = 0;
  virtual void close_idle() = 0;
  virtual void on_cancel() {}
  virtual void release_resources();
  virtual void flush_before_result() {}
  virtual Outcome apply_model(const std::optional<std::string>& model);
  virtual void close_turn(Json turn);
  // The engine's own words for why its process failed, shown after the system's text;
  // empty when it said nothing worth showing.
  virtual std::string failure_reason() { return {}; }
  // Whether an exit code ends the session as a failure (some engines exit non-zero after a
  // failed turn that was already reported).
  virtual bool exit_is_failure(int code) { return code != 0; }

  void emit(Json event);
  void emit_translated(Json event);
  void record_turn(const Json& turn);
  void deliver_now(const std::string& id, const std::string& text);
  void drain_queue();
  std::vector<std::string> pending_sent() const;
  void emit_message(const std::string& id, const std::string& state,
                    const std::optional<std::string>& text = std::nullopt);
  void return_undelivered();
  void accept_model(const std::optional<std::string>& model,
                    const std::optional<std::string>& reported = std::nullopt);
  void undo_turn();
  void set_ctx_turn(int turn);
  void finalize(std::optional<int> exit_code, const std::string& signal);
  void fail(const std::string& message, std::optional<int> exit_code);
  // A turn the engine ended with an error: its reason, once, as a "session" error.
  void emit_turn_error(const std::string& reason);
  // An engine's failure as a "session" error, led by what it means for the user.
  void emit_engine_failure(const std::string& message);
  // A passing notice of the engine (a retry, a reconnection) for the log's status line.
  void emit_status(const std::string& text);
  void emit_result(bool is_error, std::optional<int> exit_code);
  void complete(const Json& result, std::optional<int> exit_code);
  // The child closed: the SIGTERM grace is no longer needed.
  void child_closed();
  std::string now() { return iso_millis(opts_.host.clock->now_ms()); }
  Env base_env() const;
  // The engine environment's values and the engines' keys of the core's environment.
  std::vector<std::string> secrets() const;
  std::shared_ptr<Child> spawn_engine(const std::vector<std::string>& args, ChildSpec spec,
                                      ChildEvents events, std::string* error);

  struct Message {
    std::string text;
    std::string state;
  };

  SessionOptions opts_;
  std::string project_, command_, engine_;
  std::string started_at_;
  Context ctx_;
  std::vector<Json> turns_;
  bool busy_ = false;
  int turn_counter_ = 0;
  std::optional<std::string> current_model_;
  bool end_requested_ = false;
  bool signal_sent_ = false;
  std::optional<Json> final_result_;
  bool finished_ = false;
  bool start_announced_ = false;
  std::map<std::string, Message> messages_;
  std::vector<std::string> message_order_;
  std::vector<std::string> queue_;
  bool closing_ = false;
  // Set by a cancel; `stopped_turn_` when a turn was running then. Whatever the engine
  // prints after a cancel the user asked for, the session ends as stopped, not failed.
  bool cancel_requested_ = false;
  bool stopped_turn_ = false;
  std::unique_ptr<Timer> cancel_timer_;
  std::vector<std::function<void(const Json&, std::optional<int>)>> done_fns_;
  Json done_result_;
  std::optional<int> done_exit_;

  static bool is_final(const std::string& state);
};

}  // namespace nv::core

namespace nv::core {
// One line of JSON with a text "type": the value, or nullopt with the error text, in
// which none of the `secrets` shows (asked for only when the line is not JSON).
std::optional<Json> parse_message_line(const std::string& line, std::string* error,
                                       const std::function<std::vector<std::string>()>& secrets = nullptr);
}  // namespace nv::core
