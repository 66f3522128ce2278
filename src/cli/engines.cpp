// `norvane engines` and `engines set-path`, and the engine probe `doctor` shares.
#include "src/cli/engines.h"

#include <cstdlib>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "src/cli/commands.h"
#include "src/cli/helpers.h"
#include "src/cli/run_prepare.h"
#include "src/store/store.h"

namespace nv::cli {

namespace {

// Default wait for the engine probe; engines_probe_limit lets an environment variable replace it.
constexpr std::chrono::seconds kProbeLimit{30};

// Names a JSON type for error messages. An object is what remains once the other kinds are ruled
// out.
std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "booleano";
  if (v.is_number()) return "número";
  if (v.is_string()) return "texto";
  if (v.is_array()) return "lista";
  return "objeto";
}

// Reads one member: required or not, text or boolean, null allowed where optional.
struct MemberReader {
  // Refers to the list item without copying it, so a reader must not outlive the message being
  // read.
  const Json& obj;
  std::size_t index;
  std::string* error;

  // Keeps the first reason only, and returns false so that callers can return it directly.
  bool fail(const std::string& why) {
    if (error && error->empty()) *error = "item " + std::to_string(index) + ": " + why;
    return false;
  }
  // T is either std::string or bool. Returns true with `out` untouched when an optional member is
  // absent or null. A required member that is null passes the absence test and fails the type test
  // instead, giving "esperado texto, veio null".
  template <class T>
  bool read(const char* key, bool required, std::optional<T>* out) {
    constexpr bool is_text = std::is_same_v<T, std::string>;
    auto it = obj.find(key);
    if (it == obj.end() || (!required && it->is_null())) {
      if (required) return fail(std::string("campo `") + key + "` ausente");
      return true;
    }
    if (is_text ? !it->is_string() : !it->is_boolean())
      return fail(std::string("campo `") + key + "`: esperado " + (is_text ? "texto" : "booleano") + ", veio " +
                  kind_of(*it));
    *out = it->template get<T>();
    return true;
  }
};

}  // namespace

// Pairs the name shown to users with the program looked up and probed; they differ for cursor,
// whose program is "agent". The order here is also the order of the rows and of the entries taken
// from PATH.
const std::array<EngineName, 3>& engine_table() {
  static const std::array<EngineName, 3> table{{{"claude", "claude"}, {"codex", "codex"}, {"cursor", "agent"}}};
  return table;
}

// Accepts the exact engine name only: "cursor" gives "agent", while "agent" itself gives nothing.
std::optional<std::string> engine_program(const std::string& engine) {
  for (const auto& e : engine_table())
    if (engine == e.engine) return std::string(e.program);
  return std::nullopt;
}

// All or nothing: one malformed item rejects the whole list, so callers never work with a partial
// set of statuses. An empty list is valid and gives an empty vector.
std::optional<std::vector<EngineStatus>> engine_statuses_read(const Json& message, std::string* error) {
  // Members can be looked up only in an object, so any other message takes the end iterator and is
  // reported as lacking the field.
  auto list = message.is_object() ? message.find("engines") : message.end();
  if (!message.is_object() || list == message.end()) {
    if (error) *error = "campo `engines` ausente";
    return std::nullopt;
  }
  if (!list->is_array()) {
    if (error) *error = "campo `engines`: esperado lista, veio " + kind_of(*list);
    return std::nullopt;
  }
  std::vector<EngineStatus> out;
  std::string why;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    if (!item.is_object()) {
      if (error) *error = "item " + std::to_string(i) + ": esperado objeto, veio " + kind_of(item);
      return std::nullopt;
    }
    MemberReader r{item, i, &why};
    std::optional<std::string> name, origin, auth;
    std::optional<bool> installed;
    EngineStatus s;
    // The chain stops at the first bad member, so the reported error follows this order and not
    // the order in the message.
    bool ok = r.read("name", true, &name) && r.read("path", false, &s.path) && r.read("origin", true, &origin) &&
              r.read("installed", true, &installed) && r.read("auth", true, &auth) &&
              r.read("version", false, &s.version) && r.read("versionOk", false, &s.version_ok) &&
              r.read("versionError", false, &s.version_error);
    if (!ok) {
      if (error) *error = why;
      return std::nullopt;
    }
    // These four were read as required, so each holds a value once the chain has succeeded.
    s.name = *name;
    s.origin = *origin;
    s.installed = *installed;
    s.auth = *auth;
    out.push_back(std::move(s));
  }
  return out;
}

// Entries carry the program name, not the engine name, and an engine without a path is still sent,
// with null.
Json engines_check_request(const std::vector<core_link::EngineEntry>& entries) {
  // A generic object: members in ascending order of their names.
  Json list = Json::array();
  for (const auto& e : entries) {
    Json j = Json::object();
    j["name"] = e.name;
    j["origin"] = e.origin;
    j["path"] = e.path ? Json(*e.path) : Json(nullptr);
    list.push_back(std::move(j));
  }
  Json req = Json::object();
  req["engines"] = std::move(list);
  req["type"] = "engines.check";
  return req;
}

// The variable counts only if all of it is a positive number: "5000" gives five seconds, while
// "5s", "0", "-1" or an empty value keep the default.
std::chrono::milliseconds engines_probe_limit() {
  const char* v = std::getenv("NORVANE_ENGINES_PROBE_TIMEOUT_MS");
  if (v && *v) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kProbeLimit;
}

// Sends one request and waits for its answer, ending with either statuses or an error text.
// Messages about other matters are skipped. The channel is neither started nor shut down here;
// that is the caller's part.
ProbeResult engines_probe_over(CoreChannel& core, const Json& request, std::chrono::milliseconds limit) {
  ProbeResult result;
  result.error = core.send(request);
  // An empty string from send means success.
  if (!result.error.empty()) return result;
  // One fixed deadline for the whole exchange. Were the limit applied to each receive, a steady
  // stream of unrelated messages could postpone the timeout forever.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline may have passed while a message was being handled; recv then gets zero rather
    // than a negative wait.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    auto r = core.recv(left);
    if (std::holds_alternative<Timeout>(r)) {
      result.error = "o norvane-core não respondeu a tempo";
      return result;
    }
    if (std::holds_alternative<Disconnected>(r)) {
      result.error = "o norvane-core terminou inesperadamente";
      return result;
    }
    const Json& m = std::get<Json>(r);
    if (!m.is_object()) continue;
    auto type = m.find("type");
    if (type == m.end() || !type->is_string()) continue;
    if (*type == "engines.status") {
      std::string why;
      result.statuses = engine_statuses_read(m, &why);
      // A malformed answer ends the wait as an error, since the expected reply has already come.
      if (!result.statuses) result.error = "engines.status inválido: " + why;
      return result;
    }
    auto context = m.find("context");
    // Only an error whose context is "engines" belongs to this request; other errors are ignored
    // and the wait goes on.
    if (*type == "error" && context != m.end() && *context == "engines") {
      auto msg = m.find("message");
      result.error = msg != m.end() && msg->is_string() ? msg->get<std::string>() : "erro do norvane-core";
      return result;
    }
  }
}

// Starts a core process, asks it once and shuts it down again, so every call pays for a start. If
// the start fails, the returned error is the one it wrote.
ProbeResult engines_probe(const std::string& data_dir, const std::string& path_env,
                          const std::vector<core_link::EngineEntry>& entries) {
  std::string herr;
  // An unavailable harness root does not stop the probe: the core is started with an empty root
  // and the reason is dropped.
  std::string root = cli_harness_root(&herr).value_or("");
  ProbeResult result;
  auto core = cli_core_start(root, data_dir, path_env, &result.error);
  if (!core) return result;
  result = engines_probe_over(*core, engines_check_request(entries), engines_probe_limit());
  // Runs after a failed or timed-out exchange too, because engines_probe_over reports through its
  // result.
  core->shutdown();
  return result;
}

// Joins what was found on disk with what the core reported. There is one row per engine in the
// table, even if neither source mentions it, and both are matched by program name, so cursor is
// looked up as "agent".
std::vector<EngineRow> engine_rows_build(const std::vector<core_link::EngineEntry>& entries,
                                         const std::optional<std::vector<EngineStatus>>& statuses) {
  std::vector<EngineRow> rows;
  for (const auto& t : engine_table()) {
    const core_link::EngineEntry* entry = nullptr;
    for (const auto& e : entries)
      if (e.name == t.program) {
        entry = &e;
        break;
      }
    const EngineStatus* status = nullptr;
    if (statuses)
      for (const auto& s : *statuses)
        if (s.name == t.program) {
          status = &s;
          break;
        }
    EngineRow row;
    row.name = t.engine;
    row.binary = t.program;
    if (entry) row.path = entry->path;
    row.origin = entry ? entry->origin : "none";
    // The core's verdict outranks the file check: an entry that exists but is reported as not
    // installed counts as not installed. Without a status, existence decides.
    row.installed = status ? status->installed : entry ? entry->exists : false;
    // Version and version error are copied only for installed engines, so a missing engine shows
    // neither.
    if (row.installed && status) row.version = status->version;
    if (row.installed && status) row.version_error = status->version_error;
    row.auth = status ? status->auth : "desconhecido";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Passes no manual path, so the result reflects PATH alone. It serves the case where the store
// cannot be opened.
std::vector<core_link::EngineEntry> engine_entries_from_path(const std::string& path_env) {
  std::vector<core_link::EngineEntry> entries;
  for (const auto& t : engine_table()) entries.push_back(core_link::engine_resolve_one(t.program, std::nullopt, path_env));
  return entries;
}

// Works on the text alone, without looking at the disk or following links. From "/home/u", the
// path "../bin/./codex" becomes "/home/u/../bin/./codex"; ".." removes "u" and "." is dropped,
// leaving "/home/bin/codex".
std::string engine_path_normalise(const std::string& cwd, const std::string& path) {
  std::string joined = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  for (auto& c : split(joined, '/')) {
    // Skipping empty pieces also collapses doubled slashes and removes a trailing one.
    if (c.empty() || c == ".") continue;
    if (c == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  // No parts left means the root itself, which would otherwise come out as an empty string.
  return out.empty() ? "/" : out;
}

// The name is padded to 7, one more than "claude", before painting, so that colour codes do not
// disturb the columns. An engine that is not installed shows its origin and path only if it has a
// path.
std::string engine_row_line(const EngineRow& row, bool colour) {
  std::string name = cli_paint(colour, TextStyle::Bold, pad_right(row.name, 7));
  if (row.installed)
    return name + " " + row.path.value_or("-") + " (" + row.origin + ") — " +
           row.version.value_or("versão não informada") + " — " + row.auth;
  std::string state = row.path ? "não encontrada (" + row.origin + ": " + *row.path + ")" : "não encontrada";
  return name + " " + cli_paint(colour, TextStyle::Yellow, state);
}

// Unknown path and version are written as null, not left out, so each row has the same members.
Json engine_row_json(const EngineRow& row) {
  Json j = Json::object();
  j["name"] = row.name;
  j["binary"] = row.binary;
  j["installed"] = row.installed;
  j["path"] = row.path ? Json(*row.path) : Json(nullptr);
  j["origin"] = row.origin;
  j["version"] = row.version ? Json(*row.version) : Json(nullptr);
  j["auth"] = row.auth;
  return j;
}

namespace {

// Every failure ends up in `error`, so there is a single place that reports and returns 1. The
// engine is checked before the path, and nothing is saved unless both pass. The path is not
// required to exist at this point.
int engines_set_path(const CliContext& ctx, store::Store& store, const std::string& engine, const std::string& typed) {
  std::string error;
  auto program = engine_program(engine);
  std::string path = trim(typed);
  if (!program) {
    error = "engine desconhecida: `" + engine + "`";
  } else if (path.empty()) {
    error = "caminho vazio";
  } else {
    // A relative path is anchored to the directory the command ran in; stored as typed, it would
    // change meaning with the next working directory.
    path = engine_path_normalise(ctx.cwd, path);
    try {
      // The save reports failure in two ways, by a returned text and by throwing, and both are
      // turned into the same message.
      error = core_link::engine_manual_path_save(store, *program, path);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!error.empty()) {
    cli_print_error(ctx.color, "não foi possível gravar o caminho de " + engine + ": " + error);
    return 1;
  }
  if (ctx.json) {
    Json j = Json::object();
    // Shows the engine name the user typed, although the path was saved under the program name.
    j["engine"] = engine;
    j["path"] = path;
    j["origin"] = "manual";
    print_json_line(j);
  } else {
    cli_print(false, ctx.color, path);
  }
  return 0;
}

}  // namespace

// Lists the engines or, given a pair of engine and path, stores that path. Unlike the doctor, it
// stops with 1 when the data folder or the store is unavailable.
int cli_engines(const CliContext& ctx, const std::optional<std::pair<std::string, std::string>>& set_path) {
  OutputSettings out = output_settings(ctx);
  auto data_dir = cli_data_dir(ctx);
  if (!data_dir) return 1;
  std::shared_ptr<store::Store> store;
  try {
    store = store::store_open(*data_dir);
  } catch (const std::exception& e) {
    cli_print_error(ctx.color, e.what());
    return 1;
  }
  // Leaves before any probing, so setting a path does not start the core.
  if (set_path) return engines_set_path(ctx, *store, set_path->first, set_path->second);

  std::vector<core_link::EngineEntry> entries;
  std::string path_env;
  try {
    auto resolved = core_link::engines_resolve_all(*store);
    if (!resolved.ok()) {
      cli_print_error(ctx.color, resolved.error);
      return 1;
    }
    entries = *resolved.value;
    path_env = core_link::effective_path(*store);
  } catch (const std::exception& e) {
    cli_print_error(ctx.color, e.what());
    return 1;
  }
  cli_verbose(out, "PATH efetivo: " + path_env);
  ProbeResult probe = engines_probe(*data_dir, path_env, entries);
  // A failed probe is reported but does not fail the command: the rows are still built from the
  // entries, with the login as "desconhecido", and the exit code stays 0.
  if (!probe.statuses) cli_print_error(ctx.color, "versão e auth indisponíveis: " + probe.error);
  auto rows = engine_rows_build(entries, probe.statuses);
  if (ctx.json) {
    Json list = Json::array();
    for (const auto& r : rows) list.push_back(engine_row_json(r));
    Json j = Json::object();
    j["engines"] = std::move(list);
    print_json_line(j);
  } else {
    for (const auto& r : rows) cli_print(false, ctx.color, engine_row_line(r, ctx.color));
  }
  return 0;
}

}  // namespace nv::cli
