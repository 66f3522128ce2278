// `run --detach` and the hidden `__supervise`: the supervisor runs in a session of its
// own, reports the start of the run on an inherited pipe, then follows the run like a
// foreground run without printing.
#include "src/cli/supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "src/desktop/data_dir.h"
#include "src/cli/commands.h"
#include "src/cli/helpers.h"
#include "src/cli/run_command.h"
#include "src/core_link/run_lock.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace nv::cli {

// Splits at the first space, so "started r1" gives Started with "r1". Started needs a run id,
// while blocked and error may come without text. Any other line gives nullopt, which lets the
// reader skip it.
std::optional<SupervisorReport> supervisor_line_parse(const std::string& raw) {
  std::string line = trim(raw);
  std::string kind = line, rest;
  if (auto sp = line.find(' '); sp != std::string::npos) {
    kind = line.substr(0, sp);
    rest = trim(line.substr(sp + 1));
  }
  if (kind == "started" && !rest.empty()) return SupervisorReport{SupervisorReport::Kind::Started, rest};
  if (kind == "blocked") return SupervisorReport{SupervisorReport::Kind::Blocked, rest};
  if (kind == "error") return SupervisorReport{SupervisorReport::Kind::Error, rest};
  return std::nullopt;
}

// The reader cuts its input at newlines, so the text is first made one line; a longer message
// would otherwise be split and its tail lost.
std::string supervisor_line(const SupervisorReport& r) {
  const char* kind = r.kind == SupervisorReport::Kind::Started   ? "started"
                     : r.kind == SupervisorReport::Kind::Blocked ? "blocked"
                                                                 : "error";
  return std::string(kind) + " " + trim(one_line(r.text)) + "\n";
}

namespace {

// Sends at most one report: the descriptor is taken by reference, closed and set to -1, so later
// calls return at once. Callers can thus report at each event without tracking whether the
// launcher was already told.
void supervisor_report(int& fd, SupervisorReport::Kind kind, const std::string& text) {
  if (fd < 0) return;
  std::string line = supervisor_line({kind, text});
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
  fd = -1;
}

// Rebuilds a command line from the parsed options. Options not given are left out for the
// supervisor to settle, and --detach is not among those passed on. The project goes along
// explicitly with -C.
std::vector<std::string> supervisor_args(const RunArgs& a, const std::string& project) {
  std::vector<std::string> args = {"__supervise"};
  if (a.engine) args.insert(args.end(), {"--engine", *a.engine});
  if (a.model) args.insert(args.end(), {"--model", *a.model});
  if (a.from) args.insert(args.end(), {"--from", std::to_string(*a.from)});
  if (a.max_cycles) args.insert(args.end(), {"--max-cycles", std::to_string(*a.max_cycles)});
  if (a.test_cmd) args.insert(args.end(), {"--test-cmd", *a.test_cmd});
  if (a.effort) args.insert(args.end(), {"--effort", *a.effort});
  if (a.phases) args.insert(args.end(), {"--phases", utf8_sanitize(*a.phases)});
  if (a.keep_going) args.push_back("--keep-going");
  if (a.no_verify) args.push_back("--no-verify");
  args.insert(args.end(), {"-C", project});
  return args;
}

// Starts the supervisor in a new session with null standard streams; only the write
// end of the report pipe survives the exec.
pid_t spawn_supervisor(const std::string& exe, const std::vector<std::string>& args, int keep_fd, std::string* error) {
  std::vector<std::string> env_store;
  // A value inherited from an outer supervisor is dropped, so the child finds just the one added
  // below.
  for (char** e = environ; e && *e; ++e)
    if (!starts_with(*e, "NORVANE_SUPERVISE_FD=")) env_store.emplace_back(*e);
  env_store.push_back("NORVANE_SUPERVISE_FD=" + std::to_string(keep_fd));
  // The arrays point into env_store and args, so they are filled only after the last push_back:
  // growth would move the strings. All this is done before the fork, which leaves the child little
  // more than system calls.
  std::vector<char*> envp, argv;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Tells the parent how the exec went. Both ends are close-on-exec, so a successful exec closes
  // the child's write end and the parent reads 0 bytes; a failure sends the errno value instead.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::strerror(errno);
    ::close(status[0]);
    ::close(status[1]);
    return -1;
  }
  if (pid == 0) {
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    auto fail = [&](int e) {
      ssize_t w = ::write(status[1], &e, sizeof e);
      (void)w;
      ::_exit(127);
    };
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) fail(errno);
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) fail(errno);
    // If the parent had a standard stream closed, open may have returned 0, 1 or 2, and closing
    // that would undo the redirection.
    if (null_fd > 2) ::close(null_fd);
    // In a session of its own the supervisor has no controlling terminal, so Ctrl-C in the user's
    // terminal does not reach it. A newly forked child is not a group leader, which setsid
    // requires.
    if (::setsid() < 0) fail(errno);
    // The report pipe was made close-on-exec; clearing the flag in the child alone keeps the
    // parent's copy from leaking into other programs.
    int flags = ::fcntl(keep_fd, F_GETFD);
    if (flags < 0 || ::fcntl(keep_fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) fail(errno);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(exe.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  ::close(status[1]);
  int child_errno = 0;
  ssize_t n;
  do n = ::read(status[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(status[0]);
  // A full int means the child failed before or at the exec and is exiting, so waiting for it here
  // is brief.
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    *error = std::strerror(child_errno);
    return -1;
  }
  // The supervisor lives on in its own session; a short-lived reaper thread is not
  // needed because this command ends right after reading the report.
  return pid;
}

// Starts the supervisor, waits for its first valid report and prints the run id, or a summary with
// --json. It returns 0 only for a Started report; a blocked run, an error, a timeout or an early
// end of the supervisor gives 1.
int detached_start(const CliContext& ctx, const RunArgs& args) {
  int exit_code = 0;
  auto where = cli_project_and_data(ctx, &exit_code);
  if (!where) return exit_code;
  const std::string& project = where->project;
  const std::string& data_dir = where->data_dir;
  std::string error;
  std::error_code ec;
  // Names the running executable itself, so the supervisor is the same program whatever PATH or
  // argv[0] say.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    cli_print_error(ctx.color, "executável corrente indisponível: " + ec.message());
    return 1;
  }
  // The supervisor's standard error is not the user's: the engine standing in for a
  // missing codex is settled and said here, and handed down as a given flag.
  RunArgs given = args;
  if (!given.engine) {
    std::string path_env, notice;
    // A store that cannot be opened is not fatal here: the engine is then chosen with an empty
    // path.
    try {
      if (auto st = store::store_open(data_dir)) path_env = cli_effective_path(*st);
    } catch (const std::exception&) {
    }
    std::string engine = default_run_engine(path_env, &notice);
    if (!notice.empty()) {
      cli_print_error(ctx.color, notice);
      given.engine = engine;
    }
  }
  auto sargs = supervisor_args(given, project);
  OutputSettings out = output_settings(ctx);
  cli_verbose(out, "supervisor: " + exe.string() + " " + shell_quote_join(sargs));
  auto canon = canonical_path(project);
  std::string canon_project = canon ? canon->string() : project;
  // An early answer for the common case. It takes no lock, so a run that starts after this check
  // is reported by the supervisor instead.
  if (auto holder = core_link::run_lock_inspect(data_dir, canon_project)) {
    cli_print_error(ctx.color, core_link::run_active_message(holder->run_id));
    return 1;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    cli_print_error(ctx.color, std::string("pipe: ") + std::strerror(errno));
    return 1;
  }
  // This process's write end is closed right after the call, because while it stayed open the
  // supervisor's death would not show as end of file.
  pid_t pid = spawn_supervisor(exe.string(), sargs, fds[1], &error);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    cli_print_error(ctx.color, "não foi possível iniciar o supervisor (`" + exe.string() + "`): " + error);
    return 1;
  }
  // The steady clock keeps the 60 seconds unaffected by changes of the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string buf;
  std::optional<SupervisorReport> report;
  std::string fail_text;
  while (!report && fail_text.empty()) {
    std::size_t nl;
    // Takes complete lines out of the buffer until one parses: with "abc\nstarted r1\n" the first
    // is dropped and the second becomes the report. A partial line waits for the next read.
    while (!report && (nl = buf.find('\n')) != std::string::npos) {
      report = supervisor_line_parse(utf8_sanitize(buf.substr(0, nl)));
      buf.erase(0, nl + 1);
    }
    if (report) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      fail_text = "o supervisor não confirmou o início do run a tempo";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 1, INT_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      fail_text = std::string("poll: ") + std::strerror(errno);
      break;
    }
    // The next pass finds no time left and sets the timeout message.
    if (rc == 0) continue;
    char chunk[1024];
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_text = std::string("falha ao ler o pipe do supervisor: ") + std::strerror(errno);
      break;
    }
    if (n == 0) {
      // End of file: a last line without its newline still counts as a report.
      report = supervisor_line_parse(utf8_sanitize(buf));
      if (!report) fail_text = "o supervisor terminou sem confirmar o início do run";
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!report) {
    cli_print_error(ctx.color, fail_text);
    return 1;
  }
  if (report->kind != SupervisorReport::Kind::Started) {
    cli_print_error(ctx.color, report->text);
    return 1;
  }
  // The lock gives the real start time. A short run may already have released it, and then the
  // current time stands in.
  auto holder = core_link::run_lock_inspect(data_dir, canon_project);
  std::int64_t started = holder ? holder->started_at : now_seconds();
  if (ctx.json) print_json_line(run_summary(report->text, "running", started, std::nullopt, 0, std::nullopt));
  else cli_write_stdout(report->text);
  return 0;
}

}  // namespace

int cli_run(const CliContext& ctx, const RunArgs& args) {
  if (args.detach) return detached_start(ctx, args);
  return cli_run_foreground(ctx, args);
}

// Prepares and starts the run, then follows its events until it ends. The first outcome goes to
// the launcher through the pipe, while the exit status depends on how the run ended. Without a
// usable descriptor the run is followed all the same, just unreported.
int cli_supervise(const CliContext& ctx, const RunArgs& args) {
  int report_fd = -1;
  if (const char* v = std::getenv("NORVANE_SUPERVISE_FD")) {
    std::string t = v;
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // At most ten digits after an optional sign, so atoll cannot overflow before the int range is
    // checked. "7" is accepted, while "7x" and "+" are not.
    bool valid = i < t.size() && t.size() - i <= 10;
    for (std::size_t k = i; valid && k < t.size(); ++k) valid = t[k] >= '0' && t[k] <= '9';
    long long n = valid ? std::atoll(t.c_str()) : 0;
    if (valid && n >= INT_MIN && n <= INT_MAX) {
      ::unsetenv("NORVANE_SUPERVISE_FD");
      // Descriptors 0 to 2 are the standard streams and are refused. The fcntl call fails if the
      // number is not open, and it keeps programs started by the run from holding the pipe, which
      // would delay the launcher's end of file.
      if (n >= 3 && ::fcntl(static_cast<int>(n), F_SETFD, FD_CLOEXEC) == 0) report_fd = static_cast<int>(n);
    }
  }
  ::signal(SIGHUP, SIG_IGN);
  std::string error;
  auto prep = run_prepare(ctx, args, static_cast<std::uint32_t>(::getpid()), &error);
  if (!prep) {
    supervisor_report(report_fd, SupervisorReport::Kind::Error, error);
    return 1;
  }
  auto run = start_run(*prep, &error);
  if (!run) {
    // A busy project is recognised by the opening words of the message, so changing that wording
    // would turn Blocked into Error.
    bool busy = starts_with(error, "Já existe um run");
    supervisor_report(report_fd, busy ? SupervisorReport::Kind::Blocked : SupervisorReport::Kind::Error, error);
    return 1;
  }
  int status = 1;
  for (;;) {
    auto ev = run->session->next_event();
    if (!ev) {
      // No event is not an end in itself: the wait goes on unless the lock is gone while the
      // session has not finished.
      if (!run->session->lock_held() && !run->session->finished()) break;
      continue;
    }
    if (auto* s = std::get_if<EvStarted>(&*ev)) {
      supervisor_report(report_fd, SupervisorReport::Kind::Started, s->run_id);
      continue;
    }
    if (auto* f = std::get_if<EvFinished>(&*ev)) {
      // Does nothing if the start was already reported; otherwise the launcher still learns the
      // run id.
      supervisor_report(report_fd, SupervisorReport::Kind::Started, f->run_id);
      status = f->status == "finished" ? 0 : 1;
      break;
    }
    if (auto* b = std::get_if<EvBlocked>(&*ev)) {
      supervisor_report(report_fd, SupervisorReport::Kind::Blocked, b->reason);
      break;
    }
    if (auto* f = std::get_if<EvFatal>(&*ev)) {
      supervisor_report(report_fd, SupervisorReport::Kind::Error, f->message);
      break;
    }
  }
  // Needs the session, so it comes before the teardown, and it may change the exit status.
  status = run_history_checked(false, *run->session, status);
  run->teardown();
  // Still open only when the loop ended without a report; closing it gives the launcher its end of
  // file.
  if (report_fd >= 0) ::close(report_fd);
  return status;
}

}  // namespace nv::cli
