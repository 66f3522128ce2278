#pragma once
// The window process's application log: one plain text file in the data directory,
// every line prefixed with the UTC time, the pid and how the window was launched,
// and one older generation kept. Writers never fail because of it.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nv::app {

enum class LaunchKind : std::uint8_t { Menu = 0, Terminal = 1, Direct = 2 };

// "menu", "terminal" or "direto".
const char* launch_kind_word(LaunchKind kind);

inline constexpr std::uint64_t kLogRotateBytes = 5 * 1024 * 1024;

struct AppLog {
  std::string path;
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::uint32_t pid = 0;
  LaunchKind kind = LaunchKind::Direct;
};

// "<time> [pid <pid>] [<kind>]".
std::string app_log_prefix(std::int64_t seconds, std::uint32_t pid, LaunchKind kind);

// The lines one append writes: one per line of `text` (CRLF and LF both end a line,
// trailing CRs dropped), each ended by "\n"; an empty line is the prefix alone.
std::string app_log_format(std::string_view prefix, std::string_view text);

// Moves a log larger than 5 MiB to "<name>.1". Returns an empty string or the error.
std::string app_log_rotate(const std::string& path);

// One append: creates the folder, rotates, writes every line in one write.
// Returns an empty string or the error text. `clock` is injectable for tests.
std::string app_log_append(const AppLog& log, std::string_view text,
                           const std::function<std::int64_t()>& clock = nullptr);

// The process's log: installed once by the entry point, never replaced.
void app_log_install(AppLog log);
const AppLog* app_log_current();

// Appends to the process's log, or writes the text to standard error when there is
// none or the append fails.
void app_log_note(std::string_view text);

// A report of the window process (a failed start): appended to the process's log and
// also written to standard error as "norvane: <text>", unless standard error already
// flows into the log; without a log, standard error alone. A log that refuses the line
// is said there too: "norvane: log indisponível: <log path>: <error>".
void app_report(std::string_view text);
// The same with the log (or none), the capture flag and the error stream given.
void app_report_to(const AppLog* log, bool stdio_captured, std::string_view text, std::FILE* err);

// "[ui] " and the page's message on one line, written like app_log_note.
void gui_log_write(std::string_view message);

// Routes descriptors 1 and 2 into the log through a pipe read by the thread
// "applog-stdio". Prints its own failure and returns false.
bool app_log_capture_stdio(const AppLog& log);
bool app_log_stdio_captured();

// Resolves the data directory, prepares "logs/app.log" and proves it can be written.
// On failure prints "norvane: log indisponível: <reason>" and returns nullopt.
std::optional<AppLog> gui_log_open(LaunchKind kind);

// Path of the log inside a data directory.
std::string app_log_path(const std::string& data_dir);

}  // namespace nv::app
