#include "base/liveness.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "base/fs.h"

namespace nv {

namespace {

bool valid_id(std::int64_t id) { return id >= 1 && id <= std::numeric_limits<std::int32_t>::max(); }

// The fields after the state: ppid, pgrp, …
struct StatFields {
  char state = '?';
  long long pgrp = 0;
};

std::optional<StatFields> read_stat(const std::string& pid_text) {
  auto text = read_file("/proc/" + pid_text + "/stat", nullptr);
  if (!text) return std::nullopt;
  auto state = proc_stat_state(*text);
  if (!state) return std::nullopt;
  StatFields f;
  f.state = *state;
  // After ") S ": ppid, then pgrp.
  auto close = text->rfind(')');
  const char* p = text->c_str() + close + 4;
  char* end = nullptr;
  std::strtoll(p, &end, 10);  // ppid
  f.pgrp = std::strtoll(end, nullptr, 10);
  return f;
}

bool gone_state(char s) { return s == 'Z' || s == 'X' || s == 'x'; }

}  // namespace

std::optional<char> proc_stat_state(std::string_view line) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size() || line[close + 1] != ' ') return std::nullopt;
  return line[close + 2];
}

bool process_alive(std::int64_t pid) {
  if (!valid_id(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto f = read_stat(std::to_string(pid));
  // Without /proc the signal test is all there is.
  return !f || !gone_state(f->state);
}

bool process_group_alive(std::int64_t pgid) {
  if (!valid_id(pgid)) return false;
  if (::kill(-static_cast<pid_t>(pgid), 0) != 0 && errno != EPERM) return false;
  DIR* d = ::opendir("/proc");
  if (!d) return true;
  bool alive = false;
  bool read_any = false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = read_stat(name);
    if (!f) continue;
    read_any = true;
    if (f->pgrp == pgid && !gone_state(f->state)) {
      alive = true;
      break;
    }
  }
  ::closedir(d);
  return alive || !read_any;
}

}  // namespace nv
