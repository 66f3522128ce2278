#pragma once
// The command line's output layer: text and JSON lines on standard output, errors and
// diagnostics on standard error, colour only when a person watches a terminal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "src/store/history.h"

namespace nv::cli {

struct OutputSettings {
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool colour = false;
};

// Colour is on only without --no-color and --json, with a terminal on standard output,
// and NO_COLOR unset or empty.
bool colour_enabled(bool json, bool no_color, bool stdout_is_tty, const char* no_color_env);

// Removes terminal control sequences and carriage returns.
std::string strip_escapes(std::string_view text);
std::string render_text(bool colour, std::string_view text);

// Writes the text and a line feed under the standard-output lock; errors are ignored.
void cli_write_stdout(std::string_view text);
// The same for several lines at once: one flush, so an event of many lines (a phase of
// thousands of tasks) is not a system call per line.
void cli_write_stdout_lines(const std::vector<std::string>& lines);
void cli_print(bool quiet, bool colour, std::string_view text);
std::string cli_error_text(bool colour, std::string_view message);
void cli_print_error(bool colour, std::string_view message);
void print_json_line(const Json& value);

// Log lines of `logs` are printed even with --quiet; JSON mode writes a "log" record.
void log_output_line(const OutputSettings& s, const std::string& run_id, std::string_view line);
Json log_event(const std::string& run_id, const std::string& line, const Json& phase, const std::string& ts);

// "{}s", "{}m{:02}s", "{}h{:02}m{:02}s", or "—" without an end.
std::string duration_text(std::int64_t start, std::optional<std::int64_t> end);
std::string run_summary_line(const std::string& status, const std::string& run_id, std::int64_t started,
                             std::optional<std::int64_t> ended, std::uint64_t tokens, double cost);
// A finite number, or null.
Json cost_value(std::optional<double> cost);
Json run_summary(const std::string& run_id, const std::string& status, std::int64_t started,
                 std::optional<std::int64_t> ended, std::uint64_t tokens, std::optional<double> cost);
// key padded to `width`, two blanks, the value text.
std::string history_detail_line(const std::string& key, const Json& value, std::size_t width);
// A session of the history as the command line writes it: its members in ascending
// order, cost null when not finite; the listing leaves out worktreePath, title and
// conversationId, which `history show` keeps.
Json history_session_value(const store::SessionRow& row, bool listing);
// {"project","runs","sessions"} as one line.
void history_listing_write(const std::string& project, const std::vector<store::RunRow>& runs,
                           const std::vector<store::SessionRow>& sessions);
// One run row as one JSON line (`history show` of a run).
void print_run_row_line(const store::RunRow& row);
Json update_outcome(bool updated, const std::optional<std::string>& version,
                    const std::optional<std::string>& reason);

}  // namespace nv::cli
