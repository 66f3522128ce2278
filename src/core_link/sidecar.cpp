/*
 * Keeps one child process fed with lines and brings it back after it ends. A start spawns it,
 * writes the first message, puts the handle in the shared slot and only then starts the pump,
 * whose callbacks route the output and report the end. The end handler empties the slot, clears
 * what was noted as running, announces the end and may schedule another start. Both exit functions
 * set the exit flag before they touch the process, because the end handler reads that flag to
 * decide on locks and restarts.
 */
#include "src/core_link/sidecar.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <utility>

#include "base/developer_folders.h"
#include "base/liveness.h"
#include "base/process.h"
#include "base/text.h"
#include "src/core_link/neighbours.h"
#include "src/core_link/router.h"
#include "src/git/worktree_registry.h"

namespace nv::core_link {

// A pid of 0 counts as left empty. The sink, the states and effective_path get no default; their
// users here check for null.
LinkDeps link_deps_defaults(LinkDeps d) {
  if (!d.spawner) d.spawner = make_process_spawner();
  if (d.core_program.empty()) d.core_program = core_program_beside_executable();
  if (!d.after) {
    d.after = [](std::chrono::milliseconds delay, std::function<void()> fn) {
      // Nothing joins this thread, so fn must own what it uses; the restart holds the state by
      // shared_ptr.
      std::thread([delay, fn = std::move(fn)] {
        std::this_thread::sleep_for(delay);
        fn();
      }).detach();
    };
  }
  if (!d.log) d.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  if (!d.pid) d.pid = static_cast<std::uint32_t>(::getpid());
  if (!d.sleep) d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return d;
}

SidecarState::SidecarState(std::string root, std::string dir, LinkDeps d)
    : harness_root(std::move(root)), data_dir(std::move(dir)), deps(link_deps_defaults(std::move(d))) {}

Json core_down_payload(std::optional<int> code, std::optional<int> signal, std::uint32_t restarts, bool restarting) {
  Json j = Json::object();
  j["code"] = code ? Json(*code) : Json(nullptr);
  j["signal"] = signal ? Json(*signal) : Json(nullptr);
  j["restarts"] = restarts;
  j["restarting"] = restarting;
  return j;
}

namespace {

// Entries are moved out under the map's lock and released after it is dropped. A repeated call
// finds an empty map.
void release_all_locks(SidecarState& state) {
  std::map<std::string, RunLockEntry> taken;
  {
    auto locks = state.run_locks.lock();
    if (locks.poisoned()) return;
    taken = std::move(*locks);
    locks->clear();
  }
  run_locks_release_all(taken);
}

void core_ended(const std::shared_ptr<SidecarState>& sp, std::string& buffer, std::optional<int> code,
                std::optional<int> signal) {
  SidecarState& state = *sp;
  if (auto rest = take_core_line_rest(buffer)) core_route_line(state, *rest);
  {
    auto child = state.child.lock();
    // With the slot empty, core_send_line reports the core as unavailable instead of writing to a
    // dead process.
    if (!child.poisoned()) child->reset();
  }
  // During the exit the stop releases the locks itself, once the core's children are gone.
  if (!state.shutting_down.load()) release_all_locks(state);
  if (auto work = state.neighbour<ActiveWork>()) active_work_clear(*work);
  if (auto reg = state.neighbour<nv::git::WorktreeRegistry>()) reg->clear();
  if (auto automation = state.neighbour<AutomationHook>()) automation->reset_sessions();
  bool shutting = state.shutting_down.load();
  std::uint32_t n = state.restarts.fetch_add(1) + 1;
  // Ends 1 to 5 lead to a restart, the sixth does not; during the exit none does.
  bool restarting = n < 6 && !shutting;
  if (state.deps.sink) state.deps.sink->emit_all("core://down", core_down_payload(code, signal, n, restarting));
  if (restarting) {
    state.deps.after(std::chrono::milliseconds(500), [sp] {
      // The application may have begun its exit during the pause: a core started
      // now would outlive the exit handler's cancel-all.
      if (sp->shutting_down.load()) return;
      std::string err = sidecar_start(sp);
      if (!err.empty()) sp->deps.log("[norvane-core] falha ao reiniciar: " + err);
    });
  }
}

}  // namespace

std::string sidecar_start(const std::shared_ptr<SidecarState>& sp) {
  SidecarState& state = *sp;
  auto env = nv::current_environment();
  env["NORVANE_HARNESS_ROOT"] = state.harness_root;
  env["NORVANE_DATA_DIR"] = state.data_dir;
  std::optional<std::string> path = state.deps.effective_path ? state.deps.effective_path() : std::nullopt;
  if (path) {
    env["PATH"] = *path;
  } else {
    auto it = env.find("PATH");
    std::string own = it == env.end() ? std::string() : it->second;
    // An unset or non-UTF-8 PATH is passed as an empty string.
    env["PATH"] = nv::utf8_valid(own) ? own : std::string();
  }
  auto spawned = state.deps.spawner->spawn(state.deps.core_program, env);
  if (!spawned.child) return spawned.error;
  // Written before the handle is in the slot, so no request can get ahead of the first message.
  if (std::string err = spawned.child->write_all(core_init_message(state.harness_root, state.data_dir));
      !err.empty()) {
    // Abandoned: the input closes with the handle; its output is read and dropped so
    // the process is still reaped.
    spawned.child.reset();
    if (spawned.start_pump) spawned.start_pump(CoreOutput{});
    return err;
  }
  {
    // Stored before the pump starts: a core that dies at once is then still cleared from the slot
    // by its exit callback.
    auto child = state.child.lock();
    *child = spawned.child;
  }
  // Shared by the output and exit callbacks of this process only, so a half line never runs into
  // the next core's output.
  auto buffer = std::make_shared<std::string>();
  CoreOutput out;
  out.on_stdout = [sp, buffer](std::string_view chunk) {
    for (auto& line : split_core_lines(*buffer, chunk)) core_route_line(*sp, line);
  };
  out.on_stderr = [sp](std::string_view chunk) {
    std::string text = nv::utf8_sanitize(chunk);
    while (!text.empty() && std::string_view(" \t\r\n\v\f").find(text.back()) != std::string_view::npos)
      text.pop_back();
    sp->deps.log("[norvane-core] " + text);
  };
  out.on_read_error = [sp](const std::string& err) { sp->deps.log("[norvane-core] erro de leitura: " + err); };
  out.on_exit = [sp, buffer](std::optional<int> code, std::optional<int> signal) {
    core_ended(sp, *buffer, code, signal);
  };
  spawned.start_pump(std::move(out));
  return {};
}

std::string core_send_line(SidecarState& state, std::string_view line) {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  // Held through the write, so that lines from two callers do not mix.
  auto child = state.child.lock();
  if (child.poisoned()) return "estado do sidecar corrompido";
  if (!*child) return "sidecar indisponível";
  std::string err = (*child)->write_all(text);
  if (!err.empty()) return "falha ao escrever no sidecar: " + err;
  return {};
}

void core_shutdown_input(SidecarState& state) {
  state.shutting_down.store(true);
  {
    auto child = state.child.lock();
    // On a second call the input is already closed and nothing more is written.
    if (!child.poisoned() && *child && (*child)->input_open()) {
      (void)(*child)->write_all("{\"type\":\"core.cancelAll\"}\n");
      (void)(*child)->close_input();
    }
  }
  release_all_locks(state);
}

void core_stop(SidecarState& state, std::chrono::milliseconds limit) {
  state.shutting_down.store(true);
  std::shared_ptr<CoreChild> child;
  {
    auto slot = state.child.lock();
    // Taken out of the slot, so requests arriving from now on are refused while the core is being
    // killed.
    if (!slot.poisoned()) child = std::exchange(*slot, nullptr);
  }
  std::vector<nv::ProcInfo> started;
  if (child) {
    if (child->input_open()) (void)child->write_all("{\"type\":\"core.cancelAll\"}\n");
    // The core's children are found while it still is their parent.
    if (int pid = child->pid(); pid > 0) started = nv::proc_descendants(pid);
    child->kill();
    (void)child->close_input();
  }
  const pid_t own_group = ::getpgrp();
  std::set<pid_t> groups;
  for (const auto& p : started) {
    // Group ids 0 and 1 must not reach the negated kill below: kill(-1) addresses every process it
    // may signal and kill(0) the caller's own group. Processes sharing the application's group are
    // killed singly, or the application would die with them.
    if (p.pgrp > 1 && p.pgrp != own_group) groups.insert(p.pgrp);
    else ::kill(p.pid, SIGKILL);
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  // One deadline for the whole list: three stubborn processes cost about `limit` together, not
  // three times that.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& p : started) {
    while (nv::process_alive(p.pid) && std::chrono::steady_clock::now() < deadline)
      state.deps.sleep(std::chrono::milliseconds(20));
  }
  // A developer script killed here could not remove its temporary folder, and no core
  // start may come to sweep it.
  if (!started.empty()) nv::sweep_developer_folders(nv::developer_temp_root(std::getenv("TMPDIR")));
  release_all_locks(state);
}

void run_lock_release_project(SidecarState& state, const std::string& project) {
  std::unique_ptr<RunLockGuard> guard;
  {
    auto locks = state.run_locks.lock();
    if (locks.poisoned()) return;
    auto it = locks->find(project);
    if (it == locks->end()) return;
    // The guard leaves the map before its entry is erased, so its release runs after the map's
    // lock is gone.
    guard = std::move(it->second.guard);
    locks->erase(it);
  }
  if (guard) guard->release();
}

}  // namespace nv::core_link
