#include "src/desktop/data_dir.h"

#include <cstdint>
#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"

namespace nv::app {

namespace {
// Values read "as text": absent when they are not valid UTF-8.
std::optional<std::string> text_var(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (v && !utf8_valid(*v)) return std::nullopt;
  return v;
}

std::string join(std::string base, const std::string& part) {
  if (base.empty() || base.back() != '/') base += '/';
  return base + part;
}
}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> data_dir_pick(const std::optional<std::string>& override_text,
                                         const std::optional<std::string>& default_path) {
  if (override_text) {
    std::string t = trim(*override_text);
    if (!t.empty()) return t;
  }
  return default_path;
}

std::optional<std::string> data_dir_default(const EnvLookup& env) {
  auto xdg = text_var(env, "XDG_DATA_HOME");
  std::optional<std::string> base;
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else if (auto home = env("HOME")) {
    // HOME is taken as raw bytes and unchanged, even when empty.
    base = home->empty() ? std::string(".local/share") : join(join(*home, ".local"), "share");
  }
  if (!base) return std::nullopt;
  return join(*base, kAppIdentifier);
}

std::optional<std::string> data_dir_resolve(std::string* error, const EnvLookup& env) {
  auto dir = data_dir_pick(text_var(env, "NORVANE_DATA_DIR"), data_dir_default(env));
  if (!dir && error) *error = "diretório de dados indisponível (defina NORVANE_DATA_DIR ou HOME)";
  return dir;
}

std::optional<std::string> app_data_dir(std::string* error, const EnvLookup& env) {
  auto dir = data_dir_pick(text_var(env, "NORVANE_DATA_DIR"), data_dir_default(env));
  if (!dir && error) *error = "asset not found: app data dir";
  return dir;
}

std::optional<std::int64_t> pid_file_read(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return parse_int64(trim(*text));
}

}  // namespace nv::app
