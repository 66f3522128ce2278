#pragma once
// The three engines as the command line sees them: the fixed table, the probe that
// asks a norvane-core of our own for versions and login states, and the rows that
// `engines` lists and `doctor` checks.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/cli/core_client.h"
#include "src/core_link/engines.h"

namespace nv::cli {

struct EngineName {
  const char* engine;   // as users and sessions name it
  const char* program;  // the program on disk
};
// claude, codex, cursor (whose program is "agent"): the order of every listing.
const std::array<EngineName, 3>& engine_table();
// The program of an engine name (compared exactly), or none.
std::optional<std::string> engine_program(const std::string& engine);

// One element of "engines.status".
struct EngineStatus {
  std::string name;
  std::optional<std::string> path;
  std::string origin;
  bool installed = false;
  std::string auth;
  std::optional<std::string> version;
  std::optional<bool> version_ok;
  // Why the version could not be checked (a time-out, a program that would not start).
  std::optional<std::string> version_error;
};
// The "engines" member of an "engines.status" message; none with the fault's
// description when a required member is missing or of the wrong type.
std::optional<std::vector<EngineStatus>> engine_statuses_read(const Json& message, std::string* error);

// {"engines":[{"name","origin","path"}…],"type":"engines.check"}.
Json engines_check_request(const std::vector<core_link::EngineEntry>& entries);

// How long the probe waits for the core's answer: 30 s, or the milliseconds of
// NORVANE_ENGINES_PROBE_TIMEOUT_MS when that holds a positive number.
std::chrono::milliseconds engines_probe_limit();

struct ProbeResult {
  std::optional<std::vector<EngineStatus>> statuses;
  std::string error;
};
// Sends the request and waits for the answer until `limit` has passed.
ProbeResult engines_probe_over(CoreChannel& core, const Json& request, std::chrono::milliseconds limit);
// Starts a core of our own for the check and always stops it.
ProbeResult engines_probe(const std::string& data_dir, const std::string& path_env,
                          const std::vector<core_link::EngineEntry>& entries);

struct EngineRow {
  std::string name;    // engine name
  std::string binary;  // program name
  std::string origin;
  std::string auth;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> version_error;
  bool installed = false;
};
// One row per engine of the table, in its order; the core's answer wins over what
// was found locally.
std::vector<EngineRow> engine_rows_build(const std::vector<core_link::EngineEntry>& entries,
                                         const std::optional<std::vector<EngineStatus>>& statuses);

// The local entries for the three programs straight from PATH (no store at hand).
std::vector<core_link::EngineEntry> engine_entries_from_path(const std::string& path_env);

// A path as typed made absolute against `cwd` and normalised by its text alone.
std::string engine_path_normalise(const std::string& cwd, const std::string& path);

// The listing's text line and JSON object of one row.
std::string engine_row_line(const EngineRow& row, bool colour);
Json engine_row_json(const EngineRow& row);

}  // namespace nv::cli
