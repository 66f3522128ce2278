#pragma once
// Runs part of a test as an unprivileged user. Root reads and writes past every
// permission, so what a permission must stop cannot be seen as root: there the part runs
// in a child process that has dropped to the user the test run makes for such tests
// (tests/support/unprivileged_user.sh, a CTest fixture); as any other user it runs in
// place. The child's failures are printed as usual and fail the test.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>

namespace nv::testing {

inline constexpr const char* kUnprivilegedUser = "norvane-test";

struct UnprivilegedUser {
  uid_t uid;
  gid_t gid;
  bool other;  // a user other than the test's own (the test runs as root)
};

// The user the parts run as; none when the test runs as root and the made user is missing.
inline std::optional<UnprivilegedUser> unprivileged_user() {
  if (::geteuid() != 0) return UnprivilegedUser{::geteuid(), ::getegid(), false};
  struct passwd* pw = ::getpwnam(kUnprivilegedUser);
  if (!pw || pw->pw_uid == 0) return std::nullopt;
  return UnprivilegedUser{pw->pw_uid, pw->pw_gid, true};
}

// Files a part is given as root are handed to the user first, so the part owns them.
inline void give_to_unprivileged_user(const std::string& path) {
  if (auto u = unprivileged_user(); u && u->other) {
    EXPECT_EQ(::lchown(path.c_str(), u->uid, u->gid), 0) << path;
  }
}

inline void as_unprivileged_user(const std::function<void()>& body) {
  auto user = unprivileged_user();
  ASSERT_TRUE(user) << "falta o usuário " << kUnprivilegedUser
                    << " dos testes sem privilégio: rode pelo ctest, cujo fixture o cria";
  if (!user->other) {
    body();
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) {
      std::perror("setuid");
      code = 3;
    } else {
      try {
        body();
      } catch (...) {
        std::fprintf(stderr, "exceção no processo sem privilégio\n");
        code = 2;
      }
      if (!code && ::testing::Test::HasFailure()) code = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a parte rodada como " << kUnprivilegedUser << " falhou (veja acima), estado " << status;
}

}  // namespace nv::testing
