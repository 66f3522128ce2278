// How the built norvane-core ends: signals, end of input, a reader that went away; and
// how it stays responsive when a project's files are hostile.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/support/temp_dir.h"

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
    // A core that hangs must not outlive the test.
    if (h.pid > 0 && ::waitpid(h.pid, nullptr, WNOHANG) == 0) {
      ::kill(h.pid, SIGKILL);
      ::waitpid(h.pid, nullptr, 0);
    }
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

// A state file committed as a FIFO or a link to a device never blocks or bloats the
// core's one loop: the snapshot is refused with the path and why, and the next request
// is answered right after it.
TEST(CoreLifecycle, HostileStateFilesLeaveTheCoreAnswering) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> make;
    const char* why;
  } cases[] = {
      {"run.tsv fila", "run.tsv", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, "não é um arquivo comum"},
      {"live.tsv fila", "live.tsv", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, "não é um arquivo comum"},
      {"run.tsv ligado a /dev/zero", "run.tsv", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "é um link simbólico"},
      {"live.tsv ligado a /dev/zero", "live.tsv", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       "é um link simbólico"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nv::testing::TempDir folder{"nv-hostile"};
    const fs::path& project = folder.path;
    nv::make_dirs(project / ".phases/state");
    if (std::string(c.file) == "live.tsv")
      nv::write_file_atomic(project / ".phases/state/run.tsv", "META\trun\tr1\n");
    c.make(project / ".phases/state" / c.file);
    {
      Core core;
      core.send(R"({"type":"core.init","harnessRoot":"/nada","dataDir":"/nada"})");
      EXPECT_EQ(core.read_line(), R"({"type":"core.ready","harnessRoot":"/nada","harnessVersion":null})");
      core.send(nv::json_dump(nv::Json{{"type", "run.snapshot"}, {"project", project.string()}, {"runId", "r1"}}));
      core.send(nv::json_dump(nv::Json{{"type", "project.stack"}, {"project", project.string()}}));
      nv::Json error = {{"type", "error"},
                        {"context", "runner"},
                        {"message", "não foi possível ler o estado do run: " + project.string() +
                                        "/.phases/state/" + c.file + " " + c.why},
                        {"project", project.string()}};
      EXPECT_EQ(core.read_line(), nv::json_dump(error));
      nv::Json snapshot = {{"type", "run.snapshot"}, {"project", project.string()}, {"runId", "r1"},
                           {"matched", false}, {"reason", "read_error"}};
      EXPECT_EQ(core.read_line(), nv::json_dump(snapshot));
      EXPECT_NE(core.read_line().find(R"("type":"project.stack")"), std::string::npos);
    }
  }
}
