#include "core/platform/lineage.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/fs.h"
#include "base/liveness.h"

namespace nv::core {

namespace {

struct LiveChild {
  std::string mark;
  bool own_group = false;
};

struct Registry {
  std::mutex mu;
  std::map<pid_t, LiveChild> live;
  unsigned long long next = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool is_live_child(pid_t pid) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.live.count(pid) != 0;
}

std::string mark_of(pid_t pid) {
  auto block = read_file("/proc/" + std::to_string(pid) + "/environ");
  return block ? lineage_mark_in(*block) : std::string();
}

}  // namespace

std::string lineage_mark_in(std::string_view block) {
  const std::string key = std::string(kLineageVariable) + "=";
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\0', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view entry = block.substr(start, end - start);
    if (entry.substr(0, key.size()) == key) return std::string(entry.substr(key.size()));
    start = end + 1;
  }
  return {};
}

std::string new_lineage_mark() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return std::to_string(::getpid()) + "-" + std::to_string(++r.next);
}

void lineage_started(pid_t pid, const std::string& mark, bool own_group) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.live[pid] = LiveChild{mark, own_group};
}

void lineage_exited(pid_t pid) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.live.erase(pid);
}

std::size_t end_leftovers() {
  const pid_t self = ::getpid();
  std::set<pid_t> live_pids, live_groups;
  std::set<std::string> live_marks;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    for (const auto& [pid, c] : r.live) {
      live_pids.insert(pid);
      if (c.own_group) live_groups.insert(pid);
      live_marks.insert(c.mark);
    }
  }
  std::set<pid_t> signalled;
  for (int pass = 0; pass < 10; ++pass) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, pid_t> group_of;
    for (const auto& p : proc_descendants(self)) {
      children[p.ppid].push_back(p.pid);
      group_of[p.pid] = p.pgrp;
    }
    std::vector<pid_t> victims;
    auto take_subtree = [&](pid_t top) {
      std::vector<pid_t> stack{top};
      while (!stack.empty()) {
        pid_t p = stack.back();
        stack.pop_back();
        victims.push_back(p);
        for (pid_t c : children[p]) stack.push_back(c);
      }
    };
    std::vector<pid_t> todo = children[self];
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      // A live child, and its group wherever its members are, end with that child.
      if (live_pids.count(p) || live_groups.count(group_of[p])) continue;
      std::string mark = mark_of(p);
      if (!mark.empty() && live_marks.count(mark)) continue;
      if (!mark.empty() || live_pids.empty()) {
        take_subtree(p);
        continue;
      }
      // Without a mark while children live: whose it is shows further down, if at all.
      for (pid_t c : children[p]) todo.push_back(c);
    }
    bool fresh = false;
    for (pid_t v : victims) {
      if (!signalled.insert(v).second) continue;
      fresh = true;
      ::kill(v, SIGKILL);
    }
    if (!fresh) break;
  }
  return signalled.size();
}

namespace {

// Looking through /proc costs milliseconds on a busy machine: at most one look per gap.
constexpr std::uint64_t kSweepGapMs = 100;

struct Sweeps {
  bool pending = false;
  std::uint64_t last = 0;
};

std::map<uv_loop_t*, Sweeps>& sweeps() {
  static std::map<uv_loop_t*, Sweeps> m;
  return m;
}

}  // namespace

void end_leftovers_soon(uv_loop_t* loop) {
  Sweeps& s = sweeps()[loop];
  if (s.pending) return;
  s.pending = true;
  const std::uint64_t now = uv_now(loop);
  const std::uint64_t due = s.last == 0 ? now : s.last + kSweepGapMs;
  // Keeps the loop alive until it has looked: a finished child's leftovers are ended
  // even when nothing else is left to run.
  auto* timer = new uv_timer_t;
  uv_timer_init(loop, timer);
  timer->data = loop;
  uv_timer_start(
      timer,
      [](uv_timer_t* t) {
        auto* loop = static_cast<uv_loop_t*>(t->data);
        Sweeps& s = sweeps()[loop];
        s.pending = false;
        s.last = uv_now(loop);
        end_leftovers();
        uv_close(reinterpret_cast<uv_handle_t*>(t), [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
      },
      due > now ? due - now : 0, 0);
}

namespace {

// Adopted processes that end are reaped here; a child libuv waits for is left to it.
// The next ended child is looked at without reaping it (WNOWAIT): when it is libuv's,
// libuv reaps it in this turn of the loop, and the look is repeated a moment later.
class UvOrphanReaper : public OrphanReaper {
 public:
  explicit UvOrphanReaper(uv_loop_t* loop) : box_(new Box) {
    box_->self = this;
    uv_signal_init(loop, &box_->sig);
    uv_timer_init(loop, &box_->retry);
    box_->sig.data = box_->retry.data = box_;
    uv_unref(reinterpret_cast<uv_handle_t*>(&box_->sig));
    uv_unref(reinterpret_cast<uv_handle_t*>(&box_->retry));
    uv_signal_start(&box_->sig, [](uv_signal_t* h, int) { static_cast<Box*>(h->data)->reap(); }, SIGCHLD);
    box_->reap();  // what ended before we listened
  }
  ~UvOrphanReaper() override {
    box_->self = nullptr;
    uv_signal_stop(&box_->sig);
    uv_timer_stop(&box_->retry);
    box_->open = 2;
    auto closed = [](uv_handle_t* h) {
      auto* b = static_cast<Box*>(h->data);
      if (--b->open == 0) delete b;
    };
    uv_close(reinterpret_cast<uv_handle_t*>(&box_->sig), closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&box_->retry), closed);
  }

 private:
  struct Box {
    uv_signal_t sig;
    uv_timer_t retry;
    UvOrphanReaper* self = nullptr;
    int open = 0;
    void reap() {
      if (!self) return;
      for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        if (is_live_child(info.si_pid)) {
          uv_timer_start(&retry, [](uv_timer_t* t) { static_cast<Box*>(t->data)->reap(); }, 10, 0);
          return;
        }
        ::waitpid(info.si_pid, nullptr, WNOHANG);
      }
    }
  };
  Box* box_;
};

}  // namespace

std::unique_ptr<OrphanReaper> adopt_orphans(uv_loop_t* loop) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return nullptr;
  return std::make_unique<UvOrphanReaper>(loop);
}

void end_all_descendants() {
  const pid_t self = ::getpid();
  // A member may start another before its end reaches it: sweep until none is left.
  for (int round = 0; round < 100; ++round) {
    auto left = proc_descendants(self);
    if (left.empty()) return;
    for (const auto& p : left) ::kill(p.pid, SIGKILL);
    ::usleep(1000);
  }
}

}  // namespace nv::core
