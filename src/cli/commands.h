#pragma once
// Entry points of the subcommands. Each takes the command context and its own
// arguments and returns the exit status (0 ok, 1 failure, 2 usage error).
#include <optional>
#include <string>
#include <vector>

#include "src/desktop/launch_folder.h"
#include "src/cli/grammar.h"

namespace nv::store {
class Store;
}

namespace nv::cli {

struct CliContext {
  std::string cwd;
  std::optional<std::string> project;  // -C/--project as typed, unresolved
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool color = false;
};

// The target project: the -C/--project value resolved against the current
// directory, else the current directory itself.
inline std::optional<std::string> cli_resolve_project(const CliContext& ctx, std::string* error) {
  return nv::app::project_arg_resolve(ctx.project, ctx.cwd, error);
}

// The data folder, named in verbose mode; when it cannot be found the error is printed
// and the command ends with status 1.
std::optional<std::string> cli_data_dir(const CliContext& ctx);

// The target project and the data folder, which every run command needs. When either
// cannot be found the error is printed and `exit_code` says how to end (2 for the
// project, 1 for the data folder).
struct ProjectAndData {
  std::string project;
  std::string data_dir;
};
std::optional<ProjectAndData> cli_project_and_data(const CliContext& ctx, int* exit_code);

// The project paths a run of this folder may be recorded under, each once: the folder
// as given, its canonical form, and the project it belongs to when it is a registered
// worktree (runs in a worktree are recorded under their project).
std::vector<std::string> history_projects(store::Store& store, const std::string& project);

int cli_doctor(const CliContext& ctx);
// Without `set_path`, lists the engines; with it, stores (engine, path).
int cli_engines(const CliContext& ctx, const std::optional<std::pair<std::string, std::string>>& set_path);
int cli_run(const CliContext& ctx, const RunArgs& args);
int cli_status(const CliContext& ctx);
int cli_logs(const CliContext& ctx, const std::optional<std::string>& run_id, bool follow);
int cli_cancel(const CliContext& ctx, const std::optional<std::string>& run_id, bool force);
// Either the list (with an optional limit) or one record.
int cli_history(const CliContext& ctx, const std::optional<std::uint64_t>& limit, const std::optional<HistoryId>& show);
int cli_update(const CliContext& ctx, bool check);
int cli_supervise(const CliContext& ctx, const RunArgs& args);

}  // namespace nv::cli
