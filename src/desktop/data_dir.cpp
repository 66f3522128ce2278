#include "src/desktop/data_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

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

namespace {

// Takes the group's and others' bits off one item of the kind wanted. Opened without
// following a link (but for the data folder itself, which the user may place anywhere),
// so a link planted in the folder never moves the tightening elsewhere. Answers the path
// when it is an item of that kind, else "" (a missing item is fine).
std::string tighten(const std::string& path, bool folder, std::string* first_error, bool follow = false) {
  int flags = (folder ? O_DIRECTORY : O_NONBLOCK) | O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && first_error->empty())
      *first_error = path + ": " + errno_text(errno);
    return "";
  }
  struct stat st{};
  bool kind = ::fstat(fd, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  if (kind && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0 && first_error->empty())
    *first_error = path + ": " + errno_text(errno);
  ::close(fd);
  return kind ? path : "";
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = folder.empty() ? nullptr : ::opendir(folder.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(join(folder, name));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string data_dir_make_private(const std::string& dir) {
  if (auto err = make_dirs(dir, kPrivateFolderMode); !err.empty()) return dir + ": " + err;
  std::string first_error;
  tighten(dir, true, &first_error, true);
  for (const char* name : {"norvane.sqlite", "norvane.sqlite-wal", "norvane.sqlite-shm"})
    tighten(join(dir, name), false, &first_error);
  // logs/: the window's log and its older generation, and one folder of run logs per project.
  std::string logs = tighten(join(dir, "logs"), true, &first_error);
  for (const auto& item : entries_of(logs)) {
    struct stat st{};
    if (::lstat(item.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      tighten(item, false, &first_error);
    } else if (S_ISDIR(st.st_mode)) {
      tighten(item, true, &first_error);
      for (const auto& run_log : entries_of(item)) tighten(run_log, false, &first_error);
    }
  }
  std::string conversations = tighten(join(dir, "conversations"), true, &first_error);
  for (const auto& item : entries_of(conversations)) tighten(item, false, &first_error);
  return first_error;
}

}  // namespace nv::app
