/*
 * Text reaches the log file through app_log_append, which under the log's mutex makes the folder,
 * rotates an oversized file, stamps the lines and appends them. gui_log_open prepares the file and
 * builds an AppLog, app_log_install publishes it, and the note and report functions then find it
 * through app_log_current; before that they have only standard error. app_log_capture_stdio adds
 * another source, a detached thread that reads stdout and stderr from a pipe. Copies of an AppLog
 * share one mutex, so threads holding different copies still take turns. Errors travel as text,
 * and an empty string means success.
 */
#include "src/desktop/applog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "src/desktop/data_dir.h"

namespace nv::app {

namespace {
// Set at most once and never freed, so a pointer from app_log_current stays valid for the rest of
// the process.
std::atomic<const AppLog*> g_log{nullptr};
std::once_flag g_install_once;
std::atomic<bool> g_captured{false};

// "logs/app.log" gives "logs", "app.log" gives "." and "/app.log" gives "/", so the result is
// never empty.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

const char* launch_kind_word(LaunchKind kind) {
  switch (kind) {
    case LaunchKind::Menu: return "menu";
    case LaunchKind::Terminal: return "terminal";
    case LaunchKind::Direct: break;
  }
  // Direct shares this return with values outside the enum, so the caller gets a printable word in
  // either case.
  return "direto";
}

std::string app_log_prefix(std::int64_t seconds, std::uint32_t pid, LaunchKind kind) {
  return utc_timestamp_format(seconds) + " [pid " + std::to_string(pid) + "] [" + launch_kind_word(kind) + "]";
}

std::string app_log_format(std::string_view prefix, std::string_view text) {
  std::string out;
  auto emit = [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(prefix);
    if (!line.empty()) {
      out += ' ';
      out.append(line);
    }
    out += '\n';
  };
  if (text.empty()) {
    emit("");
    return out;
  }
  std::size_t start = 0;
  // A final newline ends its line without opening another: "a\n" leaves start equal to the size
  // and yields one line, while "a\n\nb" yields three, the middle one being the bare prefix.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      emit(text.substr(start));
      break;
    }
    emit(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string app_log_rotate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No file yet is the normal state before the first append, so there is nothing to rotate.
    if (errno == ENOENT) return "";
    return errno_text(errno);
  }
  // The limit itself is still allowed: 5242880 bytes stay, 5242881 move. The rename replaces an
  // existing ".1", which is why one older generation is kept.
  if (static_cast<std::uint64_t>(st.st_size) <= kLogRotateBytes) return "";
  if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return errno_text(errno);
  return "";
}

std::string app_log_append(const AppLog& log, std::string_view text, const std::function<std::int64_t()>& clock) {
  // A writer that died holding the lock cannot leave a std::mutex poisoned, so a
  // plain lock always lets the next line through.
  std::lock_guard lk(*log.lock);
  if (auto err = make_dirs(parent_of(log.path), kPrivateFolderMode); !err.empty()) return err;
  // Rotation has to come before the open below: a descriptor opened earlier would follow the
  // renamed file, and the new line would land in the old generation.
  if (auto err = app_log_rotate(log.path); !err.empty()) return err;
  std::int64_t now = clock ? clock() : now_seconds();
  if (now < 0) now = 0;
  // The time is read once, so the lines of a multi-line text carry the same stamp.
  std::string lines = app_log_format(app_log_prefix(now, log.pid, log.kind), text);
  int fd = ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return errno_text(errno);
  std::size_t done = 0;
  std::string err;
  // write may take fewer bytes than asked or be interrupted by a signal; the loop resumes at the
  // first unwritten byte.
  while (done < lines.size()) {
    ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno_text(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return err;
}

void app_log_install(AppLog log) {
  // The first install wins; a later call leaves the published log untouched and its argument is
  // dropped.
  std::call_once(g_install_once, [&] { g_log.store(new AppLog(std::move(log))); });
}

const AppLog* app_log_current() { return g_log.load(); }

void app_log_note(std::string_view text) {
  if (const AppLog* log = app_log_current())
    if (app_log_append(*log, text).empty()) return;
  write_stderr_line(text);
}

void app_report_to(const AppLog* log, bool stdio_captured, std::string_view text, std::FILE* err) {
  auto say = [err](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
  };
  if (!log) {
    say("norvane: " + std::string(text) + "\n");
    return;
  }
  // The refusal is printed even when stdio is captured, whereas the report itself is then left
  // out, since the append above has already tried to log it.
  if (auto failure = app_log_append(*log, text); !failure.empty())
    say("norvane: log indisponível: " + log->path + ": " + failure + "\n");
  if (!stdio_captured) say("norvane: " + std::string(text) + "\n");
}

void app_report(std::string_view text) { app_report_to(app_log_current(), app_log_stdio_captured(), text, stderr); }

void gui_log_write(std::string_view message) { app_log_note("[ui] " + one_line(message)); }

namespace {
void capture_loop(int fd, AppLog log) {
  char buf[8192];
  std::string pending;
  // Works on a whole line, so a UTF-8 character split between two reads is joined again in pending
  // before it is sanitized.
  auto flush_piece = [&](std::string piece) {
    while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.pop_back();
    app_log_append(log, utf8_sanitize(piece));
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      flush_piece(pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
  // Output that ended without a newline would otherwise be lost when the write side closes.
  if (!pending.empty()) flush_piece(pending);
  ::close(fd);
}
}  // namespace

bool app_log_capture_stdio(const AppLog& log) {
  auto fail = [](const std::string& reason) {
    write_stderr_line("norvane: log indisponível: não foi possível redirecionar stdout/stderr: " + reason);
    return false;
  };
  int fds[2];
  if (::pipe(fds) != 0) return fail("pipe: " + errno_text(errno));
  auto close_both = [&] {
    ::close(fds[0]);
    ::close(fds[1]);
  };
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    // Saved first because the closes may overwrite errno before the message is built.
    int e = errno;
    close_both();
    return fail("fcntl: " + errno_text(e));
  }
  // Text still buffered by stdio belongs to the old destination; flushed after dup2 it would go
  // into the pipe instead.
  std::fflush(stdout);
  std::fflush(stderr);
  // dup2 does not copy the close-on-exec flag, so a child process inherits 1 and 2 and its output
  // reaches the log too, while the original pipe ends stay out of it.
  if (::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) {
    int e = errno;
    close_both();
    return fail("dup2: " + errno_text(e));
  }
  ::close(fds[1]);
  try {
    // The thread takes its own copies of the descriptor and the log because it outlives this call.
    std::thread t([fd = fds[0], log] {
      pthread_setname_np(pthread_self(), "applog-stdio");
      capture_loop(fd, log);
    });
    t.detach();
  } catch (const std::exception& e) {
    ::close(fds[0]);
    return fail(std::string("thread do log: ") + e.what());
  }
  g_captured.store(true);
  return true;
}

bool app_log_stdio_captured() { return g_captured.load(); }

std::string app_log_path(const std::string& data_dir) {
  std::string d = data_dir;
  // "/d" and "/d/" both give "/d/logs/app.log".
  if (d.empty() || d.back() != '/') d += '/';
  return d + "logs/app.log";
}

std::optional<AppLog> gui_log_open(LaunchKind kind) {
  std::string error;
  auto dir = data_dir_resolve(&error);
  if (!dir) {
    write_stderr_line("norvane: log indisponível: " + error);
    return std::nullopt;
  }
  std::string path = app_log_path(*dir);
  auto fail = [&](const std::string& err) -> std::optional<AppLog> {
    write_stderr_line("norvane: log indisponível: " + path + ": " + err);
    return std::nullopt;
  };
  if (auto err = make_dirs(parent_of(path), kPrivateFolderMode); !err.empty()) return fail(err);
  if (auto err = app_log_rotate(path); !err.empty()) return fail(err);
  // Opened with the flags app_log_append uses, then closed unwritten: this shows that an append
  // can open the file and leaves it present, empty if it was just rotated.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return fail(errno_text(errno));
  ::close(fd);
  AppLog log;
  log.path = path;
  log.pid = static_cast<std::uint32_t>(::getpid());
  log.kind = kind;
  return log;
}

}  // namespace nv::app
