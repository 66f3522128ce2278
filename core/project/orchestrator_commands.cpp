/*
 * Implements what the planning, init and ai-context commands do around a session. Each before()
 * first refuses documents that symbolic links lead out of the project, then returns a JSON state;
 * after() and should_end() receive that state and compare it with the disk. The orchestrators hold
 * no fields, so what they remember travels in the state. Planning turns changed files into an
 * artefact event and reads that event to decide the end, init compares snapshots, and ai-context
 * keeps whole documents and shows their differences through git.
 */
#include "core/project/orchestrator_commands.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/text.h"
#include "core/project/snapshot.h"

namespace nv::core {

namespace {
std::string clean_folder(std::string folder) {
  std::replace(folder.begin(), folder.end(), '\\', '/');
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

Json snapshot_json(const DocsSnapshot& s) {
  Json j = Json::array();
  for (const auto& [p, h] : s) j.push_back(Json::array({p, h}));
  return j;
}
// Anything but an array, such as null, gives an empty snapshot, against which files present now
// count as changes.
DocsSnapshot snapshot_from(const Json& j) {
  DocsSnapshot s;
  if (j.is_array())
    for (const auto& e : j) s.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return s;
}
}  // namespace

// Walks rel part by part from the real project folder; at is the place reached on disk, shown the
// path as written. Returns the first part that leads out and where to: with docs linked to /srv/x,
// "docs/agents/a.md" gives "docs" and "/srv/x". No value means that no such link was found or that
// the project folder cannot be resolved.
std::optional<std::pair<std::string, std::string>> link_out_of_project(const std::string& project,
                                                                      const std::string& rel) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  // Resolved first, as link targets are resolved too: a project opened through a link would
  // otherwise seem to lie outside itself.
  stdfs::path root = stdfs::canonical(project, ec);
  if (ec) return std::nullopt;
  stdfs::path at = root, shown;
  for (const auto& part : stdfs::path(rel)) {
    at /= part;
    shown /= part;
    // A chain of links is followed to its end, a dangling one to where it points.
    for (int hops = 0; hops < 40; ++hops) {
      auto st = stdfs::symlink_status(at, ec);
      if (ec || !stdfs::is_symlink(st)) break;
      stdfs::path target = stdfs::read_symlink(at, ec);
      if (ec) break;
      // A relative target counts from the folder holding the link: in /p/docs, "../../x" leads to
      // /x. The weak form accepts missing tail parts, so a dangling link still has a place to
      // judge.
      at = stdfs::weakly_canonical(target.is_absolute() ? target : at.parent_path() / target, ec);
      if (ec) break;
      if (!path_within(root, at)) return std::make_pair(shown.generic_string(), at.string());
    }
    // Below a part that does not exist there can be no links.
    if (!stdfs::exists(stdfs::symlink_status(at, ec))) break;
  }
  return std::nullopt;
}

// Stops at the first path that leads out; callers run it before taking a snapshot, so a refused
// project leaves no state.
void refuse_links_out(const std::string& project, const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (auto out = link_out_of_project(project, p))
      throw std::runtime_error(out->first + " é um link simbólico que leva para fora do projeto (" +
                               path_display(out->second) + ")");
}

DocsSnapshot snapshot_docs(const std::string& project, const std::string& folder) {
  // A folder that cannot be looked at yet is no documents yet.
  struct stat st{};
  if (::stat((project + "/" + clean_folder(folder)).c_str(), &st) != 0) return {};
  return snapshot_tree(project, folder);
}

std::vector<Json> diff_docs(const DocsSnapshot& before, const DocsSnapshot& after) {
  std::vector<Json> out;
  for (const auto& c : diff_snapshots(before, after)) out.push_back(Json{{"path", c.path}, {"change", c.change}});
  return out;
}

// Counts created and otherwise changed files per feature folder and picks the most created, then
// the most changed. With alpha at 1 and 3 and beta at 2 and 0, beta wins. Files directly in
// .spec/features/ belong to no slug and are skipped; if none remain there is no result.
std::optional<std::string> pick_slug(const std::vector<Json>& files) {
  const std::string prefix = ".spec/features/";
  std::map<std::string, std::pair<int, int>> counts;
  for (const auto& f : files) {
    std::string p = f["path"].get<std::string>();
    if (p.rfind(prefix, 0) != 0) continue;
    std::string rest = p.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) continue;
    auto& c = counts[rest.substr(0, slash)];
    (f["change"] == "criado" ? c.first : c.second)++;
  }
  std::optional<std::string> best;
  std::pair<int, int> bc{-1, -1};
  for (const auto& [name, c] : counts)  // name ascending: ties keep the first
    if (c.first > bc.first || (c.first == bc.first && c.second > bc.second)) {
      best = name;
      bc = c;
    }
  return best;
}

// phasesPath tells that PHASES.md exists in the chosen folder, not that it changed;
// planning_should_end looks for the change in files.
Json planning_artifacts(const std::string& project, const DocsSnapshot& before) {
  auto files = diff_docs(before, snapshot_docs(project, ".spec/features"));
  auto slug = pick_slug(files);
  Json phases = nullptr;
  if (slug) {
    std::string rel = ".spec/features/" + *slug + "/PHASES.md";
    struct stat st{};
    if (::stat((project + "/" + rel).c_str(), &st) == 0) phases = rel;
  }
  Json arr = Json::array();
  for (auto& f : files) arr.push_back(f);
  return Json{{"type", "command.artifacts"}, {"project", project}, {"files", arr},
              {"slug", slug ? Json(*slug) : Json(nullptr)}, {"phasesPath", phases}};
}

// The first command.artifacts event decides; later ones are not looked at. An old PHASES.md left
// untouched does not end the session, since its path must also be among the changed files.
std::optional<std::string> planning_should_end(const std::vector<Json>& events) {
  for (const auto& e : events) {
    if (e.value("type", Json("")) != Json("command.artifacts")) continue;
    if (!e["phasesPath"].is_string()) return std::nullopt;
    std::string pp = e["phasesPath"].get<std::string>();
    for (const auto& f : e["files"])
      if (f["path"] == pp) return "PHASES.md gravado em " + pp;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {
const char* const kInitArtifacts[] = {".spec/init/project-description.md", ".spec/init/user-stories.md",
                                      ".spec/init/database-schema.md", ".spec/init/project-phases.md"};

// Keeps the four known documents only, so a note or draft beside them does not end the init
// command.
DocsSnapshot snapshot_init(const std::string& project) {
  DocsSnapshot all = snapshot_docs(project, ".spec/init"), out;
  for (const auto& e : all)
    for (const char* a : kInitArtifacts)
      if (e.first == a) out.push_back(e);
  return out;
}

class PlanningOrchestrator : public Orchestrator {
 public:
  std::string command() const override { return "planning"; }
  std::optional<std::string> args(const Json& r) const override {
    if (r.contains("args") && r["args"].is_string()) return r["args"].get<std::string>();
    return std::nullopt;
  }
  Json before(const std::string& project, const Json&) override {
    refuse_links_out(project, {".spec/features"});
    return snapshot_json(snapshot_docs(project, ".spec/features"));
  }
  std::vector<Json> after(const std::string& project, const Json& state) override {
    return {planning_artifacts(project, snapshot_from(state))};
  }
  bool has_should_end() const override { return true; }
  std::optional<std::string> should_end(const std::string&, const Json&, const std::vector<Json>& events) override {
    return planning_should_end(events);
  }
  bool live_artifacts() const override { return true; }
};

// Reports no artefacts after a turn; should_end compares the disk with the snapshot itself, and
// one changed document is enough.
class InitOrchestrator : public Orchestrator {
 public:
  std::string command() const override { return "init"; }
  std::optional<std::string> args(const Json&) const override { return std::nullopt; }
  Json before(const std::string& project, const Json&) override {
    refuse_links_out(project, {std::begin(kInitArtifacts), std::end(kInitArtifacts)});
    return snapshot_json(snapshot_init(project));
  }
  std::vector<Json> after(const std::string&, const Json&) override { return {}; }
  bool has_should_end() const override { return true; }
  std::optional<std::string> should_end(const std::string& project, const Json& state, const std::vector<Json>&) override {
    auto changes = diff_docs(snapshot_from(state), snapshot_init(project));
    if (changes.empty()) return std::nullopt;
    std::string names;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (i) names += ", ";
      names += changes[i]["path"].get<std::string>().substr(std::string(".spec/init/").size());
    }
    return "artefato de .spec/init/ gravado: " + names;
  }
};
}  // namespace

std::unique_ptr<Orchestrator> planning_orchestrator() { return std::make_unique<PlanningOrchestrator>(); }
std::unique_ptr<Orchestrator> init_orchestrator() { return std::make_unique<InitOrchestrator>(); }

// The order here is the order of normalised ids, arguments and diff entries. The message texts
// below spell out the number 10, so a change to the list has to change them too.
const std::vector<std::pair<std::string, std::string>>& ai_context_artifacts() {
  static const std::vector<std::pair<std::string, std::string>> a = {
      {"AGENTS", "AGENTS.md"},
      {"CLAUDE", "CLAUDE.md"},
      {"project_overview", "docs/agents/project_overview.md"},
      {"architecture", "docs/agents/architecture.md"},
      {"tech_stack", "docs/agents/tech_stack.md"},
      {"coding_guidelines", "docs/agents/coding_guidelines.md"},
      {"domain_rules", "docs/agents/domain_rules.md"},
      {"api_contracts", "docs/agents/api_contracts.md"},
      {"data_model", "docs/agents/data_model.md"},
      {"dependencies", "docs/agents/dependencies.md"},
  };
  return a;
}

// Options that are not an object mean mode "all", in which ids are ignored. Otherwise one unknown
// id refuses the request. Accepted ids come out in table order without duplicates: architecture,
// AGENTS, AGENTS becomes AGENTS, architecture.
AiContextOptions normalize_ai_context_options(const Json& options) {
  Json o = options.is_object() ? options : Json::object();
  AiContextOptions out;
  out.mode = o.contains("mode") && o["mode"].is_string() ? o["mode"].get<std::string>() : "all";
  if (out.mode != "all" && out.mode != "include" && out.mode != "exclude")
    throw AiContextOptionsError("modo desconhecido: " + out.mode, "unknown-mode");
  std::vector<Json> raw;
  if (out.mode != "all" && o.contains("ids") && o["ids"].is_array())
    for (const auto& v : o["ids"]) raw.push_back(v);
  for (const auto& v : raw) {
    bool known = v.is_string() && std::any_of(ai_context_artifacts().begin(), ai_context_artifacts().end(),
                                              [&](const auto& a) { return a.first == v.get<std::string>(); });
    if (!known) throw AiContextOptionsError("id desconhecido: " + (v.is_string() ? v.get<std::string>() : json_dump(v)), "unknown-id");
  }
  for (const auto& [id, path] : ai_context_artifacts())
    for (const auto& v : raw)
      if (v == id) {
        out.ids.push_back(id);
        break;
      }
  if (out.mode == "include" && out.ids.empty()) throw AiContextOptionsError("selecione ao menos um artefato", "empty-include");
  // Comparing sizes works because duplicates are gone: ten ids are all ten.
  if (out.mode == "exclude" && out.ids.size() == ai_context_artifacts().size())
    throw AiContextOptionsError("excluir os 10 artefatos não gera nada", "exclude-all");
  out.adopt = o.contains("adopt") && o["adopt"] == Json(true);
  return out;
}

// Mode "include" with AGENTS and architecture plus adopt gives "+AGENTS +architecture --adopt";
// mode "all" without adopt gives an empty text, which args() turns into no value.
std::string ai_context_args(const AiContextOptions& o) {
  std::vector<std::string> parts;
  if (o.mode == "include")
    for (const auto& id : o.ids) parts.push_back("+" + id);
  if (o.mode == "exclude")
    for (const auto& id : o.ids) parts.push_back("-" + id);
  if (o.adopt) parts.push_back("--adopt");
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? " " : "") + parts[i];
  return s;
}

std::vector<std::string> ai_context_selected_paths(const AiContextOptions& o) {
  std::vector<std::string> out;
  for (const auto& [id, path] : ai_context_artifacts()) {
    bool listed = std::find(o.ids.begin(), o.ids.end(), id) != o.ids.end();
    if (o.mode == "all" || (o.mode == "include" && listed) || (o.mode == "exclude" && !listed)) out.push_back(path);
  }
  return out;
}

// Writes both versions to temporary files under a/ and b/ and lets git compare them. A missing
// side becomes an empty file, so a new document shows as added lines only. If git cannot give a
// whole diff, a message in parentheses comes back in its place.
std::string git_diff_no_index(const std::string& path, const std::optional<std::string>& before,
                              const std::optional<std::string>& after, const std::string& git_bin) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-diff-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return "(git diff indisponível: " + errno_text(errno) + ")";
  std::string dir = buf.data();
  std::string out;
  std::string a = dir + "/a/" + path, b = dir + "/b/" + path;
  make_dirs(std::filesystem::path(a).parent_path());
  make_dirs(std::filesystem::path(b).parent_path());
  write_file_atomic(a, before.value_or(""));
  write_file_atomic(b, after.value_or(""));
  ProcessSpec spec;
  // The two sides are temporary files: no external diff or textconv program, nor an
  // fsmonitor hook, that a configuration names has any business with them.
  spec.argv = {git_bin, "-c", "core.fsmonitor=false", "diff", "--no-index", "--no-ext-diff", "--no-textconv",
               "--no-color", "--no-prefix", "a/" + path, "b/" + path};
  // Running here keeps the temporary folder's name out of the diff, whose headers read a/ and b/
  // plus the document path.
  spec.cwd = dir;
  spec.output_cap = 16777216;
  // Inherited settings could tie git to a repository that has no part in this comparison.
  spec.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_NAMESPACE"};
  ProcessResult r = run_process(spec);
  // With --no-index git exits with 1 when the files differ, so that is success here. A truncated
  // output is refused rather than shown as a whole diff.
  if (r.error.empty() && !r.truncated && (r.exit_code == 0 || r.exit_code == 1)) {
    out = utf8_sanitize(r.out);
  } else {
    std::string why = !trim(r.err).empty() ? r.err : !r.error.empty() ? r.error : r.truncated ? "saída grande demais" : "git terminou com erro";
    out = "(git diff indisponível: " + trim(why) + ")";
  }
  remove_tree(dir);
  return out;
}

// Asks whether the selected files exist, not whether they changed: those present before the
// command count too. An empty selection never ends the session.
std::optional<std::string> ai_context_should_end(const std::string& project, const std::vector<std::string>& selected) {
  if (selected.empty()) return std::nullopt;
  for (const auto& p : selected) {
    struct stat st{};
    if (::stat((project + "/" + p).c_str(), &st) != 0) return std::nullopt;
  }
  if (selected.size() == ai_context_artifacts().size()) return std::string("os 10 artefatos canônicos existem em disco");
  return "os " + std::to_string(selected.size()) + " artefatos selecionados existem em disco";
}

namespace {
class AiContextOrchestrator : public Orchestrator {
 public:
  std::string command() const override { return "ai-context"; }
  std::optional<std::string> args(const Json& r) const override {
    std::string a = ai_context_args(normalize_ai_context_options(r.value("aiContext", Json::object())));
    if (a.empty()) return std::nullopt;
    return a;
  }
  Json before(const std::string& project, const Json& r) override {
    // Options are checked first, so a bad request fails before any document is read.
    auto opts = normalize_ai_context_options(r.value("aiContext", Json::object()));
    std::vector<std::string> paths;
    // Takes all ten paths, not just the selected ones, since after() reads and compares them all.
    for (const auto& [id, path] : ai_context_artifacts()) paths.push_back(path);
    refuse_links_out(project, paths);
    Json capture = Json::object();
    for (const auto& [id, path] : ai_context_artifacts()) {
      auto bytes = read_file(project + "/" + path);
      // Bytes kept as base64 so that documents with invalid UTF-8 survive the state.
      capture[path] = bytes ? Json(base64_encode(*bytes)) : Json(nullptr);
    }
    Json sel = Json::array();
    for (const auto& p : ai_context_selected_paths(opts)) sel.push_back(p);
    return Json{{"capture", capture}, {"selected", sel}};
  }
  // Expects the state made by before(). Unselected documents are compared as well, so a change
  // outside the selection still shows.
  std::vector<Json> after(const std::string& project, const Json& state) override {
    Json entries = Json::array();
    for (const auto& [id, path] : ai_context_artifacts()) {
      std::optional<std::string> before;
      const Json& c = state["capture"][path];
      if (c.is_string()) before = base64_decode(c.get<std::string>()).value_or("");
      std::optional<std::string> now = read_file(project + "/" + path);
      // A missing document and an empty one differ here, as only the first has no value; missing
      // on both sides is "sem alteração".
      if (before == now) entries.push_back(Json{{"path", path}, {"status", "sem alteração"}, {"diff", ""}});
      else entries.push_back(Json{{"path", path}, {"status", "alterado"}, {"diff", git_diff_no_index(path, before, now)}});
    }
    return {Json{{"type", "command.diff"}, {"project", project}, {"entries", entries}}};
  }
  bool has_should_end() const override { return true; }
  std::optional<std::string> should_end(const std::string& project, const Json& state, const std::vector<Json>&) override {
    std::vector<std::string> sel;
    for (const auto& p : state["selected"]) sel.push_back(p.get<std::string>());
    return ai_context_should_end(project, sel);
  }
};
}  // namespace

std::unique_ptr<Orchestrator> ai_context_orchestrator() { return std::make_unique<AiContextOrchestrator>(); }

}  // namespace nv::core
