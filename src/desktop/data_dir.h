#pragma once
// Where every process of the program keeps its files. The window process and the
// command line must arrive at the same folder, so both go through these rules.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nv::app {

inline constexpr const char* kAppIdentifier = "com.norvane.app";

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// The override when it is not blank (trimmed), else the default, else nothing.
std::optional<std::string> data_dir_pick(const std::optional<std::string>& override_text,
                                         const std::optional<std::string>& default_path);

// The per-user default: $XDG_DATA_HOME (only when absolute) or $HOME/.local/share,
// followed by the application identifier.
std::optional<std::string> data_dir_default(const EnvLookup& env);

// Without the shell: NORVANE_DATA_DIR or the default. Fails with the Portuguese text
// that tells the user which variables to set.
std::optional<std::string> data_dir_resolve(std::string* error, const EnvLookup& env = process_env());

// In the window process; same rule, with the error text the start-up reports.
std::optional<std::string> app_data_dir(std::string* error, const EnvLookup& env = process_env());

// The data directory holds the user's projects, conversations and logs: it and the
// folders the program makes in it are 0700, its database, logs and conversation files
// 0600. Makes the folder (its missing parents 0700 as well, as the base-directory rules
// ask) and tightens what an older version left open: the folder, the database with its
// journal files, the logs of the window and of the runs, and the conversation files.
// Links inside it are never followed. Answers "" or the first failure ("<path>: <error>").
inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;
std::string data_dir_make_private(const std::string& dir);

// A process id file of the data directory ("gui.pid" of the window process): the whole
// file, trimmed, as a decimal integer with an optional sign; none otherwise.
std::optional<std::int64_t> pid_file_read(const std::string& path);

}  // namespace nv::app
