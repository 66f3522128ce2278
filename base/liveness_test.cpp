#include "base/liveness.h"
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nv;

namespace {
// A child leading its own group that has exited but is not reaped yet.
pid_t zombie_leader() {
  pid_t p = ::fork();
  if (p == 0) {
    ::setpgid(0, 0);
    ::_exit(0);
  }
  ::setpgid(p, p);  // either side may win the race; both ask for the same group
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT);
  return p;
}
}  // namespace

TEST(Liveness, StateOfAStatLine) {
  struct Case {
    const char* line;
    std::optional<char> state;
  } cases[] = {
      {"12 (sleep) S 1 12 12 0", 'S'},
      {"13 (a) b) Z 1 13 13 0", 'Z'},
      {"14 (x (y)) R 1", 'R'},
      {"15 (semfim", std::nullopt},
      {"16 (x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proc_stat_state(c.line), c.state) << c.line;
}

TEST(Liveness, ZombiesCountAsGone) {
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_TRUE(process_group_alive(::getpgrp()));
  for (std::int64_t bad : {0LL, -3LL, 2147483648LL}) {
    EXPECT_FALSE(process_alive(bad)) << bad;
    EXPECT_FALSE(process_group_alive(bad)) << bad;
  }
  pid_t z = zombie_leader();
  EXPECT_EQ(::kill(z, 0), 0);  // the signal test alone still sees it
  EXPECT_FALSE(process_alive(z));
  EXPECT_FALSE(process_group_alive(z));
  ::waitpid(z, nullptr, 0);
  EXPECT_FALSE(process_alive(z));
  EXPECT_FALSE(process_group_alive(z));
}

TEST(Liveness, DescendantsAndTheirGroupsAndZombiesCountAsGone) {
  // A shell in its own group with a child of its own: both are found under this process,
  // with the shell's group; once killed and before being reaped, the shell counts as gone.
  nv::ProcessSpec spec;
  spec.argv = {"sh", "-c", "sleep 30 & wait"};
  spec.new_process_group = true;
  nv::SpawnOptions opts{false, false, false};
  std::string error;
  nv::ChildHandle h = nv::spawn_child(spec, opts, &error);
  ASSERT_GT(h.pid, 0) << error;
  std::vector<nv::ProcInfo> found;
  for (int i = 0; i < 500 && found.size() < 2; ++i) {
    found = nv::proc_descendants(::getpid());
    if (found.size() < 2) ::usleep(10000);
  }
  ASSERT_EQ(found.size(), 2u);
  for (const auto& p : found) EXPECT_EQ(p.pgrp, h.pid);
  EXPECT_TRUE(nv::process_alive(h.pid));
  ::kill(-h.pid, SIGKILL);
  for (int i = 0; i < 500 && nv::process_alive(h.pid); ++i) ::usleep(10000);
  EXPECT_FALSE(nv::process_alive(h.pid));  // a zombie until reaped below
  EXPECT_TRUE(nv::proc_info(h.pid).has_value());
  nv::wait_child(h.pid);
  EXPECT_FALSE(nv::proc_info(h.pid).has_value());
  EXPECT_FALSE(nv::process_alive(h.pid));
}

// A session leader killed with SIGKILL leaves its children behind, one of them deaf to
// SIGTERM: both are found by the session and ended, the deaf one after the grace.
TEST(Liveness, LeftoversOfAKilledSessionLeaderAreEnded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl("/bin/sh", "sh", "-c", "sleep 300 & (trap '' TERM; exec sleep 301) & echo pronto; wait",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  for (int i = 0; i < 1000 && session_members(leader).size() < 3; ++i) ::usleep(10000);
  ASSERT_EQ(session_members(leader).size(), 3u);  // the shell and its two children
  ::kill(leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
  EXPECT_EQ(session_members(leader).size(), 2u);
  EXPECT_EQ(end_session_leftovers(leader, std::chrono::milliseconds(100)), 2u);
  EXPECT_TRUE(session_members(leader).empty());
  EXPECT_EQ(end_session_leftovers(leader, std::chrono::milliseconds(100)), 0u);
  EXPECT_TRUE(session_members(0).empty());
  ::close(fds[0]);
}
