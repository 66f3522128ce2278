/*
 * Holds the engine-independent part of a session: message queue, turn counting, model changes,
 * cancellation and the final result. Derived sessions supply the process and the actual delivery.
 * send either delivers a message or queues it, close_turn records a finished turn and drains the
 * queue, and finalize or fail ends the session with one session.result. That result passes through
 * complete, which runs the on_done callbacks. Free functions beside the class add up token usage,
 * check ids, build command text and word engine failures.
 */
#include "core/sessions/session_base.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/process.h"
#include "base/text.h"

namespace nv::core {

namespace {
const char* const kUsageKeys[] = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                  "cache_creation_input_tokens"};

// Finite fractions are cut toward zero, so 12.9 becomes 12; non-numbers, NaN and infinities count
// as 0.
std::int64_t usage_number(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return static_cast<std::int64_t>(d);
  }
  return 0;
}
}  // namespace

Json zero_usage() {
  Json u = Json::object();
  for (const char* k : kUsageKeys) u[k] = 0;
  return u;
}

// The result has all four usage keys whatever comes in, and other keys are dropped. add_usage
// relies on this to read each key without checking.
Json normalize_usage(const Json& usage) {
  Json u = zero_usage();
  if (!usage.is_object()) return u;
  for (const char* k : kUsageKeys)
    if (usage.contains(k)) u[k] = usage_number(usage[k]);
  return u;
}

// A missing side counts as zero: {"input_tokens": 10} plus null gives 10 input tokens and 0 for
// the other three keys.
Json add_usage(const Json& a, const Json& b) {
  Json u = zero_usage();
  Json na = normalize_usage(a), nb = normalize_usage(b);
  for (const char* k : kUsageKeys) u[k] = na[k].get<std::int64_t>() + nb[k].get<std::int64_t>();
  return u;
}

Json sum_usage(const std::vector<Json>& turns) {
  Json u = zero_usage();
  for (const auto& t : turns) u = add_usage(u, t.contains("usage") ? t["usage"] : Json());
  return u;
}

// Only the beginning of the text is examined: it may not be empty, start with a dash or start with
// white space. Names are not checked against a list of models.
bool is_valid_model_id(const std::string& v) {
  if (v.empty()) return false;
  unsigned char c = static_cast<unsigned char>(v[0]);
  if (c == '-') return false;
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  // Unicode white space at the start (no-break space, the U+2000 block, ideographic space).
  if (starts_with(v, "\xC2\xA0") || starts_with(v, "\xE3\x80\x80") || starts_with(v, "\xC2\x85"))
    return false;
  // In UTF-8, E2 80 80 to E2 80 8A are U+2000 to U+200A; last bytes A8, A9 and AF are the line
  // separator, paragraph separator and narrow no-break space.
  if (v.size() >= 3 && static_cast<unsigned char>(v[0]) == 0xE2 &&
      static_cast<unsigned char>(v[1]) == 0x80 &&
      (static_cast<unsigned char>(v[2]) <= 0x8A || v[2] == '\xA8' || v[2] == '\xA9' ||
       v[2] == '\xAF'))
    return false;
  return true;
}

bool is_valid_model_id(const Json& v) { return v.is_string() && is_valid_model_id(v.get<std::string>()); }

// Accepts lowercase hexadecimal in groups of 8-4-4-4-12, 36 characters with the dashes. Uppercase
// digits are refused, so the same id cannot appear in two spellings as different map keys.
bool is_valid_message_id(const std::string& v) {
  static const int groups[] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (pos >= v.size() || v[pos] != '-') return false;
      ++pos;
    }
    for (int i = 0; i < groups[g]; ++i, ++pos) {
      if (pos >= v.size()) return false;
      char c = v[pos];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
  }
  // Stopping exactly at the end refuses text after a complete id.
  return pos == v.size();
}

bool is_valid_message_id(const Json& v) { return v.is_string() && is_valid_message_id(v.get<std::string>()); }

// For chat the arguments are the whole message. Elsewhere only ai-context and planning carry
// arguments; other commands drop them. For claude, planning with a "b" gives /vq-harness:planning
// "a \"b\"".
std::string engine_command_text(const std::string& engine, const std::string& command,
                                const std::optional<std::string>& args) {
  if (command == "chat") return args.value_or("");
  std::string prefix = engine == "claude" ? "/vq-harness:" : engine == "codex" ? "$vq-harness:" : "/";
  std::string base = prefix + command;
  if (!args || is_blank(*args)) return base;
  if (command == "ai-context") return base + " " + trim(*args);
  if (command == "planning") {
    std::string quoted;
    for (char c : *args) {
      // Backslashes are doubled as well as quotes escaped; otherwise a text ending in a backslash
      // would escape the closing quote.
      if (c == '\\') quoted += "\\\\";
      else if (c == '"') quoted += "\\\"";
      else quoted += c;
    }
    return base + " \"" + quoted + "\"";
  }
  return base;
}

namespace {
bool has_any(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// A status code standing alone ("status: 429 Too Many", "(401)"), not a run of digits in an id.
bool has_code(const std::string& text, const std::string& code) {
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // The search goes on after a rejected hit: in "id 4290, status 429" the first 429 is followed by
  // a digit, and the second one matches.
  for (std::size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + 1)) {
    // A dash counts as part of an id, so the 401 in "a-401-b" is not taken as a status.
    bool before = at > 0 && (alnum(text[at - 1]) || text[at - 1] == '-');
    bool after = at + code.size() < text.size() && (alnum(text[at + code.size()]) || text[at + code.size()] == '-');
    if (!before && !after) return true;
  }
  return false;
}
}  // namespace

// Matches against a lowercase copy, and the first group that matches wins, so the order of the
// tests matters. "429: quota exceeded" is reported as an exhausted account limit because the quota
// words come before the 429 test. An empty result means that no group matched.
std::string failure_lead(const std::string& text) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (has_any(t, {"no conversation found", "no rollout found", "thread/resume failed", "thread not found"}))
    return "A engine não tem mais esta conversa; comece uma conversa nova.";
  if (has_any(t, {"context window", "context_length_exceeded", "prompt is too long", "maximum context length",
                  "input is too long", "context length"}))
    return "A conversa ficou longa demais para o modelo; comece uma conversa nova.";
  if (has_any(t, {"invalid api key", "incorrect api key", "invalid x-api-key", "invalid_api_key", "api key",
                  "unauthorized", "authentication", "not logged in", "/login"}) ||
      has_code(t, "401"))
    return "A engine recusou a chave de API ou não está autenticada; defina a chave em Configurações › Assistentes de IA.";
  if (has_any(t, {"usage limit", "usage_limit", "insufficient_quota", "quota", "credit balance", "hit your limit",
                  "out of credits"}))
    return "O limite de uso da conta foi atingido; tente de novo quando ele for renovado ou revise o plano.";
  if (has_any(t, {"rate limit", "rate_limit", "too many requests"}) || has_code(t, "429"))
    return "O serviço do modelo limitou as requisições; aguarde um pouco e tente de novo.";
  if (has_any(t, {"connection error", "connection refused", "error sending request", "failed to connect",
                  "could not resolve", "econnrefused", "enotfound", "stream disconnected", "unable to connect",
                  "network error", "overloaded", "service unavailable", "timed out"}) ||
      has_code(t, "529") || has_code(t, "503") || has_code(t, "502"))
    return "Não foi possível alcançar o serviço do modelo (sem conexão, fora do ar ou sobrecarregado); tente de novo em instantes.";
  return {};
}

std::string with_failure_lead(const std::string& message) {
  std::string lead = failure_lead(message);
  return lead.empty() ? message : lead + " Detalhe: " + message;
}

BaseEngineSession::BaseEngineSession(SessionOptions opts) : opts_(std::move(opts)) {
  project_ = opts_.project;
  command_ = opts_.command;
  engine_ = opts_.engine;
  started_at_ = now();
  current_model_ = opts_.model;
  // A new session starts busy in turn 1, as its opening turn is already under way. A resumed one
  // starts idle at 0, and its first delivery becomes turn 1.
  bool fresh = opts_.resume_session_id.empty();
  busy_ = fresh;
  turn_counter_ = fresh ? 1 : 0;
  ctx_ = Context{project_, command_, "", "", started_at_, turn_counter_};
}

BaseEngineSession::~BaseEngineSession() = default;

// These states cannot be left again: emit_message ignores further changes, and undelivered_count
// skips such messages.
bool BaseEngineSession::is_final(const std::string& s) {
  return s == "delivered" || s == "removed" || s == "returned";
}

void BaseEngineSession::emit(Json event) {
  if (!opts_.emit) return;
  auto it = event.is_object() ? event.find("message") : event.end();
  // Only the message field of error events is redacted here; emit_status redacts its own text
  // before calling.
  if (it != event.end() && it->is_string() && event.value("type", "") == "error") {
    // An error text may quote what the engine printed, keys included.
    *it = redact_secrets(it->get<std::string>(), secrets());
  }
  opts_.emit(std::move(event));
}

std::vector<std::string> BaseEngineSession::secrets() const {
  return env_secrets(Json(opts_.engine_env));
}

Env BaseEngineSession::base_env() const {
  return opts_.base_env ? *opts_.base_env : current_environment();
}

bool BaseEngineSession::process_alive() {
  Child* c = current_process();
  return c && c->running();
}

std::size_t BaseEngineSession::undelivered_count() const {
  std::size_t n = 0;
  for (const auto& [id, m] : messages_)
    if (!is_final(m.state)) ++n;
  return n;
}

// Returns nullopt when the message is taken, otherwise the refusal. Ids stay in messages_ for the
// whole session, so the id of a removed or returned message cannot be used again.
Outcome BaseEngineSession::send(const Json& text, const Json& message_id) {
  if (!is_active() || !accepts_input() || closing_) return refusal::kNoSession;
  if (!is_valid_message_id(message_id) || messages_.count(message_id.get<std::string>()))
    return refusal::kMessageIdInvalid;
  if (!text.is_string() || is_blank(text.get<std::string>())) return refusal::kEmpty;
  std::string id = message_id.get<std::string>();
  std::string body = text.get<std::string>();
  // A waiting queue forces the new message to wait too, even if delivery is possible now, so that
  // it cannot overtake older ones.
  if (queue_.empty() && can_deliver_now()) {
    // The message is registered before delivery because emit_message ignores ids it does not find.
    messages_[id] = Message{body, "accepted"};
    message_order_.push_back(id);
    deliver_now(id, body);
  } else {
    messages_[id] = Message{body, "accepted"};
    message_order_.push_back(id);
    queue_.push_back(id);
    emit_message(id, "queued", body);
  }
  return std::nullopt;
}

void BaseEngineSession::set_ctx_turn(int turn) { ctx_.turn = turn; }

// Opens a new turn only when the session is idle. Text delivered while busy joins the current turn
// and leaves the counter alone.
void BaseEngineSession::deliver_now(const std::string& id, const std::string& text) {
  if (!busy_) {
    ++turn_counter_;
    set_ctx_turn(turn_counter_);
    busy_ = true;
  }
  send_turn(text, id);
}

void BaseEngineSession::drain_queue() {
  // The conditions are tested again for each message, since delivering one can change whether the
  // next may go.
  while (!queue_.empty() && !closing_ && is_active() && accepts_input() && can_deliver_now()) {
    std::string id = queue_.front();
    // The id leaves the queue before delivery, so a nested call to drain_queue cannot send it
    // twice.
    queue_.erase(queue_.begin());
    auto it = messages_.find(id);
    if (it == messages_.end()) continue;
    it->second.state = "accepted";
    deliver_now(id, it->second.text);
  }
}

// Refuses removed and returned messages as unknown, and those already handed over as delivered. An
// edit changes the text stored in messages_, so the message keeps its place in the queue.
Outcome BaseEngineSession::edit_queued(const Json& message_id, const Json& text) {
  std::string id = message_id.is_string() ? message_id.get<std::string>() : std::string();
  auto it = messages_.find(id);
  if (it == messages_.end() || it->second.state == "removed" || it->second.state == "returned")
    return refusal::kUnknownMessage;
  if (it->second.state != "queued") return refusal::kAlreadyDelivered;
  if (!text.is_string() || is_blank(text.get<std::string>())) return refusal::kEmpty;
  emit_message(id, "queued", text.get<std::string>());
  return std::nullopt;
}

Outcome BaseEngineSession::remove_queued(const Json& message_id) {
  std::string id = message_id.is_string() ? message_id.get<std::string>() : std::string();
  auto it = messages_.find(id);
  if (it == messages_.end() || it->second.state == "removed" || it->second.state == "returned")
    return refusal::kUnknownMessage;
  if (it->second.state != "queued") return refusal::kAlreadyDelivered;
  // Only the queue entry goes; the record stays in messages_ with state "removed".
  queue_.erase(std::remove(queue_.begin(), queue_.end(), id), queue_.end());
  emit_message(id, "removed");
  return std::nullopt;
}

// Updates the stored message and announces it, unless the id is unknown or the message has reached
// a final state. The event carries the text for "queued" and "returned" only.
void BaseEngineSession::emit_message(const std::string& id, const std::string& state,
                                     const std::optional<std::string>& text) {
  auto it = messages_.find(id);
  if (it == messages_.end() || is_final(it->second.state)) return;
  it->second.state = state;
  if (text) it->second.text = *text;
  Json ev = {{"type", "session.message"}, {"project", project_}, {"messageId", id}, {"state", state}};
  if (state == "queued" || state == "returned") ev["text"] = it->second.text;
  emit(ev);
}

std::vector<std::string> BaseEngineSession::pending_sent() const {
  std::vector<std::string> out;
  for (const auto& id : message_order_) {
    auto it = messages_.find(id);
    if (it != messages_.end() && it->second.state == "sent") out.push_back(id);
  }
  return out;
}

// Returns messages already handed over before those still queued, each group in the order sent.
// Both lists are built before anything is emitted, because emit_message changes the states they
// are sorted by.
void BaseEngineSession::return_undelivered() {
  queue_.clear();
  std::vector<std::string> first, last;
  for (const auto& id : message_order_) {
    auto it = messages_.find(id);
    if (it == messages_.end() || is_final(it->second.state)) continue;
    (it->second.state == "queued" ? last : first).push_back(id);
  }
  for (const auto& id : first) emit_message(id, "returned");
  for (const auto& id : last) emit_message(id, "returned");
}

// The first failing check decides the refusal, so an open permission or question is reported
// before a busy turn. A null model reaches apply_model as nullopt.
Outcome BaseEngineSession::set_model(const Json& model) {
  if (!opts_.model_selection) return refusal::kModelUnavailable;
  if (!is_active() || !accepts_input()) return refusal::kNoSession;
  if (auto p = pending_request_id()) return std::string(refusal::kPendingPrefix) + *p;
  if (busy_) return refusal::kBusy;
  if (!model.is_null() && !is_valid_model_id(model)) return refusal::kModelInvalid;
  std::optional<std::string> m;
  if (!model.is_null()) m = model.get<std::string>();
  return apply_model(m);
}

Outcome BaseEngineSession::apply_model(const std::optional<std::string>&) {
  return refusal::kModelUnavailable;
}

bool BaseEngineSession::answer(const std::string&, const Json&) { return false; }
bool BaseEngineSession::respond_permission(const std::string&, const std::string&) { return false; }

void BaseEngineSession::accept_model(const std::optional<std::string>& model,
                                     const std::optional<std::string>& reported) {
  // The requested model is remembered, while the event prefers the name reported by the engine.
  // With neither, current_model_ is empty and the event shows an empty string.
  current_model_ = model;
  std::string sid = !ctx_.session_id.empty() ? ctx_.session_id : opts_.resume_session_id;
  std::string shown = reported ? *reported : model ? *model : std::string();
  emit(Json{{"type", "session.model"}, {"project", project_}, {"session_id", sid}, {"model", shown}});
}

// Reverses the turn opened by deliver_now, so the next delivery uses the same number again. It
// does nothing when idle.
void BaseEngineSession::undo_turn() {
  if (!busy_) return;
  --turn_counter_;
  set_ctx_turn(turn_counter_);
  busy_ = false;
}

void BaseEngineSession::emit_translated(Json event) {
  if (event.value("type", "") == "session.started") {
    // Only one session.started goes out. A repeated one still updates the session id and model in
    // ctx_, from which the final result is built.
    if (start_announced_) {
      std::string sid = event.value("session_id", "");
      std::string model = event.contains("model") && event["model"].is_string()
                              ? event["model"].get<std::string>()
                              : std::string();
      if (!sid.empty()) ctx_.session_id = sid;
      if (!model.empty()) ctx_.model = model;
      return;
    }
    start_announced_ = true;
    event["engine"] = engine_;
    event["permissionMode"] = permission_mode();
  }
  emit(std::move(event));
}

// Announces a resumed conversation without waiting for the engine. Setting start_announced_ makes
// a later start from the engine update ctx_ instead of being announced again.
void BaseEngineSession::announce_resumed() {
  if (opts_.resume_session_id.empty() || !is_active() || start_announced_) return;
  start_announced_ = true;
  ctx_.session_id = opts_.resume_session_id;
  ctx_.model = !ctx_.model.empty() ? ctx_.model : opts_.model.value_or("");
  emit(Json{{"type", "session.started"},
            {"project", project_},
            {"command", "chat"},
            {"session_id", opts_.resume_session_id},
            {"model", opts_.model.value_or("")},
            {"startedAt", started_at_},
            {"engine", engine_},
            {"permissionMode", permission_mode()}});
}

void BaseEngineSession::record_turn(const Json& turn) {
  busy_ = false;
  // The turn is stored in its corrected form, so finalize does not see the user's stop as a failed
  // last turn.
  if (stopped_turn_ && turn.value("is_error", false)) {
    // The engine reports the turn it was made to stop as failed: it was stopped.
    Json stopped = turn;
    stopped["is_error"] = false;
    stopped["cancelled"] = true;
    turns_.push_back(stopped);
    emit(stopped);
    return;
  }
  turns_.push_back(turn);
  emit(turn);
}

// Recording comes first because it clears busy_; otherwise deliver_now would add the next queued
// message to the finished turn. on_turn runs after the queue is drained, when a new turn may
// already be open.
void BaseEngineSession::close_turn(Json turn) {
  record_turn(turn);
  drain_queue();
  if (opts_.on_turn) opts_.on_turn(turn);
}

// closing_ makes send refuse and stops drain_queue. An idle session with nothing undelivered is
// closed quietly; otherwise it is cancelled.
void BaseEngineSession::end() {
  if (!is_active()) return;
  closing_ = true;
  if (idle() && undelivered_count() == 0) {
    end_requested_ = true;
    close_idle();
  } else {
    cancel();
  }
}

// Escalates from SIGINT to SIGTERM after grace_ms, then to SIGKILL after kSessionTermGraceMs. Each
// step looks up the process again and stops if it is no longer running. The flags are set even
// without a process, so a later finalize still treats the end as a cancel.
void BaseEngineSession::cancel(std::int64_t grace_ms) {
  if (is_active()) {
    closing_ = true;
    cancel_requested_ = true;
    // Once set, this stays set: a second cancel after the turn has ended must not erase that one
    // was stopped.
    stopped_turn_ = stopped_turn_ || busy_ || pending_request_id().has_value();
  }
  Child* c = current_process();
  if (!c || !c->running()) return;
  // Set before the signal goes out, so finalize does not report the resulting death as an engine
  // failure.
  signal_sent_ = true;
  on_cancel();
  c->signal(SIGINT);
  // The timers hold a weak reference, so a pending escalation does not keep the session alive.
  std::weak_ptr<BaseEngineSession> weak = weak_from_this();
  cancel_timer_ = opts_.host.clock->after(grace_ms, [weak] {
    auto self = weak.lock();
    if (!self) return;
    Child* ch = self->current_process();
    if (!ch || !ch->running()) return;
    ch->signal(SIGTERM);
    // An engine that ignores SIGTERM too is killed with all of its group, as a run's
    // script is: no session outlives its cancel.
    self->cancel_timer_ = self->opts_.host.clock->after(kSessionTermGraceMs, [weak] {
      auto self = weak.lock();
      if (!self) return;
      Child* ch = self->current_process();
      if (ch && ch->running()) ch->signal_tree(SIGKILL);
    });
  });
}

void BaseEngineSession::child_closed() {
  // cancel_timer_ holds whichever escalation step is pending; stopping it prevents a signal after
  // the process has ended.
  if (cancel_timer_) {
    cancel_timer_->stop();
    cancel_timer_.reset();
  }
}

std::shared_ptr<Child> BaseEngineSession::spawn_engine(const std::vector<std::string>& args,
                                                       ChildSpec spec, ChildEvents events,
                                                       std::string* error) {
  spec.file = opts_.engine_path;
  spec.args = args;
  auto child = opts_.host.spawner->spawn(spec, std::move(events), error);
  // The sessions word their own message around the system's reason.
  if (!child && error) *error = spawn_failure_reason(spec.file, *error);
  return child;
}

void BaseEngineSession::release_resources() {}

void BaseEngineSession::finalize(std::optional<int> exit_code, const std::string& signal) {
  if (final_result_) return;
  release_resources();
  // busy_ is read before the flush, so a turn that closes during the flush still counts as one the
  // exit interrupted.
  bool was_running = busy_;
  flush_before_result();
  bool last_error = !turns_.empty() && turns_.back().value("is_error", false);
  // After a cancel the result is an error only if the last recorded turn failed and no turn was
  // stopped.
  if (cancel_requested_) {
    // However the engine went after the user's cancel (a non-zero exit, a signal), that
    // is the cancel, not a failure of the engine.
    emit_result(last_error && !stopped_turn_, exit_code);
    return;
  }
  bool exit_failure = exit_code && exit_is_failure(*exit_code);
  // A signal is a failure only without an exit code and when this session did not send one itself.
  bool signal_failure = !exit_failure && !exit_code && !signal.empty() && !signal_sent_;
  if (exit_failure) {
    std::string message = engine_ + " terminou com exit " + std::to_string(*exit_code);
    std::string reason = failure_reason();
    if (!reason.empty()) message += ": " + reason;
    emit_engine_failure(message);
  } else if (signal_failure)
    emit(Json{{"type", "error"}, {"context", "session"}, {"project", project_},
              {"message", engine_ + " terminou por sinal " + signal}});
  // An engine that exits with 0 in the middle of a turn still gives an error result, because
  // was_running is true.
  emit_result(was_running || last_error || exit_failure || signal_failure, exit_code);
}

// Ends the session with an error and its result. emit_result sets final_result_, so a later
// finalize or second fail returns at once.
void BaseEngineSession::fail(const std::string& message, std::optional<int> exit_code) {
  if (final_result_) return;
  emit(Json{{"type", "error"}, {"context", "session"}, {"project", project_}, {"message", message}});
  emit_result(true, exit_code);
}

void BaseEngineSession::emit_turn_error(const std::string& reason) {
  // The turn the user stopped ends without an error, whatever the engine says about it.
  if (stopped_turn_) return;
  std::string message = engine_ + " terminou o turno com erro";
  if (!reason.empty()) message += ": " + reason;
  emit_engine_failure(message);
}

void BaseEngineSession::emit_engine_failure(const std::string& message) {
  emit(Json{{"type", "error"}, {"context", "session"}, {"project", project_}, {"message", with_failure_lead(message)}});
}

void BaseEngineSession::emit_status(const std::string& text) {
  emit(Json{{"type", "session.status"}, {"project", project_}, {"text", redact_secrets(text, secrets())}});
}

void BaseEngineSession::emit_result(bool is_error, std::optional<int> exit_code) {
  // Messages are returned first, so their events come before session.result.
  return_undelivered();
  // Usage is summed over the turns, but the cost comes from the last one: 0 without turns, null if
  // that turn has no cost_usd.
  Json cost = turns_.empty() ? Json(0) : turns_.back().value("cost_usd", Json());
  Json result = {{"type", "session.result"},
                 {"project", project_},
                 {"session_id", ctx_.session_id},
                 {"model", ctx_.model},
                 {"is_error", is_error},
                 {"usage", sum_usage(turns_)},
                 {"cost_usd", cost},
                 {"startedAt", started_at_},
                 {"endedAt", now()}};
  if (stopped_turn_) result["cancelled"] = true;
  // Stored before it is emitted, so a listener that leads back to finalize or fail cannot produce
  // a second result.
  final_result_ = result;
  emit(result);
  complete(result, exit_code);
}

void BaseEngineSession::complete(const Json& result, std::optional<int> exit_code) {
  if (finished_) return;
  finished_ = true;
  release_resources();
  child_closed();
  done_result_ = result;
  done_exit_ = exit_code;
  // The callbacks are moved out before they run, so the loop does not depend on a member they
  // could touch.
  auto fns = std::move(done_fns_);
  done_fns_.clear();
  // A callback may drop the last outside reference; this one keeps the session alive until the
  // loop ends.
  auto keep = shared_from_this();
  for (auto& fn : fns) fn(done_result_, done_exit_);
}

// A callback registered after the end runs immediately with the stored result, so registering late
// loses nothing.
void BaseEngineSession::on_done(std::function<void(const Json&, std::optional<int>)> fn) {
  if (finished_) {
    fn(done_result_, done_exit_);
    return;
  }
  done_fns_.push_back(std::move(fn));
}

void BaseEngineSession::force_kill() {
  Child* c = current_process();
  if (c && c->running()) {
    // Marks the signal as the session's own, as cancel does, so finalize does not report it as an
    // engine failure.
    signal_sent_ = true;
    c->signal(SIGKILL);
  }
}

}  // namespace nv::core

namespace nv::core {
// Returns an object that has a string "type", or nullopt with the reason in error, which must not
// be null. The secrets callback is called only when parsing fails, so valid lines do not pay for
// it.
std::optional<Json> parse_message_line(const std::string& line, std::string* error,
                                       const std::function<std::vector<std::string>()>& secrets) {
  std::string perr;
  auto v = json_parse(line, &perr);
  if (!v) {
    // The parser's text quotes what it last read of the line, which may stop inside a
    // key: the text is taken from the line with its keys already replaced.
    std::vector<std::string> keys = secrets ? secrets() : std::vector<std::string>();
    // This second parse serves only for its error text; the value is discarded.
    if (!keys.empty()) json_parse(redact_secrets(line, keys), &perr);
    *error = "JSON inválido: " + perr;
    return std::nullopt;
  }
  if (!v->is_object()) {
    *error = "mensagem não é um objeto JSON";
    return std::nullopt;
  }
  if (!v->contains("type") || !(*v)["type"].is_string()) {
    *error = "mensagem sem campo `type`";
    return std::nullopt;
  }
  return v;
}
}  // namespace nv::core
