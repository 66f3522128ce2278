/*
 * Takes a page's request to the core: checks it, adds engine keys and sends it as one line of
 * JSON. It also answers questions about the core's status, a project's run lock and the harness.
 * The refusal check comes before any side effect; then cancelled worktrees are marked, the
 * automation is told and the starting window is recorded. A `run.start` with a project first tries
 * for that project's run lock, and a failed send takes back the starter entry and the lock. The
 * tables of starters, locks and last seen locks live in SidecarState, each behind its own guard.
 */
#include "src/core_link/requests.h"

#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "src/core_link/engines.h"
#include "src/core_link/neighbours.h"
#include "src/core_link/router.h"
#include "src/core_link/stale_runs.h"
#include "src/git/project_key.h"
#include "src/git/worktree_registry.h"

namespace nv::core_link {

namespace {

// Rebuilds the value as plain nlohmann::json, whose objects keep their keys sorted, while Json
// keeps the order of insertion. Arrays keep their order, but their elements are rebuilt too:
// [{"b":1,"a":2}] becomes [{"a":2,"b":1}].
nlohmann::json to_sorted(const Json& v) {
  if (v.is_object()) {
    nlohmann::json o = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_sorted(it.value());
    return o;
  }
  if (v.is_array()) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(to_sorted(e));
    return a;
  }
  return nlohmann::json(v);
}

// The keyring's engine keys go into requests that may start an engine and carry
// no engine environment of their own.
void add_engine_keys(SidecarState& state, Json& payload, const std::string& type) {
  if (type != "session.start" && type != "models.list" && type != "run.start") return;
  auto source = state.neighbour<EngineKeySource>();
  if (!source) return;
  auto it = payload.find("engineEnv");
  // Absent, null and {} all count as no environment. Anything else stays exactly as the page sent
  // it; keys are not merged into it.
  if (it != payload.end() && !it->is_null() && !(it->is_object() && it->empty())) return;
  auto keys = source->engine_env_for(payload);
  if (keys.empty()) return;
  Json env = Json::object();
  for (auto& [k, v] : keys) env[k] = v;
  payload["engineEnv"] = std::move(env);
}

// A later start under the same key replaces the window. A poisoned table is skipped without an
// error, so the request itself still goes on.
void remember_starter(Guarded<std::map<std::string, std::string>>& table, const std::string& key,
                      const std::string& window) {
  if (window.empty()) return;
  auto t = table.lock();
  if (!t.poisoned()) (*t)[key] = window;
}

void forget_starter(Guarded<std::map<std::string, std::string>>& table, const std::string& key) {
  auto t = table.lock();
  if (!t.poisoned()) t->erase(key);
}

// Two spellings of one program: the same text, or the same file once links are resolved.
bool same_program(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Both paths must resolve, so two missing files with different spellings do not match; a missing
  // one still matches its own exact text above.
  auto ca = nv::canonical_path(a), cb = nv::canonical_path(b);
  return ca && cb && *ca == *cb;
}

// The page does not speak for the application: only the application starts the core
// (`core.init`), and an engine the page names by its path is one that the engine
// discovery found or the user set. A fault in a rendered reply must not get to run any
// program it likes. "" or the refusal.
std::string page_request_refusal(SidecarState& state, const std::string& type, const Json& payload) {
  if (type == "core.init") return "`core.init` só é enviado pelo próprio aplicativo";
  auto it = payload.find("enginePath");
  if (it == payload.end() || it->is_null()) return {};
  if (!it->is_string()) return "caminho de engine inválido";
  std::string path = it->get<std::string>();
  if (nv::trim(path).empty()) return {};
  // The engines are looked up again for each request that names a path, so a manual path saved a
  // moment ago already counts. Without a store, or when the lookup fails, the path is refused.
  if (auto store = state.neighbour<nv::store::Store>()) {
    auto found = engines_resolve_all(*store);
    if (found.ok())
      for (const auto& e : *found.value)
        if (e.path && same_program(*e.path, path)) return {};
  }
  return "engine `" + nv::utf8_sanitize(path) +
         "` não é uma das encontradas nem a definida em Configurações › Engines";
}

}  // namespace

// The compact dump escapes line breaks inside strings, so the result is a single line. Bytes that
// are not UTF-8 become the replacement character; the default handler would throw.
std::string serialize_sorted(const Json& value) {
  return to_sorted(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns "" when the line was sent, and also when a run was blocked, since that is told by an
// event; other text is the refusal or the send error.
std::string core_request(SidecarState& state, const Json& payload_in, const std::string& window) {
  auto type = json_str_field(payload_in, "type");
  if (!type) return "payload precisa ser um objeto com campo `type`";
  if (std::string refused = page_request_refusal(state, *type, payload_in); !refused.empty()) return refused;
  // The keys go into this copy only. The automation below is given `payload_in`, which does not
  // carry them.
  Json payload = payload_in;
  add_engine_keys(state, payload, *type);
  std::string text = serialize_sorted(payload);

  // Marked before the line is sent, so the mark is already there when the core acts on the
  // cancellation.
  if (auto reg = state.neighbour<nv::git::WorktreeRegistry>()) {
    auto project = json_str_field(payload, "project");
    if (*type == "session.cancel" && project && !project->empty()) reg->mark_cancelled(*project);
    if (*type == "core.cancelAll") reg->mark_all_in_use_cancelled();
  }
  if (auto automation = state.neighbour<AutomationHook>()) automation->observe_request(payload_in);

  // Kept so that a failed send can take the entry back. The entry is made before sending, so that
  // a reply that comes at once finds its window.
  std::optional<std::string> session_started;
  if (*type == "session.start") {
    if (auto sid = json_str_field(payload, "sessionId"); sid && !sid->empty()) {
      remember_starter(state.session_starters, *sid, window);
      session_started = sid;
    }
  }

  auto project = json_str_field(payload, "project");
  // Only a `run.start` whose `project` is a string goes on to the lock; everything else is sent
  // here.
  if (*type != "run.start" || !project) {
    std::string err = core_send_line(state, text);
    if (!err.empty() && session_started) forget_starter(state.session_starters, *session_started);
    return err;
  }

  const std::string& p = *project;
  auto acquired = run_lock_acquire(state.data_dir, nv::git::canonicalize_or_same(p), "gui", state.deps.pid);
  if (acquired.busy) {
    // Another run holds the project. Nothing is sent to the core; the asking window gets an event
    // shaped like the core's own, provided there is a sink and a window name.
    Json blocked = Json::object();
    blocked["project"] = p;
    blocked["reason"] = run_active_message(acquired.busy->run_id);
    blocked["type"] = "run.blocked";
    if (state.deps.sink && !window.empty()) state.deps.sink->emit_to(window, "core://event", blocked);
    return {};
  }
  // A lock that could not be taken for any reason other than a running run is only logged, and the
  // run is still sent.
  if (!acquired.error.empty()) {
    state.deps.log("[norvane] trava de run indisponível: " + acquired.error);
  } else if (acquired.guard) {
    // Whichever guard has to go, the project's earlier one or the new one when the table is
    // poisoned, is moved out here and released after the table's own lock is dropped.
    std::unique_ptr<RunLockGuard> replaced;
    {
      auto locks = state.run_locks.lock();
      if (locks.poisoned()) {
        replaced = std::move(acquired.guard);
      } else {
        auto& entry = (*locks)[p];
        replaced = std::move(entry.guard);
        entry = RunLockEntry{std::move(acquired.guard), false, false};
      }
    }
    if (replaced) replaced->release();
  }
  remember_starter(state.run_starters, p, window);
  std::string err = core_send_line(state, text);
  if (!err.empty()) {
    forget_starter(state.run_starters, p);
    run_lock_release_project(state, p);
  }
  return err;
}

// `up` says only that a child is held in the state, not that it answers; a poisoned lock reads as
// down.
Json core_status(SidecarState& state) {
  bool up = false;
  {
    auto child = state.child.lock();
    up = !child.poisoned() && *child != nullptr;
  }
  Json j = Json::object();
  j["up"] = up;
  j["restarts"] = state.restarts.load();
  j["harnessRoot"] = state.harness_root;
  j["dataDir"] = state.data_dir;
  return j;
}

Json run_lock_get(SidecarState& state, const std::string& project) {
  const std::string key = nv::git::canonicalize_or_same(nv::trim(project));
  auto holder = run_lock_inspect(state.data_dir, key);
  std::optional<std::string> now_held;
  if (holder) now_held = holder->run_id;
  bool changed = true;
  {
    // A look counts as changed when the project is new to the table or its holder differs: none,
    // none, "r1", "r1", none gives yes, no, yes, no, yes. With a poisoned table `changed` stays
    // true and every look does the sweep.
    auto seen = state.lock_seen.lock();
    if (!seen.poisoned()) {
      auto it = seen->find(key);
      changed = it == seen->end() || it->second != now_held;
      (*seen)[key] = now_held;
    }
  }
  // A `norvane run` of this project killed while the window is open left its row
  // "running"; the windows look here every few seconds, so that is where the row learns
  // its end: at the first look at the project and when its lock changed, not at every
  // look of every window. Only rows of the command line: the window's own run is between
  // its lock's release and its recorded end right when the page looks again.
  if (changed) {
    if (auto store = state.neighbour<nv::store::Store>()) {
      // The sweep is a side job: its failure is logged and the caller still gets the lock's state.
      try {
        stale_runs_mark_failed(*store, state.data_dir, key, nv::now_seconds(), std::string("cli"));
      } catch (const std::exception& e) {
        state.deps.log(std::string("[norvane] execuções órfãs no histórico: ") + e.what());
      }
    }
  }
  if (!holder) return nullptr;
  Json j = Json::object();
  j["runId"] = holder->run_id;
  j["origin"] = holder->origin;
  j["reason"] = run_active_message(holder->run_id);
  return j;
}

// A valid, non-blank environment value wins and is returned trimmed; otherwise the "harness"
// folder inside the resources is used. Neither choice is checked on disk.
std::optional<std::string> harness_root_pick(const std::optional<std::string>& env_value,
                                             const std::optional<std::string>& resource_dir) {
  if (env_value && nv::utf8_valid(*env_value)) {
    std::string t = nv::trim(*env_value);
    if (!t.empty()) return t;
  }
  if (resource_dir) return (std::filesystem::path(*resource_dir) / "harness").string();
  return std::nullopt;
}

HarnessRoot harness_root_resolve(const std::optional<std::string>& resource_dir) {
  const char* env = std::getenv("NORVANE_HARNESS_ROOT");
  HarnessRoot r;
  r.root = harness_root_pick(env ? std::optional<std::string>(env) : std::nullopt, resource_dir);
  if (!r.root) r.error = "asset not found: harness root";
  return r;
}

// `version` is set only when the file is read, parses and has the field; otherwise `error` says
// which of these failed.
HarnessVersion harness_version_read(const std::string& root) {
  HarnessVersion v;
  std::string path = root + "/.claude-plugin/plugin.json";
  std::string err;
  auto text = nv::read_file(path, &err);
  if (!text) {
    v.error = err;
    return v;
  }
  std::string perr;
  auto parsed = nv::json_parse(*text, &perr);
  if (!parsed) {
    v.error = path + ": " + perr;
    return v;
  }
  auto version = json_str_field(*parsed, "version");
  if (!version) {
    v.error = path + ": sem campo version";
    return v;
  }
  v.version = *version;
  return v;
}

HarnessInfoResult harness_info(const std::optional<std::string>& resource_dir) {
  HarnessInfoResult r;
  auto root = harness_root_resolve(resource_dir);
  if (!root.root) {
    r.error = root.error;
    return r;
  }
  // An unreadable version is not an error here: its text is dropped and the page gets null. Only a
  // missing root fails the call.
  auto version = harness_version_read(*root.root);
  Json j = Json::object();
  j["root"] = *root.root;
  j["version"] = version.version ? Json(*version.version) : Json(nullptr);
  r.info = std::move(j);
  return r;
}

}  // namespace nv::core_link
