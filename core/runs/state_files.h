#pragma once
// The developer script records a run in two tab-separated files under
// ".phases/state" of the project. These are the readers: tolerant line by line, so a
// half-written or foreign file never breaks a run, only delays its state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nv::core {

inline constexpr const char* kStateDir = ".phases/state";
inline constexpr const char* kRunTsv = "run.tsv";
inline constexpr const char* kLiveTsv = "live.tsv";

// Cell rules shared by both files.
std::string cell(const std::vector<std::string>& cells, std::size_t index);
bool is_decimal_digits(std::string_view text);
std::int64_t int_cell(std::string_view text, std::int64_t fallback = 0);
double num_cell(std::string_view text);

// Lines cut at "\n", one trailing "\r" dropped, empty lines skipped, cut at TAB.
std::vector<std::vector<std::string>> split_lines(std::string_view text);

struct RunPhase {
  std::int64_t num = 0;
  std::string status = "pending";
  std::int64_t attempt = 0;
  std::vector<std::string> gates{"pending", "pending", "pending", "pending"};
  std::string model;
  std::string effort;
  std::string title;
};

struct RunTask {
  std::int64_t phase = 0;
  std::int64_t index = 0;
  std::string status = "pending";
  std::string model;
  std::string effort;
  std::string title;
};

struct RunTable {
  // First entry is always "status"; the others in first-seen order.
  std::vector<std::pair<std::string, std::string>> meta{{"status", "running"}};
  std::vector<RunPhase> phases;
  std::vector<RunTask> tasks;

  const std::string* meta_value(std::string_view key) const;
  std::string meta_or_empty(std::string_view key) const;
};

struct LiveTokens {
  std::int64_t in = 0, out = 0, cache_read = 0, cache_create = 0;
  double cost = 0;
  bool final = false;
};

struct LiveEntry {
  std::int64_t index = 0;
  std::string status = "pending";
  std::string model;
  std::string effort;
};

struct LiveTable {
  std::optional<std::int64_t> phase;
  std::string activity;
  std::string model;
  LiveTokens tokens;
  std::vector<LiveEntry> live;
};

struct MergedView {
  std::vector<RunPhase> phases;
  std::vector<RunTask> tasks;
  std::int64_t tokens_total = 0;
  double cost_total = 0;
  bool waiting = false;
};

struct StateSnapshot {
  std::optional<std::string> run_text;
  std::optional<std::string> live_text;
  RunTable run;
  LiveTable live;
};

RunTable parse_run(std::string_view text);
LiveTable parse_live(std::string_view text);
std::optional<std::int64_t> current_phase(const RunTable& run, const LiveTable& live);
MergedView merge(const RunTable& run, const LiveTable& live);

Json to_json(const RunTable& run);
Json to_json(const LiveTable& live);
Json to_json(const MergedView& merged);

// Reads both files of a project; a file that cannot be read counts as missing. Only
// regular files are read, never through a link, and none past a size limit.
StateSnapshot read_state_files(const std::string& project);

// Outcome of reading one state file: its text, or missing, or another failure.
struct StateFileRead {
  enum Kind { Ok, Missing, Failed } kind = Missing;
  std::string text;
  std::string problem;  // Failed: the path and why it was not read, for the user
};
StateFileRead read_run_text(const std::string& project);
StateFileRead read_live_text(const std::string& project);

// The "run.snapshot" answer for any project, from its files alone. `now_iso` is the
// time stamp the state carries; `problem` gets why a state file was refused.
Json load_run_snapshot(const std::string& project, const std::string& run_id,
                       const std::string& now_iso, std::string* problem = nullptr);

// The same answer as its event line ("\n" ended), written without building the task
// lists as a tree: a snapshot of a hundred thousand tasks is tens of megabytes. `known`,
// the files as read before, spares their parse when the files still hold the same texts.
std::string run_snapshot_line(const std::string& project, const std::string& run_id,
                              const std::string& now_iso, std::string* problem = nullptr,
                              const StateSnapshot* known = nullptr);

// Millisecond ISO-8601 UTC text ("2026-01-02T03:04:05.678Z") of the run events.
std::string run_time_text(std::int64_t epoch_ms);

}  // namespace nv::core
