/*
 * Gathers what a subcommand needs before it can work (project, data directory, core client) and
 * prints its informational and verbose text. cli_project_and_data chains project resolution with
 * cli_data_dir; both report their own failures, so a caller has just to return the exit code it
 * was handed. history_projects widens one project path to the names its history may be stored
 * under.
 */
#include "src/cli/helpers.h"

#include "base/fs.h"
#include "base/text.h"
#include "src/git/worktree_rows.h"
#include "src/desktop/data_dir.h"
#include "src/cli/commands.h"
#include "src/cli/run_prepare.h"

#include <algorithm>
#include <cstdio>

namespace nv::cli {

void cli_print_text(const OutputSettings& s, std::string_view text) {
  if (s.json || s.quiet) return;
  cli_write_stdout(render_text(s.colour, text));
}

std::string cli_paint(bool colour, TextStyle style, std::string_view text) {
  if (!colour) return std::string(text);
  const char* p = "1";
  switch (style) {
    case TextStyle::Bold: p = "1"; break;
    case TextStyle::Dim: p = "2"; break;
    case TextStyle::Green: p = "32"; break;
    case TextStyle::Yellow: p = "33"; break;
    case TextStyle::Red: p = "31"; break;
  }
  // Ends with a full reset, so painting a text inside another painted text also switches off the
  // outer style.
  return std::string("\x1b[") + p + "m" + std::string(text) + "\x1b[0m";
}

void cli_verbose(const OutputSettings& s, std::string_view text) {
  if (!s.verbose) return;
  // Goes to standard error, so --verbose never mixes with JSON lines on standard output.
  cli_print_error(s.colour, text);
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // Measured with utf8_length rather than size(), so multi-byte characters do not shorten the
  // padding.
  for (std::size_t n = utf8_length(text); n < width; ++n) out += ' ';
  return out;
}

std::unique_ptr<CoreClient> cli_core_start(const std::string& harness_root, const std::string& data_dir,
                                           const std::string& path_env, std::string* error) {
  auto spec = core_spawn_spec(harness_root, data_dir, path_env, error);
  if (!spec) return nullptr;
  return CoreClient::start(*spec, error);
}

}  // namespace nv::cli

namespace nv::cli {

std::optional<std::string> cli_data_dir(const CliContext& ctx) {
  std::string error;
  auto data_dir = app::data_dir_resolve(&error);
  if (!data_dir) {
    cli_print_error(ctx.color, error);
    return std::nullopt;
  }
  cli_verbose(output_settings(ctx), "data dir: " + *data_dir);
  return data_dir;
}

// Writes *exit_code on failure only: 2 for an unresolved project, 1 for a missing data directory.
std::optional<ProjectAndData> cli_project_and_data(const CliContext& ctx, int* exit_code) {
  std::string error;
  auto project = cli_resolve_project(ctx, &error);
  if (!project) {
    cli_print_error(ctx.color, error);
    *exit_code = 2;
    return std::nullopt;
  }
  auto data_dir = cli_data_dir(ctx);
  if (!data_dir) {
    *exit_code = 1;
    return std::nullopt;
  }
  return ProjectAndData{*project, *data_dir};
}

}  // namespace nv::cli

namespace nv::cli {

std::vector<std::string> history_projects(store::Store& store, const std::string& project) {
  std::vector<std::string> out{project};
  auto add = [&](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  // Duplicates are dropped because callers query once per name: a folder whose given, canonical
  // and resolved paths agree must not list its rows three times.
  auto canon = canonical_path(project);
  if (canon) add(canon->string());
  add(git::resolve_project_path(store, canon ? canon->string() : project));
  return out;
}

}  // namespace nv::cli
