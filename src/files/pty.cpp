/*
 * Runs shells on pseudo-terminals and exposes them as `pty_*` commands. `open` forks the child,
 * learns over a pipe whether it started, files a session under a new id and starts a detached
 * reader thread. That thread sends output as data events, waits for the child, takes the session
 * out of the map, reaps the child and sends the exit event last. Writing, resizing and killing
 * look the session up by id under `mu_`, the lock the reader takes too.
 */
#include "src/files/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "src/bus/dispatcher.h"
#include "src/bus/events_handle.h"
#include "src/core_link/engines.h"
#include "src/files/commands.h"

extern char** environ;

namespace nv::files {

namespace {

using nv::app::CommandError;

std::string sys_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// One terminal: the master (for resizing), the writer, and the child to hang up. The
// child is reaped by the reader only after its entry left the registry, so a hang-up
// sent under the registry's lock never reaches a recycled process id.
struct PtyRegistry::Session {
  std::string window;
  int master = -1;
  int writer = -1;
  pid_t pid = -1;
  ~Session() {
    close_fd(writer);
    close_fd(master);
  }
};

PtyRegistry::PtyRegistry() = default;
PtyRegistry::~PtyRegistry() = default;

// Walks back over continuation bytes, at most three, until a lead byte tells how long its
// character is. For E2 82 it finds E2 at `back` 2, which needs 3 bytes, so the tail is 2. For F0
// 9F 98 80 the last three are continuations and the loop ends with 0, as a fourth byte completes
// the longest character.
std::size_t utf8_incomplete_tail(std::string_view b) {
  std::size_t n = b.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(b[n - back]);
    if (c >= 0x80 && c <= 0xBF) continue;
    std::size_t need = (c >= 0xC0 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF7) ? 4 : 0;
    return need > back ? back : 0;
  }
  return 0;
}

std::uint64_t PtyRegistry::open(const std::string& window, const PtyOpenOptions& options, const std::string& path,
                                PtyEmit emit) {
  std::string shell = "/bin/sh";
  // A value that is blank or not valid UTF-8 counts as unset and leaves `/bin/sh`.
  if (const char* s = std::getenv("SHELL"); s && nv::utf8_valid(s) && !nv::is_blank(s)) shell = nv::trim_unicode(s);
  std::string cwd = nv::trim_unicode(options.cwd);
  struct stat st{};
  if (cwd.empty() || ::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw CommandError("pasta `" + cwd + "` não existe para abrir o terminal");
  struct winsize ws{};
  ws.ws_row = options.rows ? std::max<std::uint16_t>(*options.rows, 1) : 24;
  ws.ws_col = options.cols ? std::max<std::uint16_t>(*options.cols, 1) : 80;

  // Everything the child needs is prepared before the fork: after it, only calls that
  // are safe in a child of a threaded process are made.
  std::map<std::string, std::string> env = nv::current_environment();
  env["PATH"] = path;
  env["TERM"] = "xterm-256color";
  env["SHELL"] = shell;
  // These come last so they can replace the variables set above; with a repeated key the later one
  // wins.
  for (const auto& [k, v] : options.env_extra) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The pointers refer into `env_text`, so they are collected only once it is complete: growing
  // the vector could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{shell};
  if (options.cmd) args.insert(args.end(), {"-c", *options.cmd});
  else args.push_back("-l");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A bare name is looked up on `path` here, in the parent. An empty result makes the child report
  // `ENOENT`; `argv[0]` keeps the name as configured.
  std::string program = shell.find('/') == std::string::npos ? nv::find_on_path(shell, path) : shell;

  int report[2];
  // Both ends close on exec. When the program starts, the parent reads 0 bytes; a failed `chdir`
  // or `execve` sends its `errno` as one `int`.
  if (::pipe2(report, O_CLOEXEC) != 0) throw CommandError("openpty: " + sys_error(errno));
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw CommandError("openpty: " + sys_error(e));
  }
  if (pid == 0) {
    ::close(report[0]);
    // The signal mask survives fork and exec, so the shell would otherwise start with whatever the
    // calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals (SIGPIPE here) would stay ignored in the shell and its programs.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int e = ENOENT;
    if (::chdir(cwd.c_str()) != 0) e = errno;
    else if (!program.empty()) {
      ::execve(program.c_str(), argv.data(), envp.data());
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int child_error = 0;
  ssize_t got;
  do got = ::read(report[0], &child_error, sizeof child_error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    throw CommandError("spawn `" + shell + "`: " + sys_error(child_error));
  }

  auto session = std::make_unique<Session>();
  session->window = window;
  session->master = master;
  session->pid = pid;
  // The reader gets its own descriptor, so it can go on reading after a kill has destroyed the
  // session, until the terminal ends.
  int reader = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    int e = errno;
    ::kill(pid, SIGHUP);
    ::waitpid(pid, nullptr, 0);
    throw CommandError("reader do pty: " + sys_error(e));
  }
  session->writer = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (session->writer < 0) {
    int e = errno;
    ::close(reader);
    ::kill(pid, SIGHUP);
    ::waitpid(pid, nullptr, 0);
    throw CommandError("writer do pty: " + sys_error(e));
  }
  std::uint64_t id = ++counter_;
  {
    std::lock_guard lk(mu_);
    // Filed before the thread starts, so that the reader of a child that ends at once finds the
    // entry to remove.
    sessions_[id] = std::move(session);
  }
  // Weak, so a running terminal doesn't keep the registry alive. When the registry is gone the
  // thread still reaps the child and reports the exit. The registry must itself be held by a
  // `shared_ptr`, or this pointer stays empty.
  std::weak_ptr<PtyRegistry> registry = weak_from_this();
  try {
    std::thread([registry, id, reader, pid, window, emit] {
      thread_name_set("norvane-pty-" + std::to_string(id));
      std::string data = "pty://data/" + std::to_string(id);
      std::string pending;
      char buf[8192];
      while (true) {
        ssize_t n = ::read(reader, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // On Linux the master gives `EIO`, not end of file, once the last program has closed its
        // side, so an error is a normal end.
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        // If a read ends in `a` C3, `a` is sent and C3 waits; the next read's A7 completes it.
        // While nothing but an incomplete character is pending, no event is sent.
        std::size_t tail = utf8_incomplete_tail(pending);
        if (pending.size() > tail) {
          if (emit) emit(window, data, nv::Json(nv::utf8_sanitize(std::string_view(pending).substr(0, pending.size() - tail))));
          pending.erase(0, pending.size() - tail);
        }
      }
      // Nothing more can complete these bytes, so they go out sanitized.
      if (!pending.empty() && emit) emit(window, data, nv::Json(nv::utf8_sanitize(pending)));
      ::close(reader);
      siginfo_t info{};
      int waited;
      // `WNOWAIT` waits for the end but leaves the child unreaped, which keeps its process id
      // reserved until the entry is out of the map.
      do waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      while (waited != 0 && errno == EINTR);
      if (auto reg = registry.lock()) {
        // Declared before the lock, so it is destroyed after the unlock and the descriptors close
        // outside it. After a kill the entry is already gone and nothing is found.
        std::unique_ptr<Session> gone;
        std::lock_guard lk(reg->mu_);
        auto it = reg->sessions_.find(id);
        if (it != reg->sessions_.end() && it->second->pid == pid) {
          gone = std::move(it->second);
          reg->sessions_.erase(it);
        }
      }
      int status = 0;
      int code = -1;
      pid_t r;
      do r = ::waitpid(pid, &status, 0);
      while (r < 0 && errno == EINTR);
      // `exit 3` gives 3, an end by signal gives 1, and -1 is left if the status can't be had.
      if (r == pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      if (emit) emit(window, "pty://exit/" + std::to_string(id), nv::Json{{"code", code}});
    }).detach();
  } catch (const std::exception& e) {
    ::close(reader);
    kill(id);
    throw CommandError(std::string("thread do pty: ") + e.what());
  }
  return id;
}

void PtyRegistry::write(std::uint64_t id, const std::string& data) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) throw CommandError("pty " + std::to_string(id) + " não existe");
  int fd = it->second->writer;
  // A write may take part of the data: with 4 of 10 bytes accepted, the next turn starts at offset
  // 4. The lock is held throughout, so a kill can't close the descriptor meanwhile.
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CommandError("escrita no pty " + std::to_string(id) + ": " + sys_error(errno));
    off += static_cast<std::size_t>(n);
  }
}

void PtyRegistry::resize(std::uint64_t id, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) throw CommandError("pty " + std::to_string(id) + " não existe");
  struct winsize ws{};
  ws.ws_row = std::max<std::uint16_t>(rows, 1);
  ws.ws_col = std::max<std::uint16_t>(cols, 1);
  if (::ioctl(it->second->master, TIOCSWINSZ, &ws) != 0)
    throw CommandError("resize do pty " + std::to_string(id) + ": " + sys_error(errno));
}

void PtyRegistry::kill_where(const std::function<bool(const Session&)>& which) {
  std::vector<std::unique_ptr<Session>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (which(*it->second)) {
        ::kill(it->second->pid, SIGHUP);
        gone.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// The entry goes at once, so later writes and resizes fail as unknown even while the shell is
// still ending.
void PtyRegistry::kill(std::uint64_t id) {
  std::unique_ptr<Session> gone;
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  ::kill(it->second->pid, SIGHUP);
  gone = std::move(it->second);
  sessions_.erase(it);
}

void PtyRegistry::kill_all() {
  kill_where([](const Session&) { return true; });
}

void PtyRegistry::kill_window(const std::string& window) {
  kill_where([&](const Session& s) { return s.window == window; });
}

std::size_t PtyRegistry::size() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

// `HOME` has to be an absolute path to an existing folder. The check uses the raw bytes; the
// returned text is sanitized.
std::string pty_home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || nv::is_blank(home)) throw CommandError("pasta do usuário indisponível: HOME não definida");
  std::string h = home;
  struct stat st{};
  if (h.front() != '/' || ::stat(h.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw CommandError("pasta do usuário `" + nv::utf8_sanitize(h) + "` não existe para abrir o terminal");
  return nv::utf8_sanitize(h);
}

}  // namespace nv::files

void nv::files::register_pty_commands(nv::app::Dispatcher& d) {
  using nv::app::Call;
  using nv::app::FieldSpec;
  using nv::app::Kind;
  using nv::app::Mode;
  using nv::app::RecordSpec;
  // The order of the fields matters: `at` below uses the same positions, 0 to 4, when the options
  // come as an array. Static, as the handler uses it after this function has returned.
  static const RecordSpec kOptions{"PtyOpenOptions",
                                   {FieldSpec{"cwd", Kind::Text}, FieldSpec{"cmd", Kind::Text, true},
                                    FieldSpec{"envExtra", Kind::Any, true}, FieldSpec{"cols", Kind::U16, true},
                                    FieldSpec{"rows", Kind::U16, true}}};
  d.add({"pty_open", Mode::Sync, [](Call& c) -> nv::Json {
           std::string window = c.window();
           auto store = c.state<nv::store::Store>("store");
           auto registry = c.state<PtyRegistry>("pty");
           const nv::Json& o = c.record("options", kOptions);
           auto at = [&](const char* key, std::size_t index) -> const nv::Json* {
             if (o.is_array()) return index < o.size() && !o[index].is_null() ? &o[index] : nullptr;
             return o.contains(key) && !o[key].is_null() ? &o[key] : nullptr;
           };
           PtyOpenOptions options;
           options.cwd = at("cwd", 0)->get<std::string>();
           if (auto* v = at("cmd", 1)) options.cmd = v->get<std::string>();
           if (auto* v = at("envExtra", 2)) {
             if (!v->is_object()) c.fail_arg("options", nv::app::json_type_mismatch(*v, "a map"));
             for (auto it = v->begin(); it != v->end(); ++it) {
               if (!it.value().is_string()) c.fail_arg("options", nv::app::json_type_mismatch(it.value(), "a string"));
               options.env_extra.emplace_back(it.key(), it.value().get<std::string>());
             }
           }
           if (auto* v = at("cols", 3)) options.cols = v->get<std::uint16_t>();
           if (auto* v = at("rows", 4)) options.rows = v->get<std::uint16_t>();
           // The sink is shared with the reader thread through `emit` and so stays alive after
           // this call. Without an events handle, the events are dropped.
           std::shared_ptr<nv::app::EventSink> sink;
           if (auto events = c.states().get<nv::app::EventsHandle>()) sink = events->sink;
           PtyEmit emit = [sink](const std::string& w, const std::string& event, const nv::Json& payload) {
             if (sink) sink->emit_to(w, event, payload);
           };
           return registry->open(window, options, nv::core_link::effective_path(*store), emit);
         }});
  d.add({"pty_write", Mode::Sync, [](Call& c) -> nv::Json {
           auto registry = c.state<PtyRegistry>("pty");
           auto id = c.unsigned_integer("id");
           registry->write(id, c.text("data"));
           return nullptr;
         }});
  d.add({"pty_resize", Mode::Sync, [](Call& c) -> nv::Json {
           auto registry = c.state<PtyRegistry>("pty");
           auto id = c.unsigned_integer("id");
           // The sizes are read before the lookup, so a size out of range is reported even for an
           // unknown id.
           auto cols = c.u16("cols");
           auto rows = c.u16("rows");
           registry->resize(id, cols, rows);
           return nullptr;
         }});
  d.add({"pty_kill", Mode::Sync, [](Call& c) -> nv::Json {
           auto registry = c.state<PtyRegistry>("pty");
           registry->kill(c.unsigned_integer("id"));
           return nullptr;
         }});
  d.add({"pty_home_dir", Mode::Sync, [](Call&) -> nv::Json { return pty_home_dir(); }});
}
