/*
 * Starts engine sessions on request, routes the user's later requests to them by session id, and
 * reports outcomes as events through the emit callback. A request is checked, entered in
 * `starting_`, passed through the engine's preflight if it has one, and then turned into a session
 * in `sessions_`, where it stays until its done callback. An orchestrator's `before` runs ahead of
 * the engine, and its `after` runs at each turn and once more at the end to produce the command's
 * events. Preflights and sessions answer through callbacks, at once or later, so entries are
 * matched by token or pointer before removal. Shutdown completes when both maps are empty.
 */
#include "core/sessions/session_manager.h"

#include <signal.h>

#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "core/sessions/claude_session.h"
#include "core/sessions/codex_session.h"
#include "core/sessions/plugin_install.h"
#include "core/sessions/cursor_session.h"
#include "core/project/checks.h"

namespace nv::core {

// The name shown to the user in a blocked start's reason. Free conversation has no slash form; an
// unlisted command just gets the slash, so "review" becomes "/review".
std::string command_label(const std::string& command) {
  if (command == "init") return "/init";
  if (command == "planning") return "/planning";
  if (command == "ai-context") return "/ai-context";
  if (command == "chat") return "Conversa livre";
  return "/" + command;
}

// Runs the engine with --version and calls `done` with nothing to let the start go on, or with a
// session.blocked event to stop it. A check that could not be completed and a version that is too
// low get different codes, so the user is not told to update when the check itself failed.
void claude_preflight(const PreflightRequest& req, std::function<void(std::optional<Json>)> done) {
  ExecOptions opts;
  opts.env = req.env;
  if (!req.project.empty()) opts.cwd = req.project;
  opts.timeout_ms = static_cast<std::uint64_t>(req.timeout_ms > 0 ? req.timeout_ms : 0);
  opts.stop_at_cap = false;
  opts.stop = req.stop;
  // Copied because the callback may run after `req` is gone: the caller's request is a local that
  // dies when start returns.
  std::string project = req.project;
  // Read before `opts` is moved into the call, since the callback needs the value afterwards.
  std::uint64_t timeout = opts.timeout_ms;
  run_command(*req.host.spawner, *req.host.clock, req.engine_path, {"--version"}, std::move(opts),
              [project, done, timeout](ExecResult r) {
    if (auto failure = version_check_failure(r, timeout)) {
      // Nothing was learnt about the version: say what stopped the check, not that it is old.
      done(Json{{"type", "session.blocked"},
                {"project", project},
                {"code", "version_check_failed"},
                {"reason", "Não foi possível verificar a versão do claude (" + *failure + "). Tente de novo."},
                {"minimumVersion", kClaudeMinimumVersion}});
      return;
    }
    // The version is the first line of standard output, or of standard error when the former is
    // blank. Output "1.2.3\nmore" gives "1.2.3"; no output at all leaves the line empty.
    std::string line;
    if (!r.error && !r.timed_out) {
      std::string src = trim(r.out);
      if (src.empty()) src = trim(r.err);
      line = trim(split(src, '\n').empty() ? std::string() : split(src, '\n')[0]);
    }
    // Text, exit code 0 and a high enough version are needed together. Failing one of them blocks
    // the start, and foundVersion is added below if a line was printed.
    bool ok = !line.empty() && r.code && *r.code == 0 && is_version_ok(line, kClaudeMinimumVersion);
    if (ok) return done(std::nullopt);
    std::optional<std::string> version;
    if (!line.empty()) version = line;
    Json block = {{"type", "session.blocked"},
                  {"project", project},
                  {"code", "version_below_minimum"},
                  {"reason", claude_version_blocked_reason(version)},
                  {"minimumVersion", kClaudeMinimumVersion}};
    if (version) block["foundVersion"] = *version;
    done(block);
  });
}

namespace {
// Built on first use, so a registration made during static initialization finds the map ready.
// Registering an engine under an existing name replaces its adapter.
std::map<std::string, EngineAdapter>& adapter_registry() {
  static std::map<std::string, EngineAdapter> r = [] {
    std::map<std::string, EngineAdapter> m;
    // Only codex installs the harness plug-in; the others leave `install_plugin` empty.
    m["claude"] = EngineAdapter{.permission_mode = "prompt",
                                .preflight = claude_preflight,
                                .selects_model = true,
                                .start = [](SessionOptions o) -> std::shared_ptr<BaseEngineSession> {
                                  return ClaudeSession::start(std::move(o));
                                }};
    m["codex"] = EngineAdapter{.permission_mode = "full-access",
                               .preflight = [](const PreflightRequest& r, std::function<void(std::optional<Json>)> done) {
                                 // This check answers before it returns, so the start continues,
                                 // or ends, inside the preflight call itself.
                                 done(codex_plugin_block(r.project, r.command, r.harness_root, r.env));
                               },
                               .selects_model = true,
                               .start = [](SessionOptions o) -> std::shared_ptr<BaseEngineSession> {
                                 return CodexSession::start(std::move(o));
                               },
                               .install_plugin = install_plugin};
    // With no preflight, start goes straight on to continue_start.
    m["cursor"] = EngineAdapter{.permission_mode = "workspace-sandbox",
                                .preflight = nullptr,
                                .selects_model = true,
                                .start = [](SessionOptions o) -> std::shared_ptr<BaseEngineSession> {
                                  return CursorSession::start(std::move(o));
                                }};
    return m;
  }();
  return r;
}

// Lets two spellings of one directory compare equal. A path that cannot be resolved is compared as
// written.
std::string same_or_canonical(const std::string& p) {
  auto c = canonical_path(p);
  return c ? c->string() : p;
}

// A missing key and a value that is not text both read as "", so callers test for emptiness alone.
std::string req_text(const Json& r, const char* key) {
  return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
}
}  // namespace

std::map<std::string, EngineAdapter> default_engine_adapters() { return adapter_registry(); }
void register_engine_adapter(const std::string& engine, EngineAdapter adapter) {
  adapter_registry()[engine] = std::move(adapter);
}

// What one start carries across its callbacks, from the accepted request to the session's end. The
// session's done callback owns it, so the session is held weakly here: a strong pointer would make
// a cycle and neither would be freed. `state` is what the orchestrator's `before` returned, handed
// back to each `after`, and `last_artifacts` is the serialized form of the artifact events last
// sent.
struct SessionManager::StartCtx {
  Json request;
  std::string id, project, engine, command;
  std::string started_at;
  bool resumed = false;
  int token = 0;
  EngineAdapter adapter;
  std::shared_ptr<Orchestrator> orchestrator;
  Json state;
  std::string last_artifacts;
  std::shared_ptr<LiveRefresher> refresher;
  EventSink emit;
  std::weak_ptr<BaseEngineSession> session;
};

// The adapters are copied here, so an engine registered later does not reach a manager that
// already exists.
SessionManager::SessionManager(Options opts) : opts_(std::move(opts)) {
  adapters_ = opts_.adapters ? *opts_.adapters : default_engine_adapters();
  if (!opts_.orchestrator) opts_.orchestrator = command_orchestrator;
}

SessionManager::~SessionManager() { *alive_ = false; }

// The sink copies the emit function and the id and does not touch the manager, so it can outlive
// it. Erasing the key before setting it makes sessionId the last member when the Json type keeps
// insertion order.
EventSink SessionManager::stamped(const std::string& session_id) const {
  EmitFn emit = opts_.emit;
  return [emit, session_id](Json ev) {
    ev.erase("sessionId");
    ev["sessionId"] = session_id;
    emit(ev);
  };
}

// Start passes `with_id` as false for a blank id or one already in use, so that the error is not
// attributed to the session that holds the id. The requests for a live session pass true.
void SessionManager::refuse(const Json& request, const std::string& context, const std::string& message,
                            bool with_id) const {
  Json ev = {{"type", "error"}, {"context", context}};
  if (request.contains("project")) ev["project"] = request["project"];
  if (with_id && request.contains("sessionId")) ev["sessionId"] = request["sessionId"];
  ev["message"] = message;
  opts_.emit(ev);
}

// Counts starts as well as sessions: a preflight can take time, and a second start arriving
// meanwhile must already see the first. A session with its final result no longer counts, even if
// its process has not closed yet.
std::vector<RunningCommand> SessionManager::running_in(const std::string& project) const {
  std::vector<RunningCommand> out;
  std::string key = same_or_canonical(project);
  for (const auto& [id, s] : starting_)
    if (same_or_canonical(s.project) == key) out.push_back({s.command, s.resumed});
  for (const auto& [id, e] : sessions_)
    if (same_or_canonical(e.project) == key && !e.session->finalized()) out.push_back({e.command, e.resumed});
  return out;
}

// Does not see a session that is still starting, so send, end and the like are refused until the
// engine has been launched.
std::shared_ptr<BaseEngineSession> SessionManager::get(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.session;
}

// Stricter than running_in: a session that has its final result but is not done yet no longer
// blocks the directory, though its id stays taken until the done callback removes the entry.
bool SessionManager::is_active(const std::string& id) const { return starting_.count(id) || sessions_.count(id); }

// The checks run before anything is registered, so a refusal here has nothing to undo. From the
// entry in `starting_` onwards, each way out must go through finish_start, or the id stays taken
// and a shutdown waits for it without end.
void SessionManager::start(const Json& request) {
  std::string id = req_text(request, "sessionId");
  if (is_blank(id)) {
    refuse(request, "session", std::string(kStartRefusedPrefix) + "sessionId ausente ou vazio", false);
    return;
  }
  if (is_active(id)) {
    refuse(request, "session", std::string(kStartRefusedPrefix) + "sessionId " + id + " já está em execução", false);
    return;
  }
  std::string project = req_text(request, "project");
  auto error_with_id = [&](const std::string& context, const std::string& message) {
    Json ev = {{"type", "error"}, {"context", context}};
    if (request.contains("project")) ev["project"] = request["project"];
    ev["sessionId"] = id;
    ev["message"] = message;
    opts_.emit(ev);
  };
  auto root = opts_.harness_root ? opts_.harness_root() : std::nullopt;
  if (!root) {
    error_with_id("session", "session.start antes de core.init");
    return;
  }
  std::string engine = req_text(request, "engine");
  auto ad = adapters_.find(engine);
  if (ad == adapters_.end()) {
    error_with_id("session", std::string(kStartRefusedPrefix) + "engine desconhecida: " + engine);
    return;
  }
  // The key's presence counts, not its value: an engine without model selection refuses even a
  // null model. Where selection exists, null passes and leaves the session's model unset.
  if (request.contains("model")) {
    const Json& m = request["model"];
    if (!ad->second.selects_model) {
      error_with_id("session", std::string(kStartRefusedPrefix) + refusal::kModelUnavailable);
      return;
    }
    if (!m.is_null() && !is_valid_model_id(m)) {
      error_with_id("session", std::string(kStartRefusedPrefix) + refusal::kModelInvalid);
      return;
    }
  }
  std::string resume = req_text(request, "resumeSessionId");
  bool resumed = !resume.empty();
  // A resumed session runs as "chat", whatever command the request names.
  std::string command = resumed ? "chat" : req_text(request, "command");
  // Judged on the command as settled above and on what already runs in the same directory. The
  // planningWorktree kind has its own sentence because the user can get past it by choosing a
  // worktree; the others name the running command and the one refused.
  if (auto block = concurrency_block(running_in(project), command, resumed)) {
    std::string reason = block->kind == "planningWorktree"
                             ? "/planning em curso nesta árvore — marque worktree para iniciar outro /planning."
                             : command_label(block->running) +
                                   " em curso nesta árvore; aguarde o fim ou cancele-o para iniciar " +
                                   command_label(command) + ".";
    stamped(id)(Json{{"type", "session.blocked"}, {"project", request.value("project", Json())},
                     {"code", "session_active"}, {"reason", reason}});
    return;
  }
  // A new free conversation needs its opening message. A resumed one may start without it and gets
  // no args.
  if (!resumed && command == "chat" && (!request.contains("args") || !request["args"].is_string() ||
                                        is_blank(request["args"].get<std::string>()))) {
    error_with_id("session", std::string(kStartRefusedPrefix) + "conversa livre sem mensagem inicial");
    return;
  }
  std::string engine_path = req_text(request, "enginePath");
  // Tested ahead of the preflight, which may run this very path. An empty path is shown as
  // "(vazio)" in the reason.
  if (!is_executable_file(engine_path)) {
    stamped(id)(Json{{"type", "session.blocked"},
                     {"project", request.value("project", Json())},
                     {"code", "requires_engine"},
                     {"reason", "Este comando requer " + engine + " instalado: binário não encontrado ou não executável em " +
                                    (engine_path.empty() ? std::string("(vazio)") : engine_path) + "."}});
    return;
  }
  auto sc = std::make_shared<StartCtx>();
  sc->request = request;
  sc->id = id;
  sc->project = project;
  sc->engine = engine;
  sc->command = command;
  sc->resumed = resumed;
  // Tells this start from a later one that reuses the id, so a late callback cannot remove the
  // newer entry.
  sc->token = ++next_token_;
  sc->started_at = iso_millis(opts_.host.clock->now_ms());
  sc->adapter = ad->second;
  sc->emit = stamped(id);
  // Entered before the preflight runs, so that a duplicate id is refused and a cancel can find the
  // start while the check is still going.
  starting_[id] = Starting{project, command, resumed, sc->token};

  if (sc->adapter.preflight) {
    PreflightRequest pr;
    pr.project = project;
    pr.engine_path = engine_path;
    pr.command = command;
    pr.harness_root = *root;
    std::optional<std::string> path_env;
    if (request.contains("pathEnv") && request["pathEnv"].is_string()) path_env = request["pathEnv"].get<std::string>();
    // The check runs with the configured base environment, or the process's own when none is set,
    // together with the request's path and engine values.
    pr.env = child_env(opts_.base_env ? *opts_.base_env : current_environment(), path_env,
                       request.value("engineEnv", Json()));
    pr.timeout_ms = opts_.version_timeout_ms;
    pr.host = opts_.host;
    // Shared with the entry in `starting_`: the check receives this holder, and cancel_start calls
    // the function it finds in it.
    pr.stop = starting_[id].stop_check;
    std::weak_ptr<bool> alive = alive_;
    // May run inside this call or much later. The weak flag is tested first because the manager
    // may be gone by then. Cancellation comes before the block: a check stopped by the user can
    // look like a failed one, and the start must then end as stopped, not as blocked.
    sc->adapter.preflight(pr, [this, alive, sc](std::optional<Json> block) {
      if (!alive.lock()) return;
      if (ended_by_cancel(sc)) return;
      if (block) {
        sc->emit(*block);
        finish_start(sc->id, sc->token);
        return;
      }
      continue_start(sc);
    });
    return;
  }
  continue_start(sc);
}

// Removes the entry if it still belongs to this start. If the entry holds token 2, a call with
// token 1 leaves it alone. The shutdown is looked at either way, since this may be the last start
// it waited for.
void SessionManager::finish_start(const std::string& id, int token) {
  auto it = starting_.find(id);
  if (it != starting_.end() && it->second.token == token) starting_.erase(it);
  settle_shutdown();
}

// Ends a cancelled start with a session.result and returns true; the caller must then stop. Once
// the entry is gone or belongs to another token it returns false, so the result is not sent twice.
bool SessionManager::ended_by_cancel(const std::shared_ptr<StartCtx>& sc) {
  auto it = starting_.find(sc->id);
  if (it == starting_.end() || it->second.token != sc->token || !it->second.cancelled) return false;
  // The result a session cancelled before its first reply ends with: stopped, not failed.
  sc->emit(Json{{"type", "session.result"},
                {"project", sc->project},
                {"session_id", ""},
                {"model", ""},
                {"is_error", false},
                {"usage", zero_usage()},
                {"cost_usd", 0},
                {"startedAt", sc->started_at},
                {"endedAt", iso_millis(opts_.host.clock->now_ms())},
                {"cancelled", true}});
  // After the emit, because finishing the start may complete the shutdown and run its callback,
  // and the result has to go out before that.
  finish_start(sc->id, sc->token);
  return true;
}

// Runs the shutdown callback once, when no start and no session remains. It is called wherever
// either map may have become empty and does nothing while no shutdown is pending.
void SessionManager::settle_shutdown() {
  if (!shutdown_done_ || !sessions_.empty() || !starting_.empty()) return;
  // Taken out and cleared before the call, so a nested or later call finds nothing to run.
  // Dropping the timer calls off the forced kill.
  auto done = std::move(shutdown_done_);
  shutdown_done_ = nullptr;
  shutdown_timer_.reset();
  done();
}

// The second half of a start: prepares the command, builds the options, launches the engine and
// hooks up its end. The entry stays in `starting_` until the session is registered or a failure
// calls finish_start.
void SessionManager::continue_start(std::shared_ptr<StartCtx> sc) {
  if (ended_by_cancel(sc)) return;
  const Json& request = sc->request;
  auto error_with_id = [&](const std::string& context, const std::string& message) {
    Json ev = {{"type", "error"}, {"context", context}};
    if (request.contains("project")) ev["project"] = request["project"];
    ev["sessionId"] = sc->id;
    ev["message"] = message;
    opts_.emit(ev);
  };
  try {
    std::unique_ptr<Orchestrator> orch = sc->resumed ? plain_orchestrator("chat") : opts_.orchestrator(sc->command);
    // An orchestrator that does not exist takes the same path as one whose `before` throws: a
    // "command" error, then the entry is released with no engine launched.
    if (!orch) throw std::runtime_error("comando desconhecido");
    sc->orchestrator = std::move(orch);
    sc->state = sc->orchestrator->before(sc->project, request);
  } catch (const std::exception& e) {
    error_with_id("command", "falha ao preparar " + sc->command + ": " + e.what());
    finish_start(sc->id, sc->token);
    return;
  }

  EventSink session_emit = sc->emit;
  // For commands whose artifacts are shown while a turn runs, the refresher calls `after` again
  // shortly after the engine acts. The context owns the refresher, so the callback holds the
  // context weakly to avoid a cycle.
  if (sc->orchestrator->live_artifacts()) {
    std::weak_ptr<StartCtx> weak = sc;
    sc->refresher = std::make_shared<LiveRefresher>(opts_.host.clock, [weak] {
      auto s = weak.lock();
      if (!s) return;
      try {
        auto events = s->orchestrator->after(s->project, s->state);
        Json arr = Json::array();
        for (auto& e : events) arr.push_back(e);
        std::string text = json_dump(arr);
        // Skips a refresh that has nothing to show or repeats what was last sent. after_turn
        // stores its text in the same field, so a refresh right after a turn with unchanged
        // artifacts emits nothing.
        if (text == s->last_artifacts || empty_artifacts(events)) return;
        s->last_artifacts = text;
        for (auto& e : events) s->emit(e);
      } catch (...) {
      }
    }, kLiveArtifactsDelayMs);
    std::weak_ptr<LiveRefresher> wr = sc->refresher;
    EventSink base = sc->emit;
    session_emit = [base, wr](Json ev) {
      // The type is read first because the event is moved away on the next line. These four types
      // mark the moments when the engine uses a tool or asks for something, after which the
      // artifacts may have changed.
      std::string t = ev.value("type", "");
      base(std::move(ev));
      if (t == "tool.use" || t == "permission.auto" || t == "permission.request" || t == "ask.user")
        if (auto r = wr.lock()) r->schedule();
    };
  }

  SessionOptions so;
  so.project = sc->project;
  so.command = sc->command;
  if (!sc->resumed) so.args = sc->orchestrator->args(request);
  so.resume_session_id = req_text(request, "resumeSessionId");
  so.engine = sc->engine;
  so.engine_path = req_text(request, "enginePath");
  if (request.contains("pathEnv") && request["pathEnv"].is_string()) so.path_env = request["pathEnv"].get<std::string>();
  so.engine_env = env_from_json(request.value("engineEnv", Json()));
  // A null model is not text, so it leaves the option unset.
  if (request.contains("model") && request["model"].is_string()) so.model = request["model"].get<std::string>();
  so.model_selection = sc->adapter.selects_model;
  so.harness_root = opts_.harness_root ? opts_.harness_root().value_or("") : "";
  so.emit = session_emit;
  std::weak_ptr<StartCtx> weak_sc = sc;
  std::weak_ptr<bool> alive = alive_;
  so.on_turn = [this, alive, weak_sc](const Json& turn) {
    if (!alive.lock()) return;
    if (auto s = weak_sc.lock()) after_turn(s, turn);
  };
  so.base_env = opts_.base_env;
  so.host = opts_.host;
  // Runs last, so it can replace any of the options set above.
  if (opts_.session_overrides) opts_.session_overrides(so);

  std::shared_ptr<BaseEngineSession> session;
  try {
    session = sc->adapter.start(std::move(so));
  } catch (const SessionStartRefused& e) {
    error_with_id("session", std::string(kStartRefusedPrefix) + e.what());
    finish_start(sc->id, sc->token);
    return;
  } catch (const std::exception& e) {
    error_with_id("session", std::string(kStartRefusedPrefix) + "falha inesperada: " + e.what());
    finish_start(sc->id, sc->token);
    return;
  }
  // An adapter that returns no session gets no event from here; the entry is just released.
  if (!session) {
    finish_start(sc->id, sc->token);
    return;
  }
  sc->session = session;
  // Registered before finish_start drops the starting entry. In the other order both maps could be
  // empty for a moment, and a pending shutdown would complete with the engine still running.
  sessions_[sc->id] = Entry{sc->project, sc->command, sc->resumed, session};
  finish_start(sc->id, sc->token);
  if (sc->resumed) session->announce_resumed();
  std::weak_ptr<BaseEngineSession> weak_session = session;
  // The start context lives until the session is done: the done callback owns it.
  session->on_done([this, alive, sc, weak_session](const Json&, std::optional<int>) {
    if (!alive.lock()) return;
    if (sc->refresher) sc->refresher->stop();
    auto it = sessions_.find(sc->id);
    auto current = weak_session.lock();
    std::shared_ptr<BaseEngineSession> keep;
    // Compared by pointer, so an entry under the same id that holds a different session is left in
    // place.
    if (it != sessions_.end() && it->second.session == current) {
      keep = it->second.session;  // keeps the session alive until this callback returns
      sessions_.erase(it);
    }
    try {
      for (auto& e : sc->orchestrator->after(sc->project, sc->state)) sc->emit(e);
    } catch (const std::exception& e) {
      Json ev = {{"type", "error"}, {"context", "command"}};
      if (sc->request.contains("project")) ev["project"] = sc->request["project"];
      ev["sessionId"] = sc->id;
      ev["message"] = "falha ao concluir " + sc->command + ": " + e.what();
      opts_.emit(ev);
    }
    // Last, so this session's final events, or the error in their place, go out before the
    // shutdown callback runs.
    settle_shutdown();
  });
}

// Sends the command's events after each turn and lets the orchestrator decide whether the session
// is finished. The pending refresh is cancelled because this sends the complete set, changed or
// not.
void SessionManager::after_turn(std::shared_ptr<StartCtx> sc, const Json& turn) {
  if (sc->refresher) sc->refresher->cancel();
  try {
    auto events = sc->orchestrator->after(sc->project, sc->state);
    Json arr = Json::array();
    for (auto& e : events) arr.push_back(e);
    sc->last_artifacts = json_dump(arr);
    for (auto& e : events) sc->emit(e);
    if (sc->orchestrator->has_should_end()) {
      auto criterion = sc->orchestrator->should_end(sc->project, sc->state, events);
      auto session = sc->session.lock();
      // A criterion alone is not enough: if a queued message has already started another turn, the
      // session is busy and stays open. The question comes up again after that turn.
      if (criterion && session && session->idle()) {
        // Sent before end() so that the reason reaches the user ahead of the session's result.
        sc->emit(Json{{"type", "session.autoEnd"},
                      {"project", sc->request.value("project", Json())},
                      {"session_id", turn.value("session_id", Json(""))},
                      {"criterion", *criterion}});
        session->end();
      }
    }
  } catch (const std::exception& e) {
    Json ev = {{"type", "error"}, {"context", "command"}};
    if (sc->request.contains("project")) ev["project"] = sc->request["project"];
    ev["sessionId"] = sc->id;
    ev["message"] = "falha ao concluir " + sc->orchestrator->command() + " no turno " +
                    std::to_string(turn.value("turn", 0)) + ": " + e.what();
    opts_.emit(ev);
  }
}

// The session answers with nothing when it accepts the message, or with the reason for refusing
// it. Missing fields are passed on as null and judged there.
bool SessionManager::send(const Json& r) {
  auto s = get(req_text(r, "sessionId"));
  if (!s) {
    refuse(r, "session", std::string(kSendRefusedPrefix) + refusal::kNoSession, true);
    return false;
  }
  if (auto why = s->send(r.value("text", Json()), r.value("messageId", Json()))) {
    refuse(r, "session", std::string(kSendRefusedPrefix) + *why, true);
    return false;
  }
  return true;
}

bool SessionManager::queue_edit(const Json& r) {
  auto s = get(req_text(r, "sessionId"));
  // Without a session the reason is an unknown message, not a missing session, since a message
  // that is queued nowhere cannot be edited. queue_remove does the same.
  Outcome why = s ? s->edit_queued(r.value("messageId", Json()), r.value("text", Json()))
                  : Outcome(refusal::kUnknownMessage);
  if (why) refuse(r, "session", std::string(kQueueRefusedPrefix) + *why, true);
  return !why;
}

bool SessionManager::queue_remove(const Json& r) {
  auto s = get(req_text(r, "sessionId"));
  Outcome why = s ? s->remove_queued(r.value("messageId", Json())) : Outcome(refusal::kUnknownMessage);
  if (why) refuse(r, "session", std::string(kQueueRefusedPrefix) + *why, true);
  return !why;
}

bool SessionManager::set_model(const Json& r) {
  auto s = get(req_text(r, "sessionId"));
  // A missing model and an explicit null reach the session alike, as null.
  Outcome why = s ? s->set_model(r.contains("model") ? r["model"] : Json()) : Outcome(refusal::kNoSession);
  if (why) refuse(r, "session", std::string(kSetModelRefusedPrefix) + *why, true);
  return !why;
}

bool SessionManager::end(const Json& r) {
  auto s = get(req_text(r, "sessionId"));
  // A session that already has its final result may still be in the map, so finding it is not
  // enough.
  if (!s || !s->is_active()) {
    refuse(r, "session", std::string(kEndRefusedPrefix) + refusal::kNoSession, true);
    return false;
  }
  s->end();
  return true;
}

bool SessionManager::answer(const Json& r) {
  auto s = get(req_text(r, "sessionId"));
  std::string rid = req_text(r, "request_id");
  // Answers left out of the request become an empty list. No session and no matching question give
  // the same refusal.
  if (!s || !s->answer(rid, r.value("answers", Json::array()))) {
    refuse(r, "session", "session.answer sem ask.user pendente " + rid, true);
    return false;
  }
  return true;
}

bool SessionManager::respond_permission(const Json& r) {
  auto s = get(req_text(r, "sessionId"));
  std::string rid = req_text(r, "request_id");
  std::string decision = req_text(r, "decision");
  // Checked here, so a decision outside these three does not reach the session. It is refused with
  // the same text as a request that is no longer pending.
  bool valid = decision == "allow" || decision == "allow_session" || decision == "deny";
  if (!s || !valid || !s->respond_permission(rid, decision)) {
    refuse(r, "permissions", "permission.respond sem pedido pendente " + rid, true);
    return false;
  }
  return true;
}

void SessionManager::cancel_start(Starting& s) {
  // Set before the check is stopped: stopping it may run the preflight's callback at once, and
  // ended_by_cancel reads this flag there. That can also erase the entry, so `s` must not be used
  // after the stop.
  s.cancelled = true;
  // A copy: ending the check may answer at once and end the start.
  auto stop = *s.stop_check;
  if (stop) stop();
}

// Covers a start still in its preflight as well as a running session. An id found in neither place
// is ignored without an error event.
void SessionManager::cancel(const Json& r, std::int64_t grace_ms) {
  std::string id = req_text(r, "sessionId");
  if (auto it = starting_.find(id); it != starting_.end()) cancel_start(it->second);
  if (auto s = get(id)) s->cancel(grace_ms);
}

// Each start is looked up again: ending one's check may end that start at once.
void SessionManager::cancel_starts() {
  // The ids are collected first because cancelling may erase entries, which would break a loop
  // over the map itself.
  std::vector<std::string> ids;
  for (auto& [id, s] : starting_) ids.push_back(id);
  for (const auto& id : ids)
    if (auto it = starting_.find(id); it != starting_.end() && !it->second.cancelled) cancel_start(it->second);
}

void SessionManager::cancel_all(std::int64_t grace_ms) {
  cancel_starts();
  // Copied for the same reason: a session that ends during its cancel removes itself from
  // `sessions_`. The copies also keep the sessions alive through the loop.
  std::vector<std::shared_ptr<BaseEngineSession>> all;
  for (auto& [id, e] : sessions_) all.push_back(e.session);
  for (auto& s : all) s->cancel(grace_ms);
}

// Cancels everything and calls `done` when the last start and session are gone. The callback is
// stored before the sessions are cancelled, so one that ends at once can already complete the
// shutdown.
void SessionManager::shutdown(std::function<void()> done, std::int64_t grace_ms) {
  cancel_starts();
  std::vector<std::shared_ptr<BaseEngineSession>> all;
  for (auto& [id, e] : sessions_) all.push_back(e.session);
  shutdown_done_ = std::move(done);
  for (auto& s : all) s->cancel(grace_ms);
  // An engine that ignores SIGINT and SIGTERM must not outlive the core.
  auto weak_all = std::make_shared<std::vector<std::weak_ptr<BaseEngineSession>>>();
  for (auto& s : all) weak_all->push_back(s);
  if (!all.empty()) {
    // The last resort comes two seconds after the grace: with a grace of 3000 ms it fires at 5000
    // ms. Weak pointers let sessions that ended in time be freed and skipped.
    shutdown_timer_ = opts_.host.clock->after(grace_ms + 2000, [weak_all] {
      for (auto& w : *weak_all)
        if (auto s = w.lock()) s->force_kill();
    });
  }
  // With nothing left running, `done` is called before this method returns.
  settle_shutdown();
}

}  // namespace nv::core
