/*
 * Finds out which version of the bundled plugin codex has cached, installs the bundled one, and
 * blocks commands that need it when versions differ. bundled_plugin reads the shipped version and
 * marketplace name, and detect_plugin compares them with the cache folders. install_plugin runs
 * two codex commands in sequence and then checks the cache again before reporting success.
 * codex_plugin_block makes the same comparison without installing anything.
 */
#include "core/sessions/plugin_install.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/fs.h"
#include "base/text.h"
#include "core/sessions/codex_session.h"

namespace nv::core {

// Unreadable files, invalid JSON, a non-object, a missing key, a non-string value and a blank
// string all give nullopt, so callers need a single check.
std::optional<std::string> read_json_string(const std::string& path, const std::string& key) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto v = json_parse(*text);
  if (!v || !v->is_object() || !v->contains(key) || !(*v)[key].is_string()) return std::nullopt;
  std::string s = (*v)[key].get<std::string>();
  if (is_blank(s)) return std::nullopt;
  return s;
}

BundledPlugin bundled_plugin(const std::string& harness_root) {
  std::string root = harness_root + "/codex-plugin";
  auto version = read_json_string(root + "/.codex-plugin/plugin.json", "version");
  auto marketplace = read_json_string(root + "/.claude-plugin/marketplace.json", "name");
  if (!version || !marketplace)
    throw BundledPluginError("o plugin vq-harness embarcado no app não foi encontrado em " + root);
  return BundledPlugin{root, *version, *marketplace};
}

std::string plugin_cache_dir(const Env& env, const std::string& marketplace) {
  return codex_home(env) + "/plugins/cache/" + marketplace + "/vq-harness";
}

// A missing cache directory leaves the list empty and gives "missing". The bundled version counts
// as "current" when any folder holds it, even beside other versions.
PluginState detect_plugin(const Env& env, const BundledPlugin& plugin) {
  std::string cache = plugin_cache_dir(env, plugin.marketplace);
  std::vector<std::string> folders;
  if (DIR* d = ::opendir(cache.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::error_code ec;
      // The error_code overload reports failure as false instead of throwing, so an entry that
      // cannot be examined is skipped.
      if (std::filesystem::is_directory(cache + "/" + n, ec)) folders.push_back(n);
    }
    ::closedir(d);
  }
  // readdir gives no fixed order; sorting makes the version reported as "outdated" the same on
  // each call.
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> versions;
  // A folder without a readable plugin.json is represented by its own name.
  for (const auto& f : folders)
    versions.push_back(read_json_string(cache + "/" + f + "/.codex-plugin/plugin.json", "version").value_or(f));
  if (versions.empty()) return {"missing", std::nullopt};
  if (std::find(versions.begin(), versions.end(), plugin.version) != versions.end()) return {"current", plugin.version};
  return {"outdated", versions.back()};
}

// The timeout is tested first, so it is reported as such whether or not an exit code is present. A
// limit of 120000 ms reads as "120 s".
std::string step_failure(const std::string& label, const ExecResult& r, std::int64_t limit_ms) {
  std::string quoted = "`" + label + "`";
  if (r.timed_out)
    return quoted + " não terminou em " + std::to_string(std::lround(static_cast<double>(limit_ms) / 1000.0)) + " s";
  if (!r.code) return "não foi possível executar " + quoted;
  return quoted + " saiu com código " + std::to_string(*r.code);
}

namespace {
Json install_result(const std::string& status, const std::optional<std::string>& installed, const std::string& bundled,
                    const std::optional<std::string>& reason) {
  // installedVersion is present even when nothing is installed, as null; reason appears only when
  // one is given.
  Json r = {{"status", status}, {"installedVersion", installed ? Json(*installed) : Json(nullptr)}, {"bundledVersion", bundled}};
  if (reason) r["reason"] = *reason;
  return r;
}
}  // namespace

// Reports through done, which runs before this function returns if the bundled plugin cannot be
// read. The marketplace is added first because the second command names the plugin by that
// marketplace.
void install_plugin(const PluginInstallRequest& req, std::function<void(Json)> done) {
  BundledPlugin plugin;
  try {
    plugin = bundled_plugin(req.harness_root);
  } catch (const std::exception& e) {
    done(install_result("error", std::nullopt, "", "Não foi possível instalar o plugin: " + std::string(e.what()) + "."));
    return;
  }
  struct Step {
    std::string label;
    std::vector<std::string> args;
  };
  auto steps = std::make_shared<std::vector<Step>>(std::vector<Step>{
      {"codex plugin marketplace add", {"plugin", "marketplace", "add", plugin.root}},
      {"codex plugin add", {"plugin", "add", "vq-harness@" + plugin.marketplace}},
  });
  auto run = std::make_shared<std::function<void(std::size_t)>>();
  // The steps can finish after the caller's request is gone, so the callbacks work on a copy.
  PluginInstallRequest r = req;
  std::int64_t limit = req.timeout_ms > 0 ? req.timeout_ms : kPluginInstallTimeoutMs;
  // The function holds only a weak reference to itself, since a strong one would form a cycle and
  // never be freed. Each pending command's callback holds the strong reference that keeps it alive
  // until the next step.
  std::weak_ptr<std::function<void(std::size_t)>> weak_run = run;
  *run = [r, plugin, steps, limit, done, weak_run](std::size_t i) {
    // Both commands exiting with 0 is not enough: the cache must now contain the bundled version.
    if (i == steps->size()) {
      PluginState st = detect_plugin(r.env, plugin);
      if (st.state != "current")
        return done(install_result("error", st.installed_version, plugin.version,
                                   "O Codex concluiu a instalação, mas a versão do plugin vq-harness instalada (" +
                                       st.installed_version.value_or("nenhuma") + ") difere da embarcada no app (" +
                                       plugin.version + ")."));
      return done(install_result("ok", st.installed_version, plugin.version, std::nullopt));
    }
    ExecOptions opts;
    opts.env = r.env;
    opts.timeout_ms = static_cast<std::uint64_t>(limit);
    opts.stop_at_cap = false;
    auto self = weak_run.lock();
    run_command(*r.host.spawner, *r.host.clock, r.engine_path, (*steps)[i].args, std::move(opts),
                [r, plugin, steps, limit, done, i, self](ExecResult res) {
      // The first failed step ends the sequence. The cache is still read, so the result can tell
      // which version remains installed.
      if (res.error || res.timed_out || !res.code || *res.code != 0) {
        PluginState st = detect_plugin(r.env, plugin);
        return done(install_result("error", st.installed_version, plugin.version,
                                   "Não foi possível instalar o plugin vq-harness no Codex: " +
                                       step_failure((*steps)[i].label, res, limit) +
                                       ". Tente pelo terminal ou confira o login do Codex."));
      }
      (*self)(i + 1);
    });
  };
  (*run)(0);
}

std::optional<Json> codex_plugin_block(const std::string& project, const std::string& command,
                                       const std::string& harness_root, const Env& env) {
  // Chat uses no plugin command, so it is allowed before any plugin file is read.
  if (command == "chat") return std::nullopt;
  BundledPlugin plugin;
  try {
    plugin = bundled_plugin(harness_root);
  } catch (const std::exception& e) {
    return Json{{"type", "session.blocked"}, {"project", project}, {"code", "plugin_missing"},
                {"reason", "Não é possível abrir o comando: " + std::string(e.what()) + "."}};
  }
  PluginState st = detect_plugin(env, plugin);
  if (st.state == "current") return std::nullopt;
  // Testing installed_version here also guarantees that the dereferences in the outdated case
  // below have a value.
  if (st.state == "missing" || !st.installed_version)
    return Json{{"type", "session.blocked"}, {"project", project}, {"code", "plugin_missing"},
                {"reason", "O plugin vq-harness não está instalado no Codex (versão do app: " + plugin.version +
                               "). Instale-o para usar este comando."},
                {"bundledVersion", plugin.version}};
  return Json{{"type", "session.blocked"}, {"project", project}, {"code", "plugin_outdated"},
              {"reason", "O plugin vq-harness instalado no Codex (" + *st.installed_version + ") difere da versão do app (" +
                             plugin.version + "). Atualize-o para usar este comando."},
              {"installedVersion", *st.installed_version},
              {"bundledVersion", plugin.version}};
}

}  // namespace nv::core
