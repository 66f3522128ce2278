/*
 * Runs one child process per turn and folds its output and exit into the state of the session.
 * Output bytes are framed into lines and translated into events; a translated end of turn is held
 * in pending_turn_ instead of being sent at once. When the process ends, its exit code and that
 * held turn decide whether the session goes on or is finalized. The callbacks of a child share one
 * record, and proc_ names the current record, so late output of a replaced child is dropped.
 */
#include "core/sessions/session_turns.h"

#include <signal.h>

#include "base/text.h"

namespace nv::core {

// State of a single child, made anew for each spawn so that no flag or half-read line carries over
// into the next turn.
struct TurnProcessSession::PerProcess {
  explicit PerProcess(const Env& engine_env) : tail(engine_env) {}
  LineFramer framer;
  StderrTail tail;
  bool saw_line = false;
  // Both the exit and the close callback can report the end; the first one to do so sets this, and
  // process_ended runs once.
  bool ended = false;
  bool turn_seen = false;
  std::string message_id;  // delivered once the engine prints its first line
};

namespace {
// What a failed turn process said on standard error, without its notices and stack dumps.
std::string stderr_reason(const std::string& tail) {
  // The lines "boom", "" and "Stack backtrace:" give "boom": blank lines vanish, and nothing after
  // the backtrace heading is kept.
  std::string out;
  for (const auto& line : split(tail, '\n')) {
    std::string t = trim(line);
    if (t == "Stack backtrace:") break;
    if (t.empty() || t == "Reading additional input from stdin...") continue;
    out += (out.empty() ? "" : "\n") + t;
  }
  return out;
}
}  // namespace

TurnProcessSession::~TurnProcessSession() {
  // Only asks the child to stop and does not wait for it. The callbacks can no longer lock their
  // weak pointer by now, so its exit is not handled.
  if (child_ && child_->running()) child_->signal(SIGTERM);
}

void TurnProcessSession::begin() {
  // A resumed session starts no process until its first message. A new one runs the engine command
  // as its first turn, with no message id, so no delivery is reported for it.
  if (opts_.resume_session_id.empty())
    spawn_turn(turn_argv(engine_command_text(engine_, command_, opts_.args), ""));
}

void TurnProcessSession::send_turn(const std::string& text, const std::string& message_id) {
  // The prompt is on the command line, so there is no echo; the engine has taken the
  // message once it prints anything. A process that fails before that (a thread that
  // cannot be resumed) gives the message back.
  spawn_turn(turn_argv(text, !ctx_.session_id.empty() ? ctx_.session_id : opts_.resume_session_id), message_id);
}

void TurnProcessSession::spawn_turn(const std::vector<std::string>& argv, const std::string& message_id) {
  ChildSpec spec;
  spec.cwd = project_;
  spec.env = child_env(base_env(), opts_.path_env, opts_.engine_env);
  // Applied after child_env, so a value from turn_env wins over one of the same name.
  for (const auto& [k, v] : turn_env()) spec.env[k] = v;
  spec.pipe_stdin = false;
  spec.pipe_stderr = true;
  auto proc = std::make_shared<PerProcess>(opts_.engine_env);
  proc->message_id = message_id;
  // The callbacks hold the session weakly: they must not keep it alive, and they do nothing once
  // it is gone.
  std::weak_ptr<BaseEngineSession> weak = weak_from_this();
  auto self_of = [weak]() { return std::static_pointer_cast<TurnProcessSession>(weak.lock()); };
  auto end_turn = [self_of, proc](std::optional<int> code, const std::string& sig, Child* which) {
    auto s = self_of();
    if (!s || proc->ended) return;
    if (s->proc_ != proc) return;  // a process that is no longer the session's
    proc->ended = true;
    (void)which;
    s->process_ended(TurnEnd{code, sig, proc->saw_line, proc->tail.text(), proc->message_id});
  };
  ChildEvents ev;
  ev.on_stdout = [self_of, proc](std::string_view bytes) {
    auto s = self_of();
    if (!s || s->proc_ != proc) return;
    for (auto& line : proc->framer.push(bytes)) {
      if (is_blank(line)) continue;
      // Comes before handle_line, so "delivered" is emitted ahead of the events of that first
      // line.
      s->stream_line_seen(*proc);
      s->handle_line(line);
    }
  };
  ev.on_stderr = [proc](std::string_view bytes) { proc->tail.push(bytes); };
  ev.on_exit = [self_of, end_turn](const ExitInfo& info) {
    auto s = self_of();
    // After a signal the exit alone ends the turn. Otherwise the end waits for on_close, so that
    // output still in the pipes is read before the outcome is judged.
    if (s && s->signal_sent_) end_turn(info.code, info.signal.value_or(""), nullptr);
  };
  ev.on_close = [self_of, proc, end_turn](const ExitInfo& info) {
    auto s = self_of();
    if (!s) return;
    if (s->proc_ == proc && !proc->ended) {
      // A last line printed without a newline is still in the framer here; skipping it could lose
      // the end of the turn.
      std::string rest = proc->framer.take_rest();
      if (!is_blank(rest)) {
        s->stream_line_seen(*proc);
        s->handle_line(trim(rest));
      }
    }
    if (s->proc_ == proc) s->child_closed();
    end_turn(info.code, info.signal.value_or(""), nullptr);
  };
  std::string err;
  auto child = spawn_engine(argv, spec, std::move(ev), &err);
  if (!child) {
    fail("falha ao iniciar " + engine_ + ": " + err, std::nullopt);
    return;
  }
  child_ = child;
  pending_turn_.reset();
  // The callbacks compare proc_ with their own record, so output is accepted only from this point
  // on. A failed spawn returns earlier and leaves the previous record in place.
  proc_ = proc;
}

void TurnProcessSession::stream_line_seen(PerProcess& proc) {
  proc.saw_line = true;
  if (proc.message_id.empty()) return;
  // The id is taken out before emitting, so it is reported once and process_ended later sees no
  // undelivered message.
  std::string id = std::move(proc.message_id);
  proc.message_id.clear();
  if (!finalized()) emit_message(id, "delivered");
}

void TurnProcessSession::handle_line(const std::string& line) {
  if (finalized()) return;
  std::string err;
  auto parsed = parse_message_line(line, &err, [this] { return secrets(); });
  if (!parsed) {
    emit(Json{{"type", "error"}, {"context", "session"}, {"project", project_},
              {"message", stream_name() + " inválido: " + err}});
    return;
  }
  for (auto& out : translate_event(*parsed)) {
    std::string t = out["type"].get<std::string>();
    if (t == "session.turn") {
      // A turn end counts only while a turn is running and only once per process; a second one is
      // reported as an error and does not replace the held turn.
      if (!busy_ || (proc_ && proc_->turn_seen)) {
        emit(Json{{"type", "error"}, {"context", "session"}, {"project", project_},
                  {"message", "fim de turno inesperado: nenhum turno em andamento"}});
        continue;
      }
      if (proc_) proc_->turn_seen = true;
      pending_turn_ = out;
      continue;
    }
    if (t == "session.status") {
      emit_status(out.value("text", ""));
      continue;
    }
    if (t == "session.started") {
      std::string sid = out.value("session_id", "");
      // Later turns pass this id to turn_argv in preference to the id the session was resumed
      // with.
      ctx_.session_id = sid;
      ctx_.model = out.contains("model") && out["model"].is_string() ? out["model"].get<std::string>() : "";
    }
    emit_translated(out);
  }
}

// Tests the outcomes in a fixed order: a turn that closes normally, a clean exit without a turn, a
// failure the subclass takes over through on_turn_failed, and finally a failure that ends the
// session.
void TurnProcessSession::process_ended(const TurnEnd& info) {
  if (finalized()) return;
  bool failed_turn = pending_turn_ && pending_turn_->value("is_error", false);
  // With a held turn, exit code 0 closes it. Code 1 closes it only if the turn has is_error set
  // and the engine keeps its session after failed turns. A process without an exit code does not
  // close it.
  bool closes = info.code && (*info.code == 0 || (failed_turn && keeps_session_after_failed_turn()));
  if (closes && pending_turn_ && !signal_sent_) {
    // A failed turn the session keeps is no failure of the session's process.
    last_exit_code_ = 0;
    // The turn is copied out and the process state cleared before close_turn, so that nothing
    // started from there is wiped afterwards.
    Json turn = *pending_turn_;
    pending_turn_.reset();
    child_.reset();
    last_error_record_.clear();
    turn["endedAt"] = now();
    close_turn(std::move(turn));
    return;
  }
  if (info.code && *info.code == 0 && !signal_sent_ && !pending_turn_ && busy_) {
    // The engine ended its process as if all went well but never closed the turn: say so,
    // with whatever it said about it.
    std::string reason = stderr_reason(info.stderr_text);
    if (reason.empty()) reason = last_error_record_;
    emit_engine_failure(engine_ + " terminou sem concluir o turno" + (reason.empty() ? "" : ": " + reason));
    last_exit_code_ = info.code;
    finalize(info.code, info.signal);
    return;
  }
  if (on_turn_failed(info)) {
    child_.reset();
    if (!info.undelivered_message.empty()) emit_message(info.undelivered_message, "returned");
    drain_queue();
    return;
  }
  last_exit_code_ = info.code;
  failure_reason_ = stderr_reason(info.stderr_text);
  // Has to be settled before finalize, since failure_reason() returns this field. Standard error
  // is preferred over the engine's last error record.
  if (failure_reason_.empty()) failure_reason_ = last_error_record_;
  finalize(info.code, info.signal);
}

void TurnProcessSession::close_idle() { finalize(last_exit_code_, ""); }

void TurnProcessSession::cancel(std::int64_t grace_ms) {
  if (!is_active()) return;
  closing_ = true;
  // Between turns there is no process to stop, so the session closes at once and the grace period
  // is not used.
  if (!child_ || !child_->running()) {
    end_requested_ = true;
    close_idle();
    return;
  }
  BaseEngineSession::cancel(grace_ms);
}

void TurnProcessSession::hold_stopped_turn() {
  // A turn the user stopped ends with its process, before the engine printed its turn: it
  // is still a turn of the session, stopped, with what it used.
  if (pending_turn_ || !busy_ || !stopped_turn_) return;
  // The session id falls back to the resumed one if the process stopped before naming its session.
  // The null cost means unknown rather than free.
  pending_turn_ = Json{{"type", "session.turn"},
                       {"project", project_},
                       {"session_id", !ctx_.session_id.empty() ? ctx_.session_id : opts_.resume_session_id},
                       {"turn", ctx_.turn},
                       {"is_error", true},
                       {"usage", zero_usage()},
                       {"cost_usd", nullptr},
                       {"endedAt", now()}};
}

void TurnProcessSession::flush_before_result() {
  hold_stopped_turn();
  if (pending_turn_) {
    Json turn = *pending_turn_;
    pending_turn_.reset();
    turn["endedAt"] = now();
    record_turn(turn);
  }
}

}  // namespace nv::core
