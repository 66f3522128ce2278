// `norvane logs`: prints (or follows) the log of a run started from the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fs.h"
#include "src/cli/commands.h"
#include "src/cli/helpers.h"
#include "src/cli/run_prepare.h"
#include "src/cli/run_session.h"
#include "src/core_link/run_lock.h"
#include "src/core_link/run_log.h"
#include "src/store/history.h"

namespace nv::cli {

namespace {
// A run id names one file of the project's log folder, never a path out of it.
bool single_component(const std::string& id) {
  // The NUL check matters because the path later goes to stat and open as a C string, which would
  // end at that byte and name a different file.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}
}  // namespace

int cli_logs(const CliContext& ctx, const std::optional<std::string>& given_id, bool follow) {
  OutputSettings out = output_settings(ctx);
  int exit_code = 0;
  auto where = cli_project_and_data(ctx, &exit_code);
  if (!where) return exit_code;
  const std::string& project = where->project;
  const std::string& data_dir = where->data_dir;
  std::shared_ptr<store::Store> st;
  try {
    st = store::store_open(data_dir);
  } catch (...) {
    // Without the store the desktop-run check relies on the lock alone.
  }
  auto canon = canonical_path(project);
  // The lock is looked up under the canonical path, or under the path as given when that cannot be
  // resolved.
  std::string lock_project = canon ? canon->string() : project;
  auto holder = core_link::run_lock_inspect(data_dir, lock_project);
  // The lock is asked first, as it knows about a run in progress; after that the first history row
  // found under any of the project's names decides. An unknown run, or a store that cannot be
  // read, counts as not started by the GUI.
  auto started_by_gui = [&](const std::string& id) {
    if (holder && holder->origin == "gui" && holder->run_id == id) return true;
    if (!st) return false;
    try {
      for (const auto& p : history_projects(*st, project)) {
        auto row = store::history_find_run(*st, p, id);
        if (row) return row->origin == "gui";
      }
    } catch (...) {
    }
    return false;
  };
  std::string run_id;
  if (given_id) {
    run_id = *given_id;
    if (!single_component(run_id)) {
      cli_print_error(ctx.color, "id de run inválido: " + run_id);
      return 1;
    }
    if (started_by_gui(run_id)) {
      cli_print_error(ctx.color, "run iniciado pela GUI; log indisponível");
      return 1;
    }
  } else {
    // Without an id, the run meant is the one holding the project's lock, so no holder means there
    // is nothing to show.
    if (!holder) {
      cli_print_error(ctx.color, "nenhum run ativo");
      return 1;
    }
    if (holder->origin == "gui") {
      cli_print_error(ctx.color, "run iniciado pela GUI; log indisponível");
      return 1;
    }
    if (holder->run_id.empty()) {
      cli_print_error(ctx.color, "nenhum run ativo");
      return 1;
    }
    run_id = holder->run_id;
    // The history row may name the GUI as origin even where the lock did not.
    if (started_by_gui(run_id)) {
      cli_print_error(ctx.color, "run iniciado pela GUI; log indisponível");
      return 1;
    }
  }
  auto path = run_log_file_path(data_dir, project, run_id).string();
  struct stat sb{};
  // Requiring a regular file keeps out directories and also pipes, whose open for reading could
  // block.
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    cli_print_error(ctx.color, "log de " + run_id + " não encontrado (" + path + ")");
    return 1;
  }
  cli_verbose(out, "log: " + path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    cli_print_error(ctx.color, "não foi possível ler " + path + ": " + std::strerror(errno));
    return 1;
  }
  core_link::RunLogFollower reader(fd);
  auto print_new = [&]() -> bool {
    auto got = reader.read_new_lines();
    // On a read error the lines returned with it are not printed, and the command ends with 1.
    if (!got.error.empty()) {
      cli_print_error(ctx.color, "falha ao ler " + path + ": " + got.error);
      return false;
    }
    for (auto& l : got.lines) log_output_line(out, run_id, l);
    return true;
  };
  if (!follow) {
    if (!print_new()) return 1;
  } else {
    for (;;) {
      // The lock is read before the log. If the run ends between the two, the next pass still
      // prints its last lines; in the opposite order, lines written after the read but before the
      // lock was released would be lost. A lock now held by another run also counts as the end.
      auto now_holder = core_link::run_lock_inspect(data_dir, lock_project);
      bool ended = !now_holder || now_holder->run_id != run_id;
      if (!print_new()) return 1;
      if (ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // Taken once, after the last read, so a remainder that was not yet handed out as a line is not
  // printed in pieces while the run is still writing.
  if (auto rest = reader.take_rest()) log_output_line(out, run_id, *rest);
  return 0;
}

}  // namespace nv::cli
