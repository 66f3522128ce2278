#pragma once
// The command line: one call decides whether this invocation opens the window, is a
// usage error, or runs a command. A hand-written first pass finds the global options
// wherever they stand; only a subcommand word leads to the second, declarative stage.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::cli {

struct RunArgs {
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::optional<std::uint32_t> from;
  std::optional<std::uint32_t> max_cycles;
  std::optional<std::string> test_cmd;
  bool keep_going = false;
  bool no_verify = false;
  std::optional<std::string> effort;
  std::optional<std::string> phases;
  bool detach = false;
  bool operator==(const RunArgs&) const = default;
};

struct HistoryId {
  enum class Kind { Run, Session } kind = Kind::Run;
  std::string run;           // "run-MMDD-HHMMSS" (or with its "-N" suffix) as typed
  std::uint64_t session = 0;  // from "session:<n>"
  bool operator==(const HistoryId&) const = default;
};

enum class CommandKind {
  Version, Help, Doctor, Engines, EnginesSetPath, Run, Status, Logs, Cancel, History, HistoryShow, Update,
  Reserved, Supervise
};

struct CliCommand {
  CommandKind kind = CommandKind::Help;
  std::optional<std::string> topic;  // Help
  std::string engine, path;          // EnginesSetPath
  RunArgs run;                       // Run, Supervise
  std::optional<std::string> run_id; // Logs, Cancel
  bool follow = false;               // Logs
  bool force = false;                // Cancel
  std::optional<std::uint64_t> limit;  // History
  HistoryId id;                      // HistoryShow
  bool check = false;                // Update
  std::string name;                  // Reserved
};

struct CliOutcome {
  enum class Kind { WindowLaunch, UsageError, Command } kind = Kind::WindowLaunch;
  std::optional<std::string> folder;  // WindowLaunch
  std::string message;                // UsageError
  // Command:
  std::optional<std::string> project;
  bool json = false, quiet = false, verbose = false, no_color = false;
  CliCommand command;
};

// The arguments without the program name.
CliOutcome cli_parse_args(const std::vector<std::string>& args);
CliOutcome cli_parse_subcommand(const std::vector<std::string>& args);
bool is_subcommand_word(std::string_view word);
std::optional<std::string> cli_window_folder(const std::vector<std::string>& args);

// Value checks: the parsed value, or the message in `error`.
std::optional<std::uint64_t> parse_positive(const std::string& value, std::string* error);
std::optional<std::uint32_t> parse_count_u32(const std::string& value, std::string* error);
std::optional<std::uint64_t> parse_count(const std::string& value, std::string* error);
std::optional<HistoryId> parse_history_id(const std::string& value, std::string* error);
std::optional<std::string> parse_model(const std::string& value, std::string* error);

}  // namespace nv::cli
