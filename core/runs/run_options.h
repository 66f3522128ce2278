#pragma once
// What a "run.start" turns into for the developer script: its arguments (flags in a
// fixed order, the phases document last), its environment, and how a run's end is
// worded.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace nv::core {

inline constexpr const char* kDeveloperScript = "developer.sh";
// Names the variables of the engine environment for the script, one a line: their
// values are secrets it hides from its output, state files and temporary folder.
inline constexpr const char* kSecretVarsEnv = "DEVELOPER_SECRET_VARS";
inline constexpr const char* kDefaultPhasesDoc = ".spec/init/project-phases.md";
inline constexpr int kCancelGraceMs = 10000;
inline constexpr int kTermGraceMs = 5000;
inline constexpr int kCloseGraceMs = 2000;

struct DeveloperArgs {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // extra entries (DEVELOPER_VERIFY)
};

// Efforts the engine accepts; empty for engines without effort.
const std::vector<std::string>& engine_efforts(const std::string& engine);

DeveloperArgs developer_args(const Json& options);
std::string developer_script(const std::string& harness_root);

// The script's environment: the engine child environment of the base, the request's
// PATH and engine environment, then the extra entries over it.
std::map<std::string, std::string> developer_env(const std::map<std::string, std::string>& base,
                                                 const std::optional<std::string>& path_env,
                                                 const Json& engine_env,
                                                 const std::map<std::string, std::string>& extra);

// The names of the engine environment's variables that reach the script (non-empty
// text values), one a line; names an environment cannot carry are left out.
std::string developer_secret_names(const Json& engine_env);

std::string run_blocked_reason(const std::string& run_id);

// "finished", "failed" or "cancelado". `exited_nonzero` covers a script that ended
// with a failure exit by itself: it never reads as a cancel.
std::string final_status(const Json* meta, bool cancelling, bool exited_nonzero);

}  // namespace nv::core
