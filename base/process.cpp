/*
 * Starts child processes, moves data through their pipes and turns the way they ended into codes
 * and text. run_process drives the whole path: spawn_child resolves program and environment
 * through prepare, opens the pipes and starts the child, by posix_spawn or, when a parent-death
 * signal is wanted, by fork and exec. A poll loop then feeds input and collects output until both
 * output pipes close, the limit passes or poll fails, and wait_child reaps. Whoever calls
 * spawn_child directly owns the returned descriptors and the reaping; a pid of -1 means nothing
 * was started.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"

extern char** environ;

namespace nv {

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so "A=b=c" gives the value "b=c"; emplace keeps the first of two
    // entries with the same name.
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

std::string find_on_path(const std::string& program, const std::string& path_value) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  for (const auto& dir : split(path_value, ':')) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st{};
    // Directories usually pass the X_OK test too, hence the check for a regular file.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
  }
  return {};
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGBUS: return "SIGBUS";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "SIG" + std::to_string(sig);
  }
}

namespace {

// Everything exec needs, built before the fork because the child may not allocate. envp points
// into env_store and argv into the caller's ProcessSpec, so that spec must outlive this and a
// copied Prepared would still point at the first one's strings.
struct Prepared {
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  std::vector<char*> argv;
  std::string exe;
};

Prepared prepare(const ProcessSpec& spec) {
  Prepared p;
  auto env = spec.env ? *spec.env : current_environment();
  for (const auto& [k, v] : spec.env_set) env[k] = v;
  // Removal comes last: a name in both env_set and env_unset ends up absent.
  for (const auto& k : spec.env_unset) env.erase(k);
  for (const auto& [k, v] : env) p.env_store.push_back(k + "=" + v);
  // Pointers are taken only once env_store is complete, since a growing vector moves its strings.
  for (auto& s : p.env_store) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  for (const auto& a : spec.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  const std::string& prog = spec.argv.empty() ? std::string() : spec.argv[0];
  // The search uses the PATH the child will get, not ours, with a fixed list when it has none.
  auto it = env.find("PATH");
  p.exe = find_on_path(prog, it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin");
  return p;
}

// Resetting to -1 makes a second close harmless, which the shared clean-up paths rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor numbered 0 to 2 above the standard streams, keeping it
// close-on-exec; async-signal-safe. Returns 0 or the errno.
int lift_above_standard(int& fd) {
  if (fd < 0 || fd > 2) return 0;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return errno;
  ::close(fd);
  fd = lifted;
  return 0;
}

// Starts the child the way a fork would, through posix_spawn: the child shares our
// memory until its exec instead of copying our page tables, which on a large process
// (the window with its web view) costs more than the short git command it starts.
// Returns 0 or the errno of the failed start.
int spawn_shared(const ProcessSpec& spec, const SpawnOptions& opts, const Prepared& p, const int in[2],
                 const int out[2], const int err[2], pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&fa)) return e;
  if (int e = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&fa);
    return e;
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // setsid already makes the child a group leader, and a session leader may not call setpgid, so
  // only one of the two is asked for.
  if (spec.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  // Blocked and ignored signals survive an exec: the child gets an empty mask and the default
  // SIGPIPE whatever we had set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, flags);
  int e = 0;
  // Queues one standard stream, from its pipe end or /dev/null; after a first error the remaining
  // calls do nothing.
  auto stream = [&](bool piped, int fd, int target) {
    if (e) return;
    e = piped ? ::posix_spawn_file_actions_adddup2(&fa, fd, target)
              : ::posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_RDWR, 0);
  };
  stream(opts.pipe_stdin, in[0], 0);
  stream(opts.pipe_stdout, out[1], 1);
  stream(opts.pipe_stderr, err[1], 2);
  if (!e && spec.cwd) e = ::posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
  // posix_spawn returns the error number instead of setting errno.
  if (!e) e = ::posix_spawn(pid, p.exe.c_str(), &fa, &attr, p.argv.data(), p.envp.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&fa);
  return e;
}

}  // namespace

ChildHandle spawn_child(const ProcessSpec& spec, const SpawnOptions& opts, std::string* error) {
  ChildHandle h;
  if (spec.argv.empty()) {
    if (error) *error = "argumentos vazios";
    return h;
  }
  Prepared p = prepare(spec);
  if (p.exe.empty()) {
    if (error) *error = std::string(std::strerror(ENOENT));
    h.error_code = ENOENT;
    return h;
  }
  // -1 marks an end that was not opened, so fail can walk all four pairs at any stage.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  // Takes the errno by value, before the closes can change it, and returns a fresh handle that
  // carries no descriptors.
  auto fail = [&](int e) {
    for (int* pr : {in, out, err, status}) {
      close_fd(pr[0]);
      close_fd(pr[1]);
    }
    if (error) *error = std::strerror(e);
    ChildHandle failed;
    failed.error_code = e;
    return failed;
  };
  if ((opts.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
      (opts.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
      (opts.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0))
    return fail(errno);
  // A starter with standard streams closed gets pipe ends numbered 0 to 2, and placing
  // one stream could overwrite the pipe end another stream is still to be taken from.
  for (int* pr : {in, out, err})
    for (int i = 0; i < 2; ++i)
      if (int e = lift_above_standard(pr[i])) return fail(e);
  // Drops our copies of the child's ends: while we held a write end, reading the output would
  // never reach its end.
  auto started = [&](pid_t pid) {
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    h.pid = pid;
    h.in_fd = in[1];
    h.out_fd = out[0];
    h.err_fd = err[0];
    return h;
  };
  // The parent-death signal must be asked for in the child itself, between fork and exec.
  if (!spec.parent_death_signal) {
    pid_t pid = -1;
    if (int e = spawn_shared(spec, opts, p, in, out, err, &pid)) return fail(e);
    return started(pid);
  }
  // Carries the child's errno back. A successful exec closes the write end, so the parent reads 0
  // bytes; a failed step writes one int first.
  if (::pipe2(status, O_CLOEXEC) != 0) return fail(errno);
  for (int& fd : status)
    if (int e = lift_above_standard(fd)) return fail(e);
  const char* cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
  // Taken before the fork, so the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(errno);
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto report = [&](int e) {
      ssize_t r = ::write(status[1], &e, sizeof e);
      (void)r;
      ::_exit(127);
    };
    if (int e = lift_above_standard(null_fd)) report(e);
    if (spec.new_session) {
      if (::setsid() < 0) report(errno);
    } else if (spec.new_process_group) {
      if (::setpgid(0, 0) < 0) report(errno);
    }
    if (::prctl(PR_SET_PDEATHSIG, spec.parent_death_signal) < 0) report(errno);
    // We died between the fork and the request: nobody would ever send it.
    if (::getppid() != parent) ::_exit(127);
    // A descriptor already in its place (the starter had closed that standard stream)
    // keeps its close-on-exec flag through a dup2 onto itself: the flag is cleared
    // instead, or the child would start with that stream closed.
    auto place = [](int fd, int target) { return fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target); };
    if (place(opts.pipe_stdin ? in[0] : null_fd, 0) < 0) report(errno);
    if (place(opts.pipe_stdout ? out[1] : null_fd, 1) < 0) report(errno);
    if (place(opts.pipe_stderr ? err[1] : null_fd, 2) < 0) report(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (cwd && ::chdir(cwd) != 0) report(errno);
    ::execve(p.exe.c_str(), p.argv.data(), p.envp.data());
    report(errno);
  }
  // Our write end must go before the read, which otherwise would wait forever after a successful
  // exec.
  close_fd(status[1]);
  int child_errno = 0;
  ssize_t n;
  do n = ::read(status[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  close_fd(status[0]);
  // The child has reported a failure and is exiting; it is reaped here because the caller gets no
  // pid to wait for.
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    return fail(child_errno);
  }
  return started(pid);
}

// A normal exit leaves *signal and *core_dumped untouched, so callers set them beforehand. -1
// stands both for a death by signal and for a failed waitpid.
int wait_child(pid_t pid, int* signal, bool* core_dumped) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (signal) *signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  if (core_dumped) *core_dumped = WIFSIGNALED(st) && WCOREDUMP(st);
  return -1;
}

namespace {

std::string signal_words(int sig) { return std::to_string(sig) + " (" + signal_name(sig) + ")"; }

}  // namespace

std::string wait_status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal: " + signal_words(WTERMSIG(st)) + (WCOREDUMP(st) ? " (core dumped)" : "");
  if (WIFSTOPPED(st)) return "stopped (not terminated) by signal: " + signal_words(WSTOPSIG(st));
  if (WIFCONTINUED(st)) return "continued (WIFCONTINUED)";
  return "unknown wait status: " + std::to_string(st);
}

std::string exit_description(const ProcessResult& r) {
  // The signal is tested first, because exit_code is only -1 in that case.
  if (r.signal != 0) return "signal: " + signal_words(r.signal) + (r.core_dumped ? " (core dumped)" : "");
  return "exit status: " + std::to_string(r.exit_code);
}

ProcessResult run_process(const ProcessSpec& spec_in) {
  ProcessSpec spec = spec_in;
  // The kill at the limit addresses -pid, which needs the child to lead a group of its own.
  if (spec.timeout && !spec.new_session) spec.new_process_group = true;  // so the limit kills the tree
  ProcessResult r;
  SpawnOptions opts;
  opts.pipe_stdin = !spec.stdin_null;
  ChildHandle h = spawn_child(spec, opts, &r.error);
  if (h.pid < 0) {
    r.error_code = h.error_code;
    return r;
  }
  auto deadline = spec.timeout ? std::chrono::steady_clock::now() + *spec.timeout
                               : std::chrono::steady_clock::time_point::max();
  std::size_t in_off = 0;
  // With nothing to send, closing at once lets the child see the end of its input.
  if (h.in_fd >= 0 && spec.input.empty()) close_fd(h.in_fd);
  // A blocking write of a large input could hang both sides: the child stuck on a full output
  // pipe, we on its full input pipe.
  if (h.in_fd >= 0) ::fcntl(h.in_fd, F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (h.out_fd >= 0 || h.err_fd >= 0) {
    pollfd fds[3];
    int nf = 0;
    // Slots shift as streams close: once stdout is done, stderr takes slot 0. -1 means not polled
    // this round.
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (h.out_fd >= 0) { idx_out = nf; fds[nf++] = {h.out_fd, POLLIN, 0}; }
    if (h.err_fd >= 0) { idx_err = nf; fds[nf++] = {h.err_fd, POLLIN, 0}; }
    if (h.in_fd >= 0) { idx_in = nf; fds[nf++] = {h.in_fd, POLLOUT, 0}; }
    int wait_ms = -1;
    if (spec.timeout) {
      // Measured again each round, so steady output cannot extend the limit. Fractions are cut:
      // 0.4 ms left counts as 0 and times out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        r.timed_out = true;
        ::kill(-h.pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    int rc = ::poll(fds, nf, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& dst) {
      // A hang-up also leads to a read: bytes may still be in the pipe, and only a read of 0 or an
      // error closes it.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) return;
        close_fd(fd);
        return;
      }
      // With a cap of 10, 8 bytes held and 5 read, room is 2: two are kept and truncated is set.
      // Reading goes on past the cap so the child does not block on a full pipe.
      std::size_t room = spec.output_cap > dst.size() ? spec.output_cap - dst.size() : 0;
      if (static_cast<std::size_t>(n) > room) r.truncated = true;
      dst.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    };
    drain(idx_out, h.out_fd, r.out);
    // When merged, both streams share one cap and appear in the order they were read.
    drain(idx_err, h.err_fd, spec.merge_stderr ? r.out : r.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(h.in_fd, spec.input.data() + in_off, spec.input.size() - in_off);
      // A write may take only part of the input; the offset resumes there next round, and the pipe
      // is closed after the last byte.
      if (n > 0) in_off += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) close_fd(h.in_fd);
      if (in_off >= spec.input.size()) close_fd(h.in_fd);
    }
  }
  close_fd(h.in_fd);
  close_fd(h.out_fd);
  close_fd(h.err_fd);
  int sig = 0;
  bool dumped = false;
  // Also runs after a timeout, so a killed child is reaped and its signal recorded beside
  // timed_out.
  r.exit_code = wait_child(h.pid, &sig, &dumped);
  r.signal = sig;
  r.core_dumped = dumped;
  return r;
}

}  // namespace nv
