// One executable for the window and the command line: the command line is read once,
// then either a subcommand runs to its end or the window launch is prepared. The
// window's own code sits in a module opened only on the window road, so a subcommand
// starts without loading GTK or WebKitGTK.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "src/desktop/applog.h"
#include "src/app/launch.h"
#include "src/app/window_module.h"
#include "src/cli/commands.h"
#include "src/cli/grammar.h"
#include "src/cli/help.h"
#include "src/cli/output.h"
#include "src/context/app_context.h"

using namespace nv;
using namespace nv::app;
using namespace nv::cli;

namespace {

void write_all(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Errors before a subcommand runs are plain text: no colour is decided yet.
void print_error(const std::string& message) { cli_print_error(false, message); }

// Keeps an unset variable (nullopt) apart from one set to an empty string. The value is copied, so
// the one read for kDetachedVar outlives the unsetenv in window_road.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Returns the process exit code: 2 when the working directory or the folder cannot be resolved, 1
// when detaching or loading the module fails, otherwise whatever the module's entry returns.
int window_road(const std::optional<std::string>& folder_word) {
  std::string error;
  auto cwd = current_dir(&error);
  if (!cwd) {
    print_error(error);
    return 2;
  }
  bool terminal = stdio_is_terminal();
  std::optional<std::string> launch_folder;
  // Without a folder word and without a terminal nothing is resolved: launch_folder stays empty
  // and the entry receives a null folder.
  if (folder_word || terminal) {
    launch_folder = project_arg_resolve(folder_word, *cwd, &error);
    if (!launch_folder) {
      print_error(error);
      return 2;
    }
  }

  // The variable is read before it is unset. Unsetting it keeps processes started later from
  // inheriting the mark; an empty or non-UTF-8 value counts as not detached.
  auto detached_value = env_value(kDetachedVar);
  bool detached = detached_value && utf8_valid(*detached_value) && !detached_value->empty();
  ::unsetenv(kDetachedVar);
  LaunchKind kind = launch_kind_choose(detached, env_value("DESKTOP_STARTUP_ID"), env_value("XDG_ACTIVATION_TOKEN"));

  // Testing `detached` stops a process that already carries the mark from relaunching itself
  // again.
  if (terminal && !detached && launch_folder) {
    std::string err = detach_relaunch(*launch_folder);
    // An empty string means success. _Exit leaves without running exit handlers or static
    // destructors and without flushing stdio.
    if (err.empty()) std::_Exit(0);
    print_error("falha ao desacoplar o app do terminal: " + err);
    if (auto log = gui_log_open(LaunchKind::Terminal)) app_log_append(*log, "falha ao desacoplar: " + err);
    return 1;
  }

  // The window's code is loaded only now, so the command line never maps GTK.
  WindowEntry entry = nullptr;
  // Either step can fill `error`, and `entry` stays null if either fails, so the single check
  // below covers both.
  auto module = window_module_path(&error);
  if (module) entry = window_module_open(*module, &error);
  if (!entry) {
    print_error("falha ao iniciar: " + error);
    if (auto log = gui_log_open(kind)) app_log_append(*log, "falha ao iniciar: " + error);
    return 1;
  }
  // The folder pointer borrows from launch_folder, which stays alive until entry returns. The enum
  // and the flag cross the module boundary as plain ints.
  return entry(launch_folder ? launch_folder->c_str() : nullptr, static_cast<int>(kind), detached ? 1 : 0);
}

// Version, Help and Reserved finish before the working directory is looked up, so they still
// answer when it cannot be read. The other commands share one CliContext.
int command_road(const CliOutcome& outcome) {
  const CliCommand& c = outcome.command;
  bool color = colour_enabled(outcome.json, outcome.no_color, ::isatty(1), std::getenv("NO_COLOR"));

  switch (c.kind) {
    case CommandKind::Version:
      if (outcome.json)
        cli_write_stdout(json_dump(Json{{"name", context::kBinaryName}, {"version", context::kVersion}}));
      else
        cli_print(false, color, std::string("norvane ") + context::kVersion);
      return 0;
    case CommandKind::Help:
      write_all(stdout, cli_help_text(c.topic));
      return 0;
    case CommandKind::Reserved:
      cli_print_error(color, c.name + ": em breve");
      return 2;
    default:
      break;
  }

  std::string error;
  auto cwd = current_dir(&error);
  if (!cwd) {
    cli_print_error(color, error);
    return 1;
  }
  CliContext ctx{*cwd, outcome.project, outcome.json, outcome.quiet, outcome.verbose, color};
  // Only the commands listed here need a project, and failing to resolve one exits with 2. Doctor,
  // the engine commands and Update skip this step, so a new command that works on a project must
  // be added to this list as well as to the switch below.
  switch (c.kind) {
    case CommandKind::Run:
    case CommandKind::Status:
    case CommandKind::Logs:
    case CommandKind::Cancel:
    case CommandKind::History:
    case CommandKind::HistoryShow:
    case CommandKind::Supervise:
      if (!cli_resolve_project(ctx, &error)) {
        cli_print_error(color, error);
        return 2;
      }
      break;
    default:
      break;
  }
  switch (c.kind) {
    case CommandKind::Doctor: return cli_doctor(ctx);
    // The second argument separates the two engine commands: nullopt here, an engine and path pair
    // for EnginesSetPath. History and HistoryShow share cli_history likewise, one passing a limit
    // and the other an id.
    case CommandKind::Engines: return cli_engines(ctx, std::nullopt);
    case CommandKind::EnginesSetPath: return cli_engines(ctx, std::make_pair(c.engine, c.path));
    case CommandKind::Run: return cli_run(ctx, c.run);
    case CommandKind::Status: return cli_status(ctx);
    case CommandKind::Logs: return cli_logs(ctx, c.run_id, c.follow);
    case CommandKind::Cancel: return cli_cancel(ctx, c.run_id, c.force);
    case CommandKind::History: return cli_history(ctx, c.limit, std::nullopt);
    case CommandKind::HistoryShow: return cli_history(ctx, std::nullopt, c.id);
    case CommandKind::Update: return cli_update(ctx, c.check);
    case CommandKind::Supervise: return cli_supervise(ctx, c.run);
    default: return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the process.
  // An ignored signal stays ignored across exec, so started programs inherit this unless it is
  // reset.
  std::signal(SIGPIPE, SIG_IGN);
  // Skips the program name: argc 3 gives two arguments. With argc 0 both ends of the range are
  // argv, giving an empty list instead of a start past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CliOutcome outcome = cli_parse_args(args);
  switch (outcome.kind) {
    case CliOutcome::Kind::UsageError:
      print_error(outcome.message);
      return 2;
    case CliOutcome::Kind::WindowLaunch:
      return window_road(outcome.folder);
    case CliOutcome::Kind::Command:
      break;
  }
  return command_road(outcome);
}
