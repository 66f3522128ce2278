// How the built norvane-core ends: signals, end of input, a reader that went away.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process.h"

namespace {

struct Core {
  nv::ChildHandle h;
  Core() {
    nv::ProcessSpec spec;
    spec.argv = {NV_CORE_BIN};
    std::string err;
    h = nv::spawn_child(spec, {}, &err);
    EXPECT_GT(h.pid, 0) << err;
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(h.in_fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // One output line, or "" when none comes (the poll limit only guards a hung test).
  std::string read_line() {
    std::string line;
    char c;
    for (;;) {
      pollfd p{h.out_fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return line;
      if (::read(h.out_fd, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  int wait_status() {
    int st = 0;
    ::waitpid(h.pid, &st, 0);
    return st;
  }
  ~Core() {
    for (int fd : {h.in_fd, h.out_fd, h.err_fd})
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST(CoreLifecycle, TerminatingSignalsExitWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Core c;
    c.send(R"({"type":"core.init","harnessRoot":"/nada","dataDir":"/nada"})");
    EXPECT_EQ(c.read_line(), R"({"type":"core.ready","harnessRoot":"/nada","harnessVersion":null})");
    ::kill(c.h.pid, sig);
    int st = c.wait_status();
    ASSERT_TRUE(WIFEXITED(st)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(st), 0) << "signal " << sig;
  }
}

TEST(CoreLifecycle, ReaderGoneDoesNotKillTheCore) {
  ::signal(SIGPIPE, SIG_IGN);  // ours; the core is started with the default action
  Core c;
  ::close(c.h.out_fd);
  c.h.out_fd = -1;
  // Far more than a pipe holds, so writes must fail rather than block.
  for (int i = 0; i < 2000; ++i)
    c.send(R"({"type":"project.stack","project":"/nao/existe","n":")" + std::string(100, 'x') + "\"}");
  ::close(c.h.in_fd);
  c.h.in_fd = -1;
  int st = c.wait_status();
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
