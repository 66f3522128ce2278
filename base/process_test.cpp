#include "base/process.h"
#include "base/fs.h"
#include "base/liveness.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "tests/support/temp_dir.h"

using namespace nv;

TEST(Process, CollectsOutputAndExitCode) {
  ProcessSpec s;
  s.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  auto r = run_process(s);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, FeedsInputAndAppliesEnvironment) {
  ProcessSpec s;
  s.argv = {"sh", "-c", "cat; printf %s \"$NV_X\"; printf %s \"${HOME-unset}\""};
  s.stdin_null = false;
  s.input = "hello\n";
  s.env_set = {{"NV_X", "y"}};
  s.env_unset = {"HOME"};
  auto r = run_process(s);
  EXPECT_EQ(r.out, "hello\nyunset");
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  ProcessSpec s;
  s.argv = {"sh", "-c", "sleep 30 & sleep 30"};
  s.timeout = std::chrono::milliseconds(200);
  auto r = run_process(s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Process, MissingProgramAndOutputCap) {
  ProcessSpec s;
  s.argv = {"nv-no-such-program"};
  EXPECT_FALSE(run_process(s).error.empty());
  s.argv = {"sh", "-c", "head -c 100000 /dev/zero"};
  s.output_cap = 10;
  auto r = run_process(s);
  EXPECT_EQ(r.out.size(), 10u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
}

// How a child ended, in the words messages use, from statuses built by hand (every
// shape the kernel reports) and from children that really died with a core dump.
TEST(Process, WaitStatusTextNamesEveryEnding) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {0, "exit status: 0"},
      {3 << 8, "exit status: 3"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {(SIGSTOP << 8) | 0x7f, "stopped (not terminated) by signal: 19 (SIGSTOP)"},
      {0xffff, "continued (WIFCONTINUED)"},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_status_text(c.status), c.want) << c.status;

  ProcessResult killed;
  killed.signal = SIGSEGV;
  EXPECT_EQ(exit_description(killed), "signal: 11 (SIGSEGV)");
  killed.core_dumped = true;
  EXPECT_EQ(exit_description(killed), "signal: 11 (SIGSEGV) (core dumped)");
  ProcessResult exited;
  exited.exit_code = 2;
  EXPECT_EQ(exit_description(exited), "exit status: 2");
}

TEST(Process, AChildThatDumpedCoreSaysSo) {
  nv::testing::TempDir t;
  for (int sig : {SIGABRT, SIGSEGV}) {
    // The script raises its own limit; where the core goes (a file in its folder, or a
    // pipe to a collector that may refuse) is the kernel's choice, so the plain waitpid of
    // the same script says what the answer must be.
    const std::string script = "ulimit -c unlimited 2>/dev/null; kill -" + std::string(signal_name(sig)).substr(3) + " $$";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir(t.path.c_str()) != 0) ::_exit(127);
      ::execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(raw)) << raw;

    ProcessSpec s;
    s.argv = {"sh", "-c", script};
    s.cwd = t.str();
    auto r = run_process(s);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(r.core_dumped, static_cast<bool>(WCOREDUMP(raw))) << signal_name(sig);
    EXPECT_EQ(exit_description(r), wait_status_text(raw));
    if (WCOREDUMP(raw)) EXPECT_TRUE(ends_with(exit_description(r), " (core dumped)")) << exit_description(r);
  }
}

// A child asked to receive a signal when its starter dies does not outlive a
// starter killed with SIGKILL, which runs no clean-up of its own.
TEST(Process, ParentDeathSignalEndsTheChildWithItsStarter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t starter = ::fork();
  if (starter == 0) {
    ::close(fds[0]);
    ProcessSpec s;
    s.argv = {"sleep", "300"};
    s.parent_death_signal = SIGTERM;
    SpawnOptions o;
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
    ChildHandle h = spawn_child(s, o, nullptr);
    ssize_t w = ::write(fds[1], &h.pid, sizeof h.pid);
    (void)w;
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(fds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(fds[0]);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(process_alive(sleeper));
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (process_alive(sleeper) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_alive(sleeper));
  if (process_alive(sleeper)) ::kill(sleeper, SIGKILL);
}

// Children are started two ways (a fork when they must receive a signal at their
// starter's death, a shared start otherwise); both give the child the same folder,
// group, session, signal mask and dispositions and an empty standard input, and
// report a folder that cannot be entered as the start error.
TEST(Process, BothWaysOfStartingSetUpTheChildAlike) {
  nv::testing::TempDir folder{"nv-proc"};
  const std::string dir = folder.str();
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct Case {
    int death_signal;
    bool group, session;
  } cases[] = {{0, false, false}, {0, true, false}, {0, false, true},
               {SIGTERM, false, false}, {SIGTERM, true, false}, {SIGTERM, false, true}};
  std::string shared_null_fds;
  for (const auto& c : cases) {
    std::string name = std::to_string(c.death_signal) + (c.group ? " group" : "") + (c.session ? " session" : "");
    ProcessSpec s;
    s.argv = {"sh", "-c", "echo $$; pwd; cut -d' ' -f5,6 /proc/$$/stat; cat"};
    s.cwd = dir;
    s.parent_death_signal = c.death_signal;
    s.new_process_group = c.group;
    s.new_session = c.session;
    auto r = run_process(s);
    ASSERT_EQ(r.exit_code, 0) << name << r.err;
    auto lines = split(r.out, '\n');
    ASSERT_GE(lines.size(), 3u) << name << r.out;
    const std::string& pid = lines[0];
    EXPECT_EQ(lines[1], dir) << name;
    auto ids = split(lines[2], ' ');
    ASSERT_EQ(ids.size(), 2u) << name;
    EXPECT_EQ(ids[0] == pid, c.group || c.session) << name << ": group " << ids[0];
    EXPECT_EQ(ids[1] == pid, c.session) << name << ": session " << ids[1];
    EXPECT_EQ(lines.size() > 3 ? lines[3] : "", "") << name << ": standard input not empty";
    // The shell clears its mask on its own: the masks are read by the child itself.
    s.argv = {"sed", "-n", "s/^SigBlk:[[:space:]]*//p; s/^SigIgn:[[:space:]]*//p", "/proc/self/status"};
    auto masks = split(run_process(s).out, '\n');
    ASSERT_GE(masks.size(), 2u) << name;
    EXPECT_EQ(std::stoull(masks[0], nullptr, 16), 0u) << name << ": blocked " << masks[0];
    EXPECT_EQ(std::stoull(masks[1], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << name << ": ignored " << masks[1];

    // Nothing of the starter's leaks into the child beyond its three standard streams.
    // (The shared start leaves nothing; the test runner may hand down descriptors of its own.)
    s.argv = {"find", "/proc/self/fd", "-lname", "/dev/null"};
    std::string null_fds = run_process(s).out;
    if (&c == &cases[0]) shared_null_fds = null_fds;
    EXPECT_EQ(null_fds.rfind("/proc/self/fd/0\n", 0), 0u) << name << ": " << null_fds;
    EXPECT_EQ(null_fds, shared_null_fds) << name << ": descriptors open on /dev/null";

    s.cwd = dir + "/falta";
    auto bad = run_process(s);
    EXPECT_EQ(bad.error_code, ENOENT) << name;
    EXPECT_EQ(bad.error, std::strerror(ENOENT)) << name;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
}

// A starter that has closed some of its own standard streams still gives the child
// each stream it asked for: a pipe where piped, /dev/null elsewhere, on both ways of
// starting. Each case runs in a forked test process, since closing our own streams
// would blind the test runner.
TEST(Process, ChildStreamsAreRightWhenTheStarterClosedItsOwn) {
  nv::testing::TempDir folder{"nv-proc-closed"};
  struct Case {
    std::vector<int> closed;
    bool in, out, err;
  } cases[] = {{{0}, true, true, true},     {{1}, true, true, true},      {{2}, true, true, true},
               {{0, 1}, false, false, true}, {{0, 1}, true, true, true},  {{0, 1, 2}, true, true, true},
               {{0, 1, 2}, false, true, true}, {{0, 1, 2}, false, false, true}, {{1, 2}, false, true, false},
               {{0, 2}, true, false, true}};
  for (int death : {0, SIGTERM}) {
    for (const auto& c : cases) {
      std::string name = "closed";
      for (int fd : c.closed) name += " " + std::to_string(fd);
      name += std::string(c.in ? " in" : "") + (c.out ? " out" : "") + (c.err ? " err" : "") +
              (death ? " fork" : " shared");
      const std::string links = folder.str() + "/links";
      int report[2];
      ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
      pid_t tester = ::fork();
      ASSERT_GE(tester, 0);
      if (tester == 0) {
        ::close(report[0]);
        auto say = [&](const std::string& m) {
          ssize_t r = ::write(report[1], m.data(), m.size());
          (void)r;
        };
        for (int fd : c.closed) ::close(fd);
        ProcessSpec s;
        s.argv = {"sh", "-c",
                  "read x; echo \"out:$x\"; echo \"err:$x\" >&2; "
                  "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
                  "printf '%s\\n' \"$a\" \"$b\" \"$c\" > \"$1\"",
                  "sh", links};
        s.parent_death_signal = death;
        std::string error;
        ChildHandle h = spawn_child(s, {c.in, c.out, c.err}, &error);
        if (h.pid < 0) {
          say("start: " + error);
          ::_exit(1);
        }
        if (h.in_fd >= 0) {
          ssize_t r = ::write(h.in_fd, "a\n", 2);
          (void)r;
          ::close(h.in_fd);
        }
        auto drain = [](int fd) {
          std::string text;
          char buf[256];
          ssize_t n;
          while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
          return text;
        };
        std::string out = drain(h.out_fd), err = drain(h.err_fd);
        int code = wait_child(h.pid);
        std::string want_x = c.in ? "a" : "";
        std::string problems;
        if (code != 0) problems += " exit " + std::to_string(code);
        if (c.out && out != "out:" + want_x + "\n") problems += " out «" + out + "»";
        if (c.err && err != "err:" + want_x + "\n") problems += " err «" + err + "»";
        auto kinds = split(read_file(links).value_or(""), '\n');
        const bool piped[3] = {c.in, c.out, c.err};
        for (int n = 0; n < 3; ++n) {
          std::string link = n < static_cast<int>(kinds.size()) ? kinds[n] : "";
          bool ok = piped[n] ? link.rfind("pipe:", 0) == 0 : link == "/dev/null";
          if (!ok) problems += " fd " + std::to_string(n) + " «" + link + "»";
        }
        say(problems);
        ::_exit(problems.empty() ? 0 : 1);
      }
      ::close(report[1]);
      std::string said;
      char buf[512];
      ssize_t n;
      while ((n = ::read(report[0], buf, sizeof buf)) > 0) said.append(buf, n);
      ::close(report[0]);
      int status = 0;
      ::waitpid(tester, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ":" << said;
    }
  }
}
