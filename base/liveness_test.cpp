#include "base/liveness.h"

#include <gtest/gtest.h>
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
