/*
 * Holds back the close of a window that still has sessions or runs, and carries out the ending
 * once it is confirmed or a signal arrives. window_close_requested only decides; app_close_confirm
 * records the label in confirmed_labels and starts window_shutdown, while the signal thread calls
 * os_signal_shutdown. Both endings note the active work and its history rows, ask the core to
 * cancel, poll the registry until the work is gone or time runs out, then finish worktrees and
 * history rows. The notes come first because entries leave the registry as work ends.
 */
#include "src/app/lifecycle.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "src/bus/events.h"
#include "src/bus/events_handle.h"
#include "src/app/windows.h"
#include "src/git/worktree_registry.h"
#include "src/git/worktree_store.h"
#include "src/store/history.h"

namespace nv::app {

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(10);
// Paces both the wait for cancelled work and the thread that watches for a signal, so a signal is
// noticed about 100 ms late at worst.
constexpr auto kPoll = std::chrono::milliseconds(100);

// The handler does nothing but set this flag, since locks, logging and allocation are not allowed
// inside a signal handler; the watching thread does the real work.
std::atomic<bool> os_signal_received{false};

// Copies under the lock so that callers can walk the entries, and look up windows for them,
// without holding it. A poisoned map adds nothing and so counts as no work.
void copy_map(Guarded<std::map<std::string, ActiveProcess>>& map, std::vector<ActiveProcess>& out) {
  auto m = map.lock();
  if (m.poisoned()) return;
  for (const auto& [key, entry] : *m) out.push_back(entry);
}

// Used when the core cannot be asked to cancel: with both maps empty, the wait that follows ends
// at its first look instead of lasting 10 s.
void empty_map(Guarded<std::map<std::string, ActiveProcess>>& map) {
  auto m = map.lock();
  if (!m.poisoned()) m->clear();
}

std::vector<ActiveEntry> shown(const std::vector<ActiveProcess>& list) {
  std::vector<ActiveEntry> out;
  for (const auto& e : list) out.push_back({e.kind, e.label});
  return out;
}

// Waits until `left()` is empty or 10 s have passed; answers the elapsed text when
// the time ran out.
std::optional<std::string> wait_for_end(const LifecycleDeps& deps, const std::function<bool()>& left) {
  const auto start = deps.now();
  for (;;) {
    // Looked at before the time, so work already gone costs no sleep and work that ends during the
    // last sleep still counts as ended.
    if (!left()) return std::nullopt;
    auto elapsed = deps.now() - start;
    if (elapsed >= kWaitLimit) return elapsed_text(elapsed);
    // The last sleep is cut to what remains: at 9.95 s it lasts 50 ms, not 100, which keeps the
    // wait from overshooting the limit.
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit - elapsed);
    deps.sleep(std::min<std::chrono::milliseconds>(kPoll, rest));
  }
}

// Finishes, as "cancelada", each worktree in `paths` still in use; those whose work
// ended during the wait were finished by the core link with their own outcome.
void worktrees_close_at_shutdown(const StateRegistry& states, const LifecycleDeps& deps,
                                 const std::set<std::string>& paths) {
  auto registry = states.get<git::WorktreeRegistry>();
  auto rows = states.get<git::WorktreeRows>();
  if (registry && rows) git::worktrees_finish_cancelled(*rows, *registry, paths, deps.unix_now(), deps.log);
}

std::set<std::string> worktree_keys(const std::vector<ActiveProcess>& list) {
  std::set<std::string> out;
  for (const auto& e : list) out.insert(git::worktree_path_key(e.project));
  return out;
}

}  // namespace

// Fills only the functions left empty. LifecycleState passes its deps through here, which is why
// the rest of the code calls them without checking; calling an empty std::function would throw.
LifecycleDeps lifecycle_deps_defaults(LifecycleDeps d) {
  if (!d.now) d.now = [] { return std::chrono::steady_clock::now(); };
  if (!d.sleep) d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  if (!d.unix_now) d.unix_now = [] { return git::unix_now_secs(); };
  if (!d.log) d.log = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  };
  if (!d.destroy_window) d.destroy_window = [](const std::string&) { return std::string("janela indisponível"); };
  if (!d.spawn) d.spawn = [](std::function<void()> fn) {
    try {
      // std::thread throws system_error when no thread can be started; the false answer lets
      // app_close_confirm take its label back and report the error.
      std::thread(std::move(fn)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  // Answering false sends os_signal_shutdown to its fallback, std::_Exit.
  if (!d.exit_request) d.exit_request = [](int) { return false; };
  return d;
}

// The two maps are locked one after the other, not together, so the result is not a single
// snapshot of both.
std::vector<ActiveProcess> active_processes_all(ActiveProcessRegistry& registry) {
  std::vector<ActiveProcess> out;
  copy_map(registry.sessions, out);
  copy_map(registry.runs, out);
  return out;
}

std::vector<ActiveProcess> window_active_processes(const StateRegistry& states, ActiveProcessRegistry& registry,
                                                   const std::string& label) {
  std::vector<ActiveProcess> out;
  for (auto& e : active_processes_all(registry)) {
    // Asked afresh on each call, so the answer follows the folders the windows show at that
    // moment.
    auto target = window_for_path(states, e.project);
    if (target.kind == EventTarget::All || (target.kind == EventTarget::One && target.label == label))
      out.push_back(std::move(e));
  }
  return out;
}

// The history rows, still "running", of the runs among `list` that the desktop started.
// The page records a run's end; a window closed with its run, or a program stopped by a
// signal, leaves nobody to, and the next start would take the row for a crashed run.
std::vector<std::int64_t> running_history_rows(const StateRegistry& states, const std::vector<ActiveProcess>& list) {
  std::vector<std::int64_t> ids;
  auto store = states.get<store::Store>();
  if (!store) return ids;
  for (const auto& e : list) {
    if (e.kind != "run") continue;
    try {
      // When the query throws, this project adds no ids and the loop goes on with the next one.
      for (const auto& row : store::history_running_runs(*store, e.project))
        if (row.origin != "cli") ids.push_back(row.id);
    } catch (const std::exception&) {
    }
  }
  return ids;
}

// Those rows end as cancelled: the user asked for the end (decision of the close dialog or
// the signal), whatever the script's exit status says.
void history_rows_cancelled(const StateRegistry& states, const LifecycleDeps& deps, const std::vector<std::int64_t>& ids) {
  auto store = states.get<store::Store>();
  if (!store) return;
  for (auto id : ids) {
    // The try sits inside the loop so that one row that cannot be written is logged and the others
    // are still marked.
    try {
      store::history_mark_run_cancelled(*store, id, deps.unix_now());
    } catch (const std::exception& e) {
      deps.log(std::string("[lifecycle] falha ao gravar o cancelamento no histórico: ") + e.what());
    }
  }
}

std::vector<Json> window_cancel_messages(const std::vector<ActiveProcess>& list) {
  std::vector<Json> out;
  // Points into `list`, which stays unchanged for the whole call. The label is not compared, so
  // two entries that differ only in label give one message, placed where the first stood.
  std::vector<const ActiveProcess*> seen;
  for (const auto& e : list) {
    bool repeat = false;
    for (const auto* s : seen)
      repeat = repeat || (s->kind == e.kind && s->project == e.project && s->session_id == e.session_id);
    if (repeat) continue;
    seen.push_back(&e);
    Json m = Json::object();
    m["type"] = e.kind == "run" ? "run.cancel" : "session.cancel";
    m["project"] = e.project;
    // A run is addressed by its project alone; a session without an id leaves the field out
    // instead of sending null.
    if (e.kind != "run" && e.session_id) m["sessionId"] = *e.session_id;
    out.push_back(std::move(m));
  }
  return out;
}

// Works on whole nanoseconds, with no floating point: 10.25 s is 10250000000, giving "10" and the
// remainder 250000000, trimmed to "25". A negative duration reads as "0s".
std::string elapsed_text(std::chrono::nanoseconds d) {
  auto ns = d.count() < 0 ? 0 : d.count();
  std::string out = std::to_string(ns / 1000000000);
  std::string frac = std::to_string(ns % 1000000000);
  // Restores the leading zeros to_string drops: 1500 µs leaves "1500000", padded to "001500000"
  // and trimmed to "0015". Without them it would read 0.15s instead of 0.0015s.
  frac.insert(0, 9 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out + "s";
}

void lifecycle_observe_core_message(git::WorktreeRegistry& registry, const Json& message) {
  if (!message.is_object()) return;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return;
  // Only these two types mark anything; "run.cancel" passes through, and so does a session cancel
  // whose project is missing, not a string or empty.
  if (*type == "session.cancel") {
    auto project = message.find("project");
    if (project != message.end() && project->is_string() && !project->get<std::string>().empty())
      registry.mark_cancelled(project->get<std::string>());
  } else if (*type == "core.cancelAll") {
    registry.mark_all_in_use_cancelled();
  }
}

bool window_close_requested(const StateRegistry& states, const std::string& label) {
  auto life = states.get<LifecycleState>();
  if (!life) return true;
  // Once the whole process is ending, no window may hold it up with a question.
  if (life->shutting_down.load()) return true;
  {
    // The braces release the lock before the registry is read and the event is sent. A poisoned
    // set counts as not confirmed.
    auto confirmed = life->confirmed_labels.lock();
    if (!confirmed.poisoned() && confirmed->count(label)) return true;
  }
  auto active = window_active_processes(states, *life->active_processes, label);
  if (active.empty()) return true;
  // A close that seems to do nothing is otherwise invisible in the log.
  life->deps.log("[lifecycle] fechar a janela " + label + " com " + std::to_string(active.size()) +
                 " processo(s) ativo(s): confirmação pedida");
  if (auto h = states.get<EventsHandle>(); h && h->sink)
    h->sink->emit_to(label, "app://close-requested", close_requested_payload(shown(active)));
  return false;
}

void window_shutdown(const StateRegistry& states, const std::string& label) {
  auto life = states.get<LifecycleState>();
  if (!life) return;
  const LifecycleDeps& deps = life->deps;
  // Taken once, before any cancel: this list later names the worktrees to finish, when the
  // registry may no longer hold the entries.
  auto list = window_active_processes(states, *life->active_processes, label);
  auto runs = running_history_rows(states, list);
  auto core = states.get<CoreControl>();
  if (core && core->running()) {
    auto worktrees = states.get<git::WorktreeRegistry>();
    bool sent = true;
    for (const auto& m : window_cancel_messages(list)) {
      // Marked before the send, so the mark is already there when the core reacts to the cancel.
      if (worktrees) lifecycle_observe_core_message(*worktrees, m);
      if (auto err = core->send_line(json_dump(m)); !err.empty()) {
        deps.log("[lifecycle] cancelamento falhou: " + err);
        sent = false;
        break;
      }
    }
    if (sent) {
      // Reads the registry again at each look, so work that begins in this window during the wait
      // is waited for too. After a failed send there is no wait.
      auto late = wait_for_end(deps, [&] { return !window_active_processes(states, *life->active_processes, label).empty(); });
      if (late) deps.log("[lifecycle] processos da janela " + label + " ainda ativos após " + *late + "; fechando mesmo assim");
    }
  }
  worktrees_close_at_shutdown(states, deps, worktree_keys(list));
  history_rows_cancelled(states, deps, runs);
  if (auto err = deps.destroy_window(label); !err.empty())
    deps.log("[lifecycle] falha ao fechar a janela " + label + ": " + err);
  // The label goes only after the destroy call, so a close request that arrives in between still
  // passes as confirmed.
  auto confirmed = life->confirmed_labels.lock();
  if (!confirmed.poisoned()) confirmed->erase(label);
}

bool os_signal_shutdown(const StateRegistry& states) {
  auto life = states.get<LifecycleState>();
  if (!life) return false;
  // exchange lets exactly one caller through. From here on window_close_requested answers true and
  // app_close_confirm starts nothing.
  if (life->shutting_down.exchange(true)) return false;
  const LifecycleDeps& deps = life->deps;
  deps.log("[lifecycle] sinal do SO: cancelando processos ativos");
  auto worktrees = states.get<git::WorktreeRegistry>();
  if (worktrees) worktrees->mark_all_in_use_cancelled();
  auto& registry = *life->active_processes;
  // Read before the maps can be emptied below, or no run would be left to lead to its rows.
  auto runs = running_history_rows(states, active_processes_all(registry));
  auto core = states.get<CoreControl>();
  if (core && core->running()) {
    if (auto err = core->send_line("{\"type\":\"core.cancelAll\"}"); !err.empty()) {
      deps.log("[lifecycle] core.cancelAll falhou: " + err);
      empty_map(registry.sessions);
      empty_map(registry.runs);
    }
  } else {
    empty_map(registry.sessions);
    empty_map(registry.runs);
  }
  auto late = wait_for_end(deps, [&] { return !active_processes_all(registry).empty(); });
  if (late) deps.log("[lifecycle] processos ainda ativos após " + *late + "; encerrando mesmo assim");
  if (worktrees) {
    // Marked a second time to include worktrees that came into use during the wait; whatever the
    // snapshot still holds is then finished.
    worktrees->mark_all_in_use_cancelled();
    worktrees_close_at_shutdown(states, deps, worktrees->snapshot());
  }
  history_rows_cancelled(states, deps, runs);
  // _Exit runs no destructors or atexit handlers, so the process ends even when the event loop
  // cannot be reached.
  if (!deps.exit_request(0)) std::_Exit(0);
  return true;
}

// Later calls do nothing, and the `states` they bring is ignored.
void os_signal_watch_install(std::shared_ptr<const StateRegistry> states) {
  static std::once_flag once;
  std::call_once(once, [&] {
    struct sigaction sa {};
    sa.sa_handler = [](int) { os_signal_received.store(true); };
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume where possible, instead of
    // failing with EINTR in unrelated code.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // The copy of the shared_ptr keeps the registry alive for this detached thread. It handles one
    // signal and ends.
    std::thread([states] {
      while (!os_signal_received.load()) std::this_thread::sleep_for(kPoll);
      os_signal_shutdown(*states);
    }).detach();
  });
}

void register_lifecycle_commands(Dispatcher& d) {
  d.add({"app_close_confirm", Mode::Sync, [](Call& c) -> Json {
           std::string label = c.window();
           auto life = c.states().get<LifecycleState>();
           if (!life || life->shutting_down.load()) return nullptr;
           {
             auto confirmed = life->confirmed_labels.lock();
             // insert reports false for a label already present, so a second confirm starts no
             // second shutdown. The lock ends with this block because window_shutdown takes it
             // too, and `spawn` may run it inline.
             if (confirmed.poisoned() || !confirmed->insert(label).second) return nullptr;
           }
           const StateRegistry* states = &c.states();
           if (!life->deps.spawn([states, label] { window_shutdown(*states, label); })) {
             // Nothing was started, so the label is withdrawn and the user can confirm again.
             auto confirmed = life->confirmed_labels.lock();
             if (!confirmed.poisoned()) confirmed->erase(label);
             throw CommandError("não foi possível iniciar o encerramento da janela");
           }
           return nullptr;
         }});
  d.add({"app_close_cancel", Mode::Sync, [](Call& c) -> Json {
           std::string label = c.window();
           if (auto life = c.states().get<LifecycleState>()) {
             auto confirmed = life->confirmed_labels.lock();
             if (!confirmed.poisoned()) confirmed->erase(label);
           }
           return nullptr;
         }});
  // Lists the work of the whole process, not just that of the calling window; without a lifecycle
  // state the list is empty.
  d.add({"app_active_processes", Mode::Sync, [](Call& c) -> Json {
           auto life = c.states().get<LifecycleState>();
           if (!life) return Json::array();
           return active_list_json(shown(active_processes_all(*life->active_processes)));
         }});
}

}  // namespace nv::app
