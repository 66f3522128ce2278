/*
 * Tells whether processes, groups and sessions are still running, and ends what a session has left
 * behind, using signals and /proc. read_stat turns one process's stat line into StatFields, and
 * each_process hands those of the listed processes to a callback, on which the group, session and
 * descendant searches are built. These searches count a zombie as gone. Each search reads /proc
 * afresh, so its answer is a snapshot that may be outdated by the time it is used.
 */
#include "base/liveness.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <thread>

#include "base/fs.h"

namespace nv {

namespace {

// Ids arrive as 64 bits and are cast to pid_t, so the upper bound keeps the cast from changing
// them. Zero and negatives are refused because kill reads them as groups, not as one process.
bool valid_id(std::int64_t id) { return id >= 1 && id <= std::numeric_limits<std::int32_t>::max(); }

// The fields after the state: ppid, pgrp, session, …
struct StatFields {
  char state = '?';
  long long ppid = 0;
  long long pgrp = 0;
  long long session = 0;
  unsigned long long start_ticks = 0;  // clock ticks after boot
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
  // The command name may itself hold parentheses and spaces, hence the search from the right: in
  // "7 (a) b) S 1 7 7" the last one precedes S, and four characters on stands the ppid, 1.
  const char* p = text->c_str() + close + 4;
  char* end = nullptr;
  f.ppid = std::strtoll(p, &end, 10);
  f.pgrp = std::strtoll(end, &end, 10);
  f.session = std::strtoll(end, &end, 10);
  // Then tty_nr … itrealvalue (15 fields), then starttime.
  for (int i = 0; i < 15 && end && *end; ++i) std::strtoll(end, &end, 10);
  f.start_ticks = end ? std::strtoull(end, nullptr, 10) : 0;
  return f;
}

bool gone_state(char s) { return s == 'Z' || s == 'X' || s == 'x'; }

// Calls `fn` with the pid text and fields of every process /proc lists; false when
// /proc cannot be read.
template <class F>
bool each_process(F&& fn) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read; it is then passed over.
    if (auto f = read_stat(name)) {
      if (fn(name, *f)) break;
    }
  }
  ::closedir(d);
  return true;
}

struct Member {
  std::int64_t pid = 0;
  std::int64_t pgrp = 0;
};

std::vector<Member> live_session_members(std::int64_t sid) {
  std::vector<Member> out;
  if (!valid_id(sid)) return out;
  each_process([&](const std::string& name, const StatFields& f) {
    if (f.session == sid && !gone_state(f.state)) out.push_back({std::atoll(name.c_str()), f.pgrp});
    return false;
  });
  return out;
}

}  // namespace

std::optional<char> proc_stat_state(std::string_view line) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size() || line[close + 1] != ' ') return std::nullopt;
  return line[close + 2];
}

bool process_alive(std::int64_t pid) {
  if (!valid_id(pid)) return false;
  // Signal 0 delivers nothing and only tests that the target exists; EPERM means it exists but may
  // not be signalled. A zombie passes this test too, hence the state check that follows.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto f = read_stat(std::to_string(pid));
  // Without /proc the signal test is all there is.
  return !f || !gone_state(f->state);
}

std::optional<ProcInfo> proc_info(pid_t pid) {
  auto f = read_stat(std::to_string(pid));
  if (!f) return std::nullopt;
  return ProcInfo{pid, static_cast<pid_t>(f->ppid), static_cast<pid_t>(f->pgrp), f->state};
}

std::vector<ProcInfo> proc_descendants(pid_t root) {
  std::vector<ProcInfo> all;
  each_process([&](const std::string& name, const StatFields& f) {
    if (!gone_state(f.state))
      all.push_back({static_cast<pid_t>(std::atoll(name.c_str())), static_cast<pid_t>(f.ppid),
                     static_cast<pid_t>(f.pgrp), f.state});
    return false;
  });
  std::vector<ProcInfo> out;
  std::vector<pid_t> parents = {root};
  // Walks the tree from one snapshot. With 11 a child of 10 and 12 a child of 11, root 10 yields
  // 11, which is then searched as a parent and yields 12.
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& p : all)
      if (p.ppid == parent && p.pid != root) {
        out.push_back(p);
        parents.push_back(p.pid);
      }
  }
  return out;
}

bool process_group_alive(std::int64_t pgid) {
  if (!valid_id(pgid)) return false;
  if (::kill(-static_cast<pid_t>(pgid), 0) != 0 && errno != EPERM) return false;
  bool alive = false;
  bool read_any = false;
  bool listed = each_process([&](const std::string&, const StatFields& f) {
    read_any = true;
    // Overwritten for each process, but a match stops the walk, so the last value is the answer.
    alive = f.pgrp == pgid && !gone_state(f.state);
    return alive;
  });
  // When /proc gave no process at all, the signal test above decides, and it found the group.
  return !listed || alive || !read_any;
}

bool process_group_alive_since(std::int64_t pgid, std::int64_t since) {
  if (!valid_id(pgid)) return false;
  auto stat = read_file("/proc/stat", nullptr);
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (!stat || ticks <= 0) return false;
  auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return false;
  long long boot = std::atoll(stat->c_str() + at + 7);
  bool found = false;
  each_process([&](const std::string&, const StatFields& f) {
    // Whole seconds since the epoch, rounded down: boot at 1000 and 250 ticks at 100 per second
    // give 1002.
    long long started = boot + static_cast<long long>(f.start_ticks / static_cast<unsigned long long>(ticks));
    found = f.pgrp == pgid && !gone_state(f.state) && started >= since;
    return found;
  });
  return found;
}

std::vector<std::int64_t> session_members(std::int64_t sid) {
  std::vector<std::int64_t> pids;
  for (const auto& m : live_session_members(sid)) pids.push_back(m.pid);
  return pids;
}

std::size_t end_session_leftovers(std::int64_t sid, std::chrono::milliseconds grace) {
  auto left = live_session_members(sid);
  const std::size_t found = left.size();
  auto signal_all = [&](int sig) {
    // A set, so a group with several members is signalled once per round.
    std::set<std::int64_t> groups;
    for (const auto& m : left) groups.insert(m.pgrp);
    for (auto g : groups)
      if (valid_id(g)) ::kill(-static_cast<pid_t>(g), sig);
  };
  auto wait_empty = [&](std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The refreshed list also decides which groups SIGKILL goes to.
      left = live_session_members(sid);
    }
  };
  if (left.empty()) return 0;
  signal_all(SIGTERM);
  wait_empty(grace);
  if (!left.empty()) {
    signal_all(SIGKILL);
    wait_empty(std::chrono::seconds(2));
  }
  // Counts the members found at the start, even if some outlast both waits.
  return found;
}

}  // namespace nv
