#include "src/core_link/router.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "src/core_link/neighbours.h"
#include "src/git/worktree_registry.h"
#include "src/git/worktree_store.h"

namespace nv::core_link {

std::optional<std::string> json_str_field(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string session_key(const Json& message) {
  if (auto s = json_str_field(message, "sessionId")) return *s;
  if (auto s = json_str_field(message, "session_id")) return *s;
  return {};
}

void active_work_clear(ActiveWork& work) {
  {
    auto s = work.sessions.lock();
    if (!s.poisoned()) s->clear();
  }
  auto r = work.runs.lock();
  if (!r.poisoned()) r->clear();
}

bool active_work_empty(ActiveWork& work) {
  {
    auto s = work.sessions.lock();
    if (!s.poisoned() && !s->empty()) return false;
  }
  auto r = work.runs.lock();
  return r.poisoned() || r->empty();
}

void core_event_emit(SidecarState& state, const Json& value) {
  if (state.deps.sink) state.deps.sink->emit_all("core://event", value);
}

namespace {

// Path components, so "/a/b/" and "/a//b" compare equal and "/a/bc" is not inside "/a/b".
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') out.push_back("/");
  for (auto& c : nv::split(p, '/')) {
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

bool same_path(const std::string& a, const std::string& b) { return a == b || components(a) == components(b); }

bool contains_path(const std::string& folder, const std::string& path) {
  auto f = components(folder), p = components(path);
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

std::optional<std::string> exact(const std::vector<WindowDirectory::Window>& ws, const std::string& p) {
  for (auto& w : ws)
    if (same_path(w.project, p)) return w.label;
  return std::nullopt;
}

std::optional<std::string> deepest(const std::vector<WindowDirectory::Window>& ws, const std::string& p) {
  std::optional<std::string> best;
  std::size_t depth = 0;
  for (auto& w : ws) {
    if (!contains_path(w.project, p)) continue;
    std::size_t d = components(w.project).size();
    if (!best || d >= depth) {  // on a tie the later window wins
      best = w.label;
      depth = d;
    }
  }
  return best;
}

WindowTarget one(const std::optional<std::string>& label) {
  if (!label) return {};
  return {WindowTarget::One, *label};
}

// "run.state" meta pid as a decimal text: blanks around, one optional sign, no overflow.
std::optional<std::int64_t> parse_pid_text(const std::string& raw) { return nv::parse_int64(nv::trim(raw)); }

void step_active_work(SidecarState& state, const std::string& type, const std::string& project, const Json& msg) {
  auto work = state.neighbour<ActiveWork>();
  if (!work) return;
  if (type == "run.started") {
    std::string run = json_str_field(msg, "run").value_or("");
    auto runs = work->runs.lock();
    if (!runs.poisoned())
      (*runs)[project] = ActiveWorkEntry{"developer.sh (run " + run + ") em " + project, project, std::nullopt, "run"};
  } else if (type == "run.finished") {
    auto runs = work->runs.lock();
    if (!runs.poisoned()) runs->erase(project);
  } else if (type == "session.started") {
    std::string command = json_str_field(msg, "command").value_or("sessão");
    auto sessions = work->sessions.lock();
    if (!sessions.poisoned())
      (*sessions)[session_key(msg)] =
          ActiveWorkEntry{"/" + command + " em " + project, project, json_str_field(msg, "sessionId"), "sessão"};
  } else if (type == "session.result") {
    auto sessions = work->sessions.lock();
    if (!sessions.poisoned()) sessions->erase(session_key(msg));
  }
}

void step_worktree_rows(SidecarState& state, const std::string& type, const std::string& project, const Json& msg) {
  static const char* const kinds[] = {"run.started",     "run.blocked",    "session.started",
                                      "session.blocked", "session.result", "run.finished"};
  if (project.empty() || std::none_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return type == k; }))
    return;
  auto rows = state.neighbour<nv::git::WorktreeRows>();
  auto registry = state.neighbour<nv::git::WorktreeRegistry>();
  if (!rows || !registry) return;
  auto log = [&](const std::string& e) { state.deps.log("[worktree] evento não registrado: " + e); };
  std::int64_t now = nv::git::unix_now_secs();
  auto found = rows->find_by_path(project);
  if (!found.error.empty()) return log(found.error);
  if (!found.row) return;
  const auto& row = *found.row;
  std::string err;
  if (type == "run.started") {
    registry->insert(row.path);
    err = rows->set_execution(row.id, json_str_field(msg, "run").value_or(""), std::nullopt);
  } else if (type == "session.started") {
    registry->insert(row.path);
    err = rows->set_execution(row.id, json_str_field(msg, "session_id").value_or(""), json_str_field(msg, "command"));
  } else if (type == "run.blocked" || type == "session.blocked") {
    if (!row.execution_id) registry->release(row.path);
  } else if (type == "run.finished") {
    auto status = json_str_field(msg, "status").value_or("");
    std::string outcome = status == "finished" ? "ok" : status == "cancelado" ? "cancelada" : "falha";
    err = nv::git::worktree_finish(*rows, registry.get(), row, outcome, now);
  } else if (type == "session.result") {
    std::string outcome;
    if (registry->contains(row.path)) outcome = "cancelada";
    else if (msg.contains("is_error") && msg["is_error"].is_boolean() && msg["is_error"].get<bool>()) outcome = "falha";
    else outcome = "ok";
    err = nv::git::worktree_finish(*rows, registry.get(), row, outcome, now);
  }
  if (!err.empty()) log(err);
}

void step_attachments(SidecarState& state, const std::string& type, const Json& msg) {
  if (type != "session.result") return;
  auto sid = json_str_field(msg, "sessionId");
  if (!sid || sid->empty()) return;
  auto hook = state.neighbour<AttachmentsHook>();
  if (!hook) return;
  auto ids = hook->take_bound(*sid);
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  std::thread([hook, ids = std::move(ids)]() mutable { hook->remove_bound(std::move(ids)); }).detach();
}

void step_run_locks(SidecarState& state, const std::string& type, const Json& msg) {
  auto project_opt = json_str_field(msg, "project");
  if (!project_opt) return;
  const std::string& project = *project_opt;
  if (type == "run.started") {
    auto locks = state.run_locks.lock();
    if (locks.poisoned()) return;
    auto it = locks->find(project);
    if (it == locks->end()) return;
    it->second.started = true;
    if (it->second.guard)
      (void)run_lock_record_started(*it->second.guard, json_str_field(msg, "run").value_or(""), std::nullopt);
  } else if (type == "run.state") {
    const Json* meta = nullptr;
    if (msg.contains("run") && msg["run"].is_object() && msg["run"].contains("meta")) meta = &msg["run"]["meta"];
    if (!meta) return;
    auto pid_text = json_str_field(*meta, "pid");
    if (!pid_text) return;
    auto pid = parse_pid_text(*pid_text);
    if (!pid || *pid < 2) return;
    auto locks = state.run_locks.lock();
    if (locks.poisoned()) return;
    auto it = locks->find(project);
    if (it == locks->end() || !it->second.guard || it->second.guard->info().pgid) return;
    std::string run_id = it->second.guard->info().run_id;
    if (run_id.empty()) run_id = json_str_field(*meta, "run").value_or("");
    (void)run_lock_record_started(*it->second.guard, run_id, *pid);
  } else if (type == "run.blocked") {
    bool release = false;
    {
      auto locks = state.run_locks.lock();
      if (locks.poisoned()) return;
      auto it = locks->find(project);
      release = it != locks->end() && !it->second.started;
    }
    if (release) run_lock_release_project(state, project);
  } else if (type == "run.finished") {
    run_lock_release_project(state, project);
  }
}

void step_runner_error(SidecarState& state, const std::string& type, const Json& msg) {
  if (type != "error" || json_str_field(msg, "context") != std::optional<std::string>("runner")) return;
  std::vector<std::string> projects;
  {
    auto locks = state.run_locks.lock();
    if (locks.poisoned()) return;
    for (auto& [p, e] : *locks)
      if (!e.started) projects.push_back(p);
  }
  // The refused start never reaches its end: no window will wait for it.
  {
    auto starters = state.run_starters.lock();
    if (!starters.poisoned())
      for (auto& p : projects) starters->erase(p);
  }
  for (auto& p : projects) run_lock_release_project(state, p);
}

// A start the core refused (its reason is shown where the project's windows are).
bool refused_start(const std::string& type, const Json& msg) {
  if (type == "run.blocked" || type == "session.blocked") return true;
  return type == "error" && json_str_field(msg, "context") == std::optional<std::string>("session") &&
         json_str_field(msg, "message").value_or("").rfind("session.start recusado", 0) == 0;
}

// Work of that key that the core is still doing (a second start of it was refused).
bool still_active(SidecarState& state, bool run, const std::string& key) {
  auto work = state.neighbour<ActiveWork>();
  if (!work) return false;
  auto table = run ? work->runs.lock() : work->sessions.lock();
  return !table.poisoned() && table->count(key) > 0;
}

// The window that started a run or session whose end no window would see.
std::optional<std::string> take_starter(SidecarState& state, const std::string& type, const std::string& project,
                                        const Json& msg) {
  Guarded<std::map<std::string, std::string>>* table = nullptr;
  std::string key;
  bool run = type == "run.finished" || type == "run.blocked";
  if (type == "run.finished" || type == "session.result") {
    table = run ? &state.run_starters : &state.session_starters;
    key = run ? project : session_key(msg);
  } else if (refused_start(type, msg)) {
    table = run ? &state.run_starters : &state.session_starters;
    key = run ? project : session_key(msg);
    if (key.empty() || still_active(state, run, key)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto t = table->lock();
  if (t.poisoned()) return std::nullopt;
  auto it = t->find(key);
  if (it == t->end()) return std::nullopt;
  std::string label = it->second;
  t->erase(it);
  return label;
}

}  // namespace

WindowTarget window_for_project(SidecarState& state, const std::optional<std::string>& path) {
  auto dir = state.neighbour<WindowDirectory>();
  if (!path || !dir) return {WindowTarget::All, {}};
  const std::string& p = *path;
  auto windows = dir->project_windows();
  if (auto w = exact(windows, p)) return one(w);
  auto from_folder = [&](const std::string& f) -> WindowTarget {
    if (auto w = exact(windows, f)) return one(w);
    if (auto w = deepest(windows, p)) return one(w);
    return one(deepest(windows, f));
  };
  if (auto cached = dir->cached_project(p)) return from_folder(*cached);
  if (auto rows = state.neighbour<nv::git::WorktreeRows>()) {
    auto found = rows->find_by_path(p);
    if (found.error.empty() && found.row) {
      dir->cache_project(p, found.row->project_path);
      return from_folder(found.row->project_path);
    }
  }
  return one(deepest(windows, p));
}

void core_route_line(SidecarState& state, const std::string& line) {
  std::string parse_error;
  auto parsed = nv::json_parse(line, &parse_error);
  if (!parsed) {
    Json err = Json::object();
    err["context"] = "transport";
    err["message"] = "linha inválida do sidecar: " + parse_error;
    err["type"] = "error";
    core_event_emit(state, err);
    return;
  }
  const Json& msg = *parsed;
  auto type = json_str_field(msg, "type");
  std::string project = json_str_field(msg, "project").value_or("");
  if (type) {
    step_active_work(state, *type, project, msg);
    step_worktree_rows(state, *type, project, msg);
    if (auto automation = state.neighbour<AutomationHook>()) automation->observe_message(msg);
    step_attachments(state, *type, msg);
    if (msg.is_object()) {
      step_run_locks(state, *type, msg);
      step_runner_error(state, *type, msg);
    }
  }
  auto target = window_for_project(state, json_str_field(msg, "project"));
  if (!state.deps.sink) return;
  std::optional<std::string> starter;
  if (type) starter = take_starter(state, *type, project, msg);
  switch (target.kind) {
    case WindowTarget::All:
      state.deps.sink->emit_all("core://event", msg);
      break;
    case WindowTarget::One:
      state.deps.sink->emit_to(target.label, "core://event", msg);
      break;
    case WindowTarget::None:
      if (starter) state.deps.sink->emit_to(*starter, "core://event", msg);
      break;
  }
}

}  // namespace nv::core_link
