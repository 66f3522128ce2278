/*
 * Starts one developer script per project folder, turns its output and state files into events,
 * and ends it on request. A start checks the request, builds the child's command and environment,
 * launches it and only then registers the run. Child callbacks feed the log and the end of the
 * run, while a poller feeds its state; both the exit and the closing of the pipes lead to one
 * finalize, which emits the last event and hands the run to the manager. Finished runs are parked
 * until a later loop turn, since their own callbacks may still be on the stack.
 */
#include "core/runs/run_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/developer_folders.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/liveness.h"
#include "base/process.h"
#include "core/platform/env.h"

namespace nv::core {
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Json runner_error(const std::string& message) {
  return Json{{"type", "error"}, {"context", "runner"}, {"message", message}};
}

std::string text_field(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

// ---------------------------------------------------------------- RunManager

namespace {
// Where a script with this environment makes its temporary folder (as mktemp does).
std::string temp_root_of(const std::map<std::string, std::string>& env) {
  auto it = env.find("TMPDIR");
  return it != env.end() && !it->second.empty() ? it->second : "/tmp";
}
}  // namespace

RunManager::RunManager(RunManagerSettings settings) : s_(std::move(settings)) {
  // A core killed outright with its runs leaves their folders until the next start.
  sweep_developer_folders(temp_root_of(s_.base_env));
}

RunManager::~RunManager() = default;

ActiveRun* RunManager::get(const std::string& project) const {
  auto it = runs_.find(project);
  return it == runs_.end() ? nullptr : it->second.get();
}

// Each refusal emits one event and returns nullptr. The run enters runs_ only after its launch
// succeeded, so a failed start does not block the next one.
ActiveRun* RunManager::start(const Json& request) {
  auto root = s_.harness_root ? s_.harness_root() : std::nullopt;
  if (!root) {
    s_.emit(runner_error("run.start antes de core.init"));
    return nullptr;
  }
  std::string project = text_field(request, "project");
  if (auto* existing = get(project)) {
    s_.emit(Json{{"type", "run.blocked"},
                 {"project", project},
                 {"reason", run_blocked_reason(existing->run_id())}});
    return nullptr;
  }
  std::string script = developer_script(*root);
  if (!is_regular_file(script)) {
    s_.emit(runner_error("developer.sh não encontrado em " + script));
    return nullptr;
  }
  if (project.empty() || !is_directory(project)) {
    s_.emit(runner_error("pasta do projeto não encontrada: " + project));
    return nullptr;
  }
  Json options = request.is_object() && request.contains("options") ? request["options"] : Json();
  DeveloperArgs args = developer_args(options);

  auto fail = [&](const std::string& cause) {
    s_.emit(runner_error("falha ao iniciar developer.sh: " + cause));
    return nullptr;
  };
  std::string read_error;
  // Read only for its hash, which run.started reports; a script that cannot be read stops the
  // start before anything is spawned.
  auto bytes = read_file(script, &read_error);
  if (!bytes) return fail(read_error);

  std::optional<std::string> path_env;
  if (auto it = request.find("pathEnv"); it != request.end() && it->is_string())
    path_env = it->get<std::string>();
  Json engine_env = request.is_object() && request.contains("engineEnv") ? request["engineEnv"]
                                                                        : Json::object();
  ChildSpec spec;
  spec.env = developer_env(s_.base_env, path_env, engine_env, args.env);
  spec.env[kSecretVarsEnv] = developer_secret_names(engine_env);
  // The lookup uses the PATH the child will get, not the core's, so a request's pathEnv also
  // decides which bash runs the script.
  auto path_it = spec.env.find("PATH");
  std::string bash =
      path_it == spec.env.end() ? std::string() : find_on_path("bash", path_it->second);
  if (bash.empty()) return fail("bash não encontrado no PATH");
  spec.cwd = project;
  spec.file = bash;
  spec.args = {script};
  spec.args.insert(spec.args.end(), args.argv.begin(), args.argv.end());
  spec.own_group = true;
  spec.pipe_stdin = false;

  SpawnedDeveloper meta;
  meta.script_path = script;
  meta.script_sha256 = sha256_hex(*bytes);
  meta.argv = spec.args;

  // The previous run's final state must not be handed out as this one's.
  final_states_.erase(project);
  auto run = std::make_unique<ActiveRun>(*this, project, options, env_secrets(engine_env));
  run->temp_root_ = temp_root_of(spec.env);
  std::string error;
  if (!run->launch(spec, std::move(meta), &error)) return fail(error);
  ActiveRun* raw = run.get();
  runs_[project] = std::move(run);
  return raw;
}

std::optional<StateSnapshot> RunManager::take_final_state(const std::string& project) {
  auto it = final_states_.find(project);
  if (it == final_states_.end()) return std::nullopt;
  std::optional<StateSnapshot> state = std::move(it->second);
  final_states_.erase(it);
  return state;
}

void RunManager::drop(ActiveRun* run) {
  auto it = runs_.find(run->project_);
  if (it == runs_.end() || it->second.get() != run) return;
  graveyard_.push_back(std::move(it->second));
  runs_.erase(it);
  // One zero-delay timer frees all runs dropped until it fires. Its callback moves the handle out
  // of sweep_ first, so a later drop sees it empty and arms a new timer.
  if (!sweep_) sweep_ = s_.clock->after(0, [this] {
    auto keep = std::move(sweep_);
    graveyard_.clear();
  });
}

void RunManager::cancel(const std::string& project, std::function<void()> done) {
  ActiveRun* run = get(project);
  if (!run) {
    s_.emit(runner_error("nenhum run ativo em " + project));
    if (done) done();
    return;
  }
  run->cancel(std::move(done));
}

void RunManager::cancel_all(std::function<void()> done) {
  // Cancelling can end a run at once, and drop then erases it from runs_; a separate list keeps
  // the loop's iterators valid. The pointers stay good because dropped runs wait in graveyard_.
  std::vector<ActiveRun*> all;
  for (auto& [_, run] : runs_) all.push_back(run.get());
  if (all.empty()) {
    if (done) done();
    return;
  }
  // The count is full before the first cancel, so runs that complete at once cannot finish early:
  // with two runs it goes 2, 1, 0, and done is called at 0.
  auto left = std::make_shared<std::size_t>(all.size());
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  for (auto* run : all)
    run->cancel([left, finish] {
      if (--*left == 0 && *finish) (*finish)();
    });
}

// ----------------------------------------------------------------- ActiveRun

ActiveRun::ActiveRun(RunManager& manager, std::string project, Json options,
                     std::vector<std::string> secrets)
    : m_(manager), project_(std::move(project)), options_(std::move(options)) {
  started_at_ = run_time_text(m_.s_.clock->now_ms());
  LogCaptureSettings ls;
  ls.project = project_;
  ls.emit = m_.s_.emit;
  ls.phase = [this] { return poller_ ? poller_->current_phase() : std::nullopt; };
  ls.now_iso = [this] { return run_time_text(m_.s_.clock->now_ms()); };
  if (!secrets.empty())
    ls.redact = [secrets](const std::string& line) { return redact_secrets(line, secrets); };
  log_ = std::make_unique<LogCapture>(std::move(ls));
}

// Callbacks that outlive the run are muted through alive_, and the poller is stopped because its
// callback also points at this run.
ActiveRun::~ActiveRun() {
  *alive_ = false;
  if (poller_) poller_->stop();
}

bool ActiveRun::launch(const ChildSpec& spec, SpawnedDeveloper meta, std::string* error) {
  // The child's callbacks hold only a weak reference to the flag: it fails to lock once the run is
  // gone, and reads false while the run is being destroyed.
  std::weak_ptr<bool> alive = alive_;
  auto guard = [alive] {
    auto a = alive.lock();
    return a && *a;
  };
  ChildEvents ev;
  ev.on_stdout = [this, guard](std::string_view c) {
    if (guard()) log_->on_stdout(c);
  };
  ev.on_stderr = [this, guard](std::string_view c) {
    if (guard()) log_->on_stderr(c);
  };
  ev.on_exit = [this, guard](const ExitInfo& info) {
    if (guard()) on_exit(info.code, info.signal);
  };
  ev.on_close = [this, guard](const ExitInfo& info) {
    if (!guard()) return;
    if (exit_)
      finalize(exit_->first, exit_->second);
    else
      finalize(info.code, info.signal);
  };
  auto child = m_.s_.spawner->spawn(spec, std::move(ev), error);
  if (!child) {
    if (error) *error = spawn_failure_reason(spec.file, *error);
    return false;
  }
  spawned_ = std::move(meta);
  spawned_.child = std::move(child);

  StatePollerSettings ps;
  ps.project = project_;
  if (spawned_.child->pid() > 0) ps.child_pid = spawned_.child->pid();
  ps.on_state = [this](const StateSnapshot& s, const std::string& ts) { on_state(s, ts); };
  ps.clock = m_.s_.clock;
  ps.watcher = m_.s_.watcher;
  ps.poll_ms = m_.s_.poll_ms;
  ps.bootstrap_ms = m_.s_.bootstrap_ms;
  ps.debounce_ms = m_.s_.debounce_ms;
  poller_ = std::make_unique<StatePoller>(std::move(ps));
  poller_->start();
  return true;
}

std::string ActiveRun::run_id() const { return poller_ ? poller_->run_id() : std::string(); }

pid_t ActiveRun::pid() const { return spawned_.child ? spawned_.child->pid() : -1; }

bool ActiveRun::alive() const {
  return spawned_.child && spawned_.child->running() && !exit_;
}

void ActiveRun::emit_started(const std::string& run_id) {
  // Both a state and the end of the run call this, so run.started comes once and before either of
  // their events; without a state the run id is empty.
  if (started_emitted_) return;
  started_emitted_ = true;
  m_.s_.emit(Json{{"type", "run.started"},
                  {"project", project_},
                  {"run", run_id},
                  {"startedAt", started_at_},
                  {"scriptSha256", spawned_.script_sha256},
                  {"argv", spawned_.argv.empty()
                               ? Json::array()
                               : Json(std::vector<std::string>(spawned_.argv.begin() + 1,
                                                               spawned_.argv.end()))},
                  {"options", options_}});
}

void ActiveRun::on_state(const StateSnapshot& snap, const std::string& ts) {
  emit_started(snap.run.meta_or_empty("run"));
  m_.s_.emit(Json{{"type", "run.state"},
                  {"project", project_},
                  {"run", to_json(snap.run)},
                  {"live", to_json(snap.live)},
                  {"merged", to_json(merge(snap.run, snap.live))},
                  {"ts", ts}});
}

void ActiveRun::on_exit(std::optional<int> code, std::optional<std::string> signal) {
  // Stored first, because the close handler and the timer below read it.
  exit_ = std::make_pair(code, signal);
  if (escalating_) {
    // The cancel's signals worked: stop escalating and wait for the run's end.
    escalating_ = false;
    grace_timer_.reset();
    begin_wait();
  }
  if (finished_) return;
  // A grandchild may hold the pipes open, so close may never come; the run then ends after
  // close_grace_ms. The handle is moved into keep because finalize resets close_timer_ while this
  // callback runs.
  close_timer_ = m_.s_.clock->after(m_.s_.close_grace_ms, [this] {
    auto keep = std::move(close_timer_);
    finalize(exit_->first, exit_->second);
  });
}

void ActiveRun::finalize(std::optional<int> code, std::optional<std::string> signal) {
  if (finished_) return;
  finished_ = true;
  close_timer_.reset();
  std::optional<StateSnapshot> snap;
  if (poller_) {
    poller_->stop();
    // One more read picks up what the script wrote just before it ended; with nothing from it, the
    // last known snapshot serves.
    snap = poller_->poll();
    if (!snap) snap = poller_->last();
  }
  log_->flush();
  Json meta;
  bool have_meta = false;
  if (snap) {
    meta = Json::object();
    for (const auto& [k, v] : snap->run.meta) meta[k] = v;
    have_meta = true;
  }
  std::string run_id = have_meta ? snap->run.meta_or_empty("run") : std::string();
  emit_started(run_id);
  bool nonzero = code && *code != 0;
  Json ev{{"type", "run.finished"},
          {"project", project_},
          {"run", run_id},
          {"status", final_status(have_meta ? &meta : nullptr, cancelling_, nonzero)},
          {"exitCode", code ? Json(*code) : Json(nullptr)},
          {"meta", have_meta ? meta : Json{{"status", "failed"}}},
          {"endedAt", run_time_text(m_.s_.clock->now_ms())}};
  // A run leaves nothing behind, however it ended: what it started in its group (an
  // engine that ignores SIGINT, a server of the test command, a background job of the
  // engine) goes with it.
  if (spawned_.child) spawned_.child->kill_leftovers();
  // A script killed outright could not remove its temporary folder.
  sweep_developer_folders(temp_root_);
  finished_event_ = ev;
  if (snap && snap->run_text) m_.final_states_[project_] = std::move(*snap);
  // Dropped before the event goes out, so a listener can start the project again from
  // run.finished; the object lives on in graveyard_ for the lines below.
  m_.drop(this);
  m_.s_.emit(ev);
  if (cancel_started_) complete_cancel();
}

// Calls after the first add their waiter to the cancel under way, or run it at once when that
// cancel has completed; the signals are not sent again.
void ActiveRun::cancel(std::function<void()> done) {
  if (done) cancel_waiters_.push_back(std::move(done));
  if (cancel_started_) {
    if (cancel_complete_) complete_cancel();
    return;
  }
  cancel_started_ = true;
  cancelling_ = true;
  if (finished_) {
    complete_cancel();
    return;
  }
  // The script has exited but its pipes have not closed: nothing to signal, only the end to wait
  // for.
  if (!alive()) {
    begin_wait();
    return;
  }
  std::shared_ptr<Child> child = spawned_.child;
  // Set before the signal, since the exit can be reported inside signal_tree; on_exit clears it
  // and starts the wait itself.
  escalating_ = true;
  child->signal_tree(SIGINT);
  if (!escalating_) return;  // it ended at once
  // With graces of 10000 and 5000 ms, SIGTERM follows at 10000 and SIGKILL at 15000. Each callback
  // moves its own handle out first, because grace_timer_ may be replaced or reset while the
  // callback runs.
  grace_timer_ = m_.s_.clock->after(m_.s_.cancel_grace_ms, [this, child] {
    auto keep = std::move(grace_timer_);
    if (!escalating_) return;
    child->signal_tree(SIGTERM);
    if (!escalating_) return;
    grace_timer_ = m_.s_.clock->after(m_.s_.term_grace_ms, [this, child] {
      auto keep2 = std::move(grace_timer_);
      if (!escalating_) return;
      // Cleared before SIGKILL so that on_exit does not start a second wait.
      escalating_ = false;
      // No run may outlive its lock: what ignored SIGINT and SIGTERM is killed.
      child->signal_tree(SIGKILL);
      begin_wait();
    });
  });
}

void ActiveRun::begin_wait() {
  if (finished_) {
    complete_cancel();
    return;
  }
  // The extra 100 ms let the close grace end the run first: with 2000, finalize is due at 2000 and
  // this fallback at 2100. The fallback serves a run whose exit is never reported.
  wait_timer_ = m_.s_.clock->after(m_.s_.close_grace_ms + 100, [this] { complete_cancel(); });
}

void ActiveRun::complete_cancel() {
  cancel_complete_ = true;
  escalating_ = false;
  grace_timer_.reset();
  wait_timer_.reset();
  // Taken out before the calls, so each waiter runs once even when one of them calls cancel again;
  // with cancel_complete_ set, that call is answered at once.
  auto waiters = std::move(cancel_waiters_);
  cancel_waiters_.clear();
  for (auto& w : waiters)
    if (w) w();
}

}  // namespace nv::core
