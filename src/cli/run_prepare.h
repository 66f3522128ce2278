#pragma once
// What a command-line run needs before it starts: project, data directory, store,
// harness root, effective PATH and the options sent with run.start.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/cli/commands.h"
#include "src/cli/core_client.h"
#include "src/cli/output.h"
#include "src/store/store.h"

namespace nv::cli {

struct PreparedRun {
  std::string project;  // as resolved, not yet canonical
  std::string data_dir;
  std::shared_ptr<store::Store> store;
  std::string harness_root;
  std::string path_env;
  CoreSpawnSpec core;
  RunOptionsInput options;
  std::uint32_t pid = 0;
  OutputSettings out;
};

std::optional<PreparedRun> run_prepare(const CliContext& ctx, const RunArgs& flags, std::uint32_t pid,
                                       std::string* error);

// NORVANE_HARNESS_ROOT when not blank, else the "harness" folder of the resources.
std::optional<std::string> cli_harness_root(std::string* error);

// The PATH the core and the engines see: the login shell's cached PATH, else ours.
std::string cli_effective_path(store::Store& store);

// Words joined with blanks, quoted for a POSIX shell where needed.
std::string shell_quote_join(const std::vector<std::string>& words);

OutputSettings output_settings(const CliContext& ctx);

}  // namespace nv::cli
