/*
 * Holds the start-up decisions and the last-resort fault log. Launch kind, GPU switches and test
 * automation are each decided from environment values or device files, and the switches are
 * applied through setenv. Faults reach the log by two routes: std::terminate runs on_terminate,
 * which may allocate, while fatal signals run a handler that uses buffers filled at installation.
 * One atomic flag shared by both keeps a fault from being reported twice.
 */
#include "src/app/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace nv::app {

namespace fs = std::filesystem;

LaunchKind launch_kind_choose(bool detached, const std::optional<std::string>& startup_id,
                              const std::optional<std::string>& activation_token) {
  if (detached) return LaunchKind::Terminal;
  if (startup_id && !is_blank(*startup_id)) return LaunchKind::Menu;
  if (activation_token && !is_blank(*activation_token)) return LaunchKind::Menu;
  return LaunchKind::Direct;
}

bool stdio_is_terminal() { return ::isatty(0) || ::isatty(1) || ::isatty(2); }

std::string detach_relaunch(const std::string& folder) {
  char exe[PATH_MAX + 1];
  // readlink adds no terminator; the buffer has one byte more than the limit passed here, so
  // exe[n] stays in range.
  ssize_t n = ::readlink("/proc/self/exe", exe, PATH_MAX);
  if (n < 0) return "executável corrente indisponível: " + errno_text(errno);
  exe[n] = '\0';
  std::string target = folder;
  // When the folder can't be resolved, the path goes on as it was given.
  if (auto c = canonical_path(folder)) target = c->string();
  ProcessSpec spec;
  spec.argv = {exe, "open", path_display(target)};
  spec.env_set[kDetachedVar] = "1";
  spec.new_session = true;
  SpawnOptions opts;
  opts.pipe_stdin = opts.pipe_stdout = opts.pipe_stderr = false;
  std::string error;
  ChildHandle child = spawn_child(spec, opts, &error);
  if (child.pid < 0) return "não foi possível iniciar `" + std::string(exe) + "`: " + error;
  // The child outlives us; init reaps it once we exit.
  return "";
}

// ---- fault hook ----

namespace {
std::terminate_handler g_previous_terminate = nullptr;
// Whoever sets this first writes the report. After on_terminate has logged, abort raises SIGABRT,
// and its handler finds the flag set and adds nothing.
std::atomic<bool> g_fault_logged{false};
// Carries the text from fatal_error to on_terminate, which runs on the same thread; a fault on
// another thread doesn't see it.
thread_local std::string t_fault_report;

struct SavedSignal {
  int sig;
  struct sigaction previous;
};
// The signals to hook, each with the disposition it had before, which the handler puts back.
SavedSignal g_signals[] = {{SIGSEGV, {}}, {SIGBUS, {}}, {SIGILL, {}}, {SIGFPE, {}}, {SIGABRT, {}}};

// Everything the signal handler needs, prepared while it is still safe to allocate.
char g_log_path[4096];
char g_log_dir[4096];
char g_log_tag[64];

void log_fault(std::string_view report) {
  if (g_fault_logged.exchange(true)) return;
  if (const AppLog* log = app_log_current()) app_log_append(*log, "pânico: " + std::string(report));
}

// Picks the report from the most exact source: the text left by fatal_error, else the message of
// the active exception, else the fixed sentence for a terminate without one.
void on_terminate() {
  std::string report = t_fault_report;
  if (report.empty()) {
    std::string message = "terminate called without an active exception";
    if (auto ex = std::current_exception()) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        message = "exceção desconhecida";
      }
    }
    report = "panicked at thread '" + thread_name_current() + "':\n" + message;
  }
  log_fault(report);
  if (g_previous_terminate) g_previous_terminate();
  // Reached when there is no previous handler or it returns; a terminate handler must not return.
  std::abort();
}

// Only async-signal-safe calls below: the time stamp is formatted by hand and the
// line goes out in one write.
void put(char*& p, const char* end, const char* s) {
  while (*s && p < end) *p++ = *s++;
}
// Digits come out lowest first, are padded with zeros up to `width`, then copied in reverse: 7
// with width 2 is stored as "70" and written as "07". `v` must not be negative, or the remainders
// would give characters below '0'.
void put_num(char*& p, const char* end, long long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 23);
  while (n < width && n < 23) tmp[n++] = '0';
  while (n > 0 && p < end) *p++ = tmp[--n];
}

void on_fatal_signal(int sig) {
  if (!g_fault_logged.exchange(true) && g_log_path[0]) {
    char line[512];
    char* p = line;
    // put and put_num stop here, so an overlong line is cut short instead of running past the
    // buffer.
    const char* end = line + sizeof line - 1;
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long s = ts.tv_sec < 0 ? 0 : ts.tv_sec;
    long long days = s / 86400, sod = s % 86400;
    // Converts days since 1970 to a calendar date with years counted from 1 March, so the leap day
    // falls last. For day 0, z is 719468, era 4, doe 135080, yoe 369 and doy 306; that gives mp
    // 10, hence day 1 of month 1 in year 1969.
    long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the March-based year before, so day 0 moves from 1969
    // to 1970 here.
    if (m <= 2) ++y;
    put_num(p, end, y, 4), put(p, end, "-"), put_num(p, end, m, 2), put(p, end, "-"), put_num(p, end, d, 2);
    put(p, end, "T"), put_num(p, end, sod / 3600, 2), put(p, end, ":"), put_num(p, end, sod / 60 % 60, 2);
    put(p, end, ":"), put_num(p, end, sod % 60, 2), put(p, end, "Z");
    put(p, end, g_log_tag);
    put(p, end, " pânico: panicked at sinal ");
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGILL ? "SIGILL"
                       : sig == SIGFPE ? "SIGFPE" : "SIGABRT";
    put(p, end, name);
    put(p, end, ":\n");
    ::mkdir(g_log_dir, 0777);
    // O_APPEND puts the line at the end of the file even if another writer has added to it
    // meanwhile.
    int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(p - line));
      (void)ignored;
      ::close(fd);
    }
  }
  // With the earlier disposition back, the signal raised below stays pending while this handler
  // runs and is delivered when it returns. The process then meets the fault as if no hook had been
  // there.
  for (auto& s : g_signals)
    if (s.sig == sig) sigaction(sig, &s.previous, nullptr);
  raise(sig);
}
}  // namespace

std::string fatal_report(const std::source_location& where, std::string_view message) {
  return "panicked at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column()) + ":\n" + std::string(message);
}

// The report is stored before std::terminate so that on_terminate logs this text, with its source
// location, and not the sentence for a missing exception.
void fatal_error(std::string_view message, std::source_location where) {
  t_fault_report = fatal_report(where, message);
  std::fprintf(stderr, "%s\n", t_fault_report.c_str());
  std::fflush(stderr);
  std::terminate();
}

void fatal_hook_install() {
  // A second installation would save these hooks as the previous ones, and on_terminate would then
  // call itself.
  static std::once_flag once;
  std::call_once(once, [] {
    // The signal handler sees just these copies, so the log must be installed before this runs.
    // Without one g_log_path stays empty and fatal signals go unlogged.
    if (const AppLog* log = app_log_current()) {
      std::snprintf(g_log_path, sizeof g_log_path, "%s", log->path.c_str());
      std::snprintf(g_log_dir, sizeof g_log_dir, "%s", fs::path(log->path).parent_path().c_str());
      std::snprintf(g_log_tag, sizeof g_log_tag, " [pid %u] [%s]", log->pid, launch_kind_word(log->kind));
    }
    g_previous_terminate = std::set_terminate(on_terminate);
    for (auto& s : g_signals) {
      struct sigaction sa {};
      sa.sa_handler = on_fatal_signal;
      sigemptyset(&sa.sa_mask);
      // The disposition falls back to the default on entry, so the same fault inside the handler
      // ends the process instead of entering it again.
      sa.sa_flags = SA_RESETHAND;
      sigaction(s.sig, &sa, &s.previous);
    }
  });
}

namespace {

// `path` has no leading slash: "/" gives "/dev/nvidia0" and "/tmp/x" gives "/tmp/x/dev/nvidia0".
std::string under_root(const std::string& root, const std::string& path) {
  return (root.empty() || root.back() == '/' ? root : root + "/") + path;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A WebKit switch the user may have set: their value is kept; otherwise it is set to "1"
// when `wanted` says the machine needs it. The line logged says which, and why.
std::string webkit_switch(const std::string& var, const std::function<bool()>& wanted, const std::string& applied_because,
                          const std::string& left_line) {
  std::string line = "webkit: ";
  // A variable set to an empty string still counts as the user's. `wanted` is a callback so that
  // devices are looked up only when the variable is unset. After a call has applied "1", a second
  // call in the same process reports that value as the user's.
  if (const char* v = std::getenv(var.c_str())) {
    line += var + " mantido com valor do usuário: \"" + one_line(utf8_sanitize(v)) + '"';
  } else if (wanted()) {
    ::setenv(var.c_str(), "1", 1);
    line += var + "=1 aplicado (" + applied_because + ")";
  } else {
    line += left_line;
  }
  app_log_note(line);
  return line;
}

}  // namespace

std::string dmabuf_workaround(const std::string& root) {
  // Either sign is enough, the device node or the driver's version file.
  return webkit_switch(
      "WEBKIT_DISABLE_DMABUF_RENDERER",
      [&] { return exists(under_root(root, "dev/nvidia0")) || exists(under_root(root, "proc/driver/nvidia/version")); },
      "GPU NVIDIA", "contorno não aplicado (sem GPU NVIDIA)");
}

namespace {

// No DRM render node and no NVIDIA device: whatever WebKit asks of GL runs on Mesa's
// software rasterizer.
bool shows_no_gpu(const std::string& root) {
  std::error_code ec;
  // A missing dev/dri sets `ec` and yields the end iterator, so it counts as having no render node
  // instead of throwing.
  for (fs::directory_iterator it(under_root(root, "dev/dri"), ec), end; !ec && it != end; it.increment(ec))
    if (starts_with(it->path().filename().string(), "renderD")) return false;
  return !exists(under_root(root, "dev/nvidia0"));
}

}  // namespace

std::string cpu_painting_choice(const std::string& root) {
  // Without a GPU, WebKit's GPU painting runs on Mesa's software GL: the same tiles
  // cost several times the processor, in threads that take it from the page's start.
  return webkit_switch(
      "WEBKIT_SKIA_ENABLE_CPU_RENDERING", [&] { return shows_no_gpu(root); }, "sem GPU",
      "pintura pela GPU mantida (GPU presente)");
}

std::string compositing_choice(const std::string& root) {
  // Compositing the page's layers with GL on a software rasterizer gains nothing over
  // painting the page into one buffer, and costs the start: both processes load Mesa and
  // its LLVM back end and set up GL before the page's first request.
  return webkit_switch(
      "WEBKIT_DISABLE_COMPOSITING_MODE", [&] { return shows_no_gpu(root); }, "sem GPU",
      "composição pela GPU mantida (GPU presente)");
}

AutomationChoice automation_choice(const char* value, bool release_build) {
  if (!value) return {};
  const std::string shown = one_line(utf8_sanitize(value));
  // The raw value is compared, not the cleaned one, so "1" followed by a line break is refused.
  // This test comes before the release one, so a wrong value gets the same message in both kinds
  // of build.
  if (std::string_view(value) != "1")
    return {false, std::string("webkit: ") + kAutomationVar + "=\"" + shown + "\" ignorado; só \"1\" liga a automação dos testes"};
  if (release_build)
    return {false, std::string("webkit: ") + kAutomationVar + " recusado: uma compilação de release não aceita automação"};
  return {true, std::string("webkit: automação do WebDriver aceita (") + kAutomationVar + "=1, só para testes)"};
}

}  // namespace nv::app
