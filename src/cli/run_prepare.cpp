/*
 * Gathers what a run needs before anything is started: the project, the data folder and store, the
 * harness, the PATH, the core's spawn spec and the run options. run_prepare does this in one pass,
 * and each step feeds later ones: the store yields the PATH, and the PATH decides the default
 * engine. A step that fails in a way the run can't do without ends it with nullopt.
 */
#include "src/cli/run_prepare.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "src/desktop/data_dir.h"
#include "src/cli/helpers.h"
#include "src/core_link/engines.h"
#include "src/core_link/resources.h"
#include "src/core_link/stale_runs.h"


namespace nv::cli {

OutputSettings output_settings(const CliContext& ctx) { return {ctx.json, ctx.quiet, ctx.verbose, ctx.color}; }

std::string shell_quote_join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // An empty word must be quoted, or it would vanish from the joined line.
    bool bare = !w.empty();
    for (unsigned char c : w)
      if (!(std::isalnum(c) && c < 0x80) && std::string("-_./=:,@%+").find(static_cast<char>(c)) == std::string::npos)
        bare = false;
    if (i) out += ' ';
    if (bare) {
      out += w;
    } else {
      out += '\'';
      // A single quote can't be escaped inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting reopened: it's becomes 'it'\''s'.
      for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      out += '\'';
    }
  }
  return out;
}

std::optional<std::string> cli_harness_root(std::string* error) {
  // A value that isn't blank wins over every other place and is returned as it stands, without a
  // check that the folder exists.
  if (const char* env = std::getenv("NORVANE_HARNESS_ROOT"); env && !is_blank(env)) return std::string(env);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) {
    if (error) *error = "raiz do harness indisponível (defina NORVANE_HARNESS_ROOT)";
    return std::nullopt;
  }
  auto dir = exe.parent_path();
  std::filesystem::path resources;
  // The resource folder the window reads too: beside the executable where a package
  // installs it, the sources' one for a build folder.
  if (auto beside = core_link::application_resource_dir()) {
    resources = *beside;
  } else if (auto lib = canonical_path(dir / "../lib/Norvane")) {
    resources = *lib;
  } else if (const char* appdir = std::getenv("APPDIR"); appdir && *appdir) {
    resources = std::string(appdir) + "/usr/lib/Norvane";
  } else {
    resources = "/usr/lib/Norvane";
  }
  return (resources / "harness").string();
}

std::string cli_effective_path(store::Store& store) { return core_link::effective_path(store); }

// Picks codex when it is on the PATH, else the first other engine found, with a notice naming it.
// If none is found the answer is still "codex" and the notice stays empty. `notice` must not be
// null.
std::string default_run_engine(const std::string& path_env, std::string* notice) {
  notice->clear();
  // engine name and the program the harness looks for on the PATH
  static const std::pair<const char*, const char*> order[] = {{"codex", "codex"}, {"claude", "claude"}, {"cursor", "agent"}};
  if (core_link::find_in_path("codex", path_env)) return "codex";
  for (const auto& [engine, program] : order) {
    if (!core_link::find_in_path(program, path_env)) continue;
    *notice = std::string("codex não está instalado; usando --engine ") + engine;
    return engine;
  }
  return "codex";
}

std::optional<PreparedRun> run_prepare(const CliContext& ctx, const RunArgs& flags, std::uint32_t pid,
                                       std::string* error) {
  PreparedRun p;
  auto project = cli_resolve_project(ctx, error);
  if (!project) return std::nullopt;
  p.project = *project;
  auto data_dir = app::data_dir_resolve(error);
  if (!data_dir) return std::nullopt;
  p.data_dir = *data_dir;
  // A run writes its log and the store: what an older version left open is made private
  // first (a failure is no reason to refuse the run).
  if (auto err = app::data_dir_make_private(p.data_dir); !err.empty())
    std::fprintf(stderr, "norvane: pasta de dados: não foi possível restringir o acesso: %s\n", err.c_str());
  try {
    p.store = store::store_open(p.data_dir);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
  if (!p.store) {
    if (error && error->empty()) *error = "store indisponível";
    return std::nullopt;
  }
  // Runs whose owner was killed before it could record their end.
  try {
    // Done before this run takes its lock. A failure here is ignored, as it concerns earlier runs
    // only.
    core_link::stale_runs_mark_failed(*p.store, p.data_dir, std::nullopt, now_seconds());
  } catch (const std::exception&) {
  }
  auto root = cli_harness_root(error);
  if (!root) return std::nullopt;
  p.harness_root = *root;
  // Needs the open store, and is needed by both the spawn spec and the engine choice below.
  p.path_env = cli_effective_path(*p.store);
  p.out = output_settings(ctx);
  cli_verbose(p.out, "data dir: " + p.data_dir);
  cli_verbose(p.out, "harness: " + p.harness_root);
  cli_verbose(p.out, "PATH efetivo: " + p.path_env);
  auto spec = core_spawn_spec(p.harness_root, p.data_dir, p.path_env, error);
  if (!spec) return std::nullopt;
  p.core = *spec;
  // An engine named by the user is taken without looking for its program, and leaves the notice
  // empty.
  p.options.engine = flags.engine ? *flags.engine : default_run_engine(p.path_env, &p.engine_notice);
  p.options.model = flags.model;
  p.options.effort = flags.effort;
  p.options.from = flags.from;
  p.options.max_cycles = flags.max_cycles.value_or(3);
  p.options.test_cmd = flags.test_cmd;
  p.options.verify = flags.no_verify ? "off" : "always";
  p.options.keep_going = flags.keep_going;
  // A path from the command line may hold bytes that aren't valid UTF-8; they are replaced because
  // the options are later sent as JSON.
  p.options.doc = flags.phases ? utf8_sanitize(*flags.phases) : ".spec/init/project-phases.md";
  p.pid = pid;
  return p;
}

}  // namespace nv::cli
