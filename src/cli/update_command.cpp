// `norvane update [--check]`: asks the update server for a newer version and, without
// --check, installs it. Installing waits until no window and no run could still be
// using the files it replaces.
#include <filesystem>
#include <string>

#include "src/desktop/data_dir.h"
#include "src/cli/commands.h"
#include "src/cli/helpers.h"
#include "src/cli/output.h"
#include "src/cli/run_prepare.h"
#include "src/context/app_context.h"
#include "src/core_link/run_lock.h"
#include "src/update/updater.h"

namespace nv::cli {

namespace {

// Needs neither the window check nor the run check, because nothing is replaced here. Exit code 1
// means the question could not be answered; finding no newer version still returns 0.
int check_only(const CliContext& ctx) {
  std::string error;
  auto updater = update::updater_build(&error);
  if (!updater) {
    cli_print_error(ctx.color, "verificação de atualização falhou: " + error);
    return 1;
  }
  update::CheckResult r = updater->check();
  if (auto* err = std::get_if<std::string>(&r)) {
    cli_print_error(ctx.color, "verificação de atualização falhou: " + *err);
    return 1;
  }
  // With the error text ruled out above, a null pointer here means there is no update, and both
  // output forms below use it as that flag.
  const auto* found = std::get_if<update::FoundUpdate>(&r);
  if (ctx.json) {
    Json doc = Json::object();
    doc["available"] = found != nullptr;
    doc["version"] = found ? Json(found->version) : Json(nullptr);
    doc["reason"] = nullptr;
    cli_write_stdout(json_dump(doc));
  } else if (found) {
    cli_print(false, ctx.color, "atualização disponível: " + found->version);
  } else {
    cli_print(false, ctx.color, std::string("nenhuma atualização disponível (versão atual ") + context::kVersion + ")");
  }
  return 0;
}

}  // namespace

// The order matters: the data directory, a live window and an active run are checked before the
// updater is built or the server asked, and each failure returns 1 with nothing installed.
int cli_update(const CliContext& ctx, bool check) {
  if (check) return check_only(ctx);
  auto data_dir = cli_data_dir(ctx);
  if (!data_dir) return 1;
  std::string error;
  // Files in use by a running window or run would be replaced under them.
  auto gui = app::pid_file_read((std::filesystem::path(*data_dir) / "gui.pid").string());
  // The pid file alone does not block: one left behind by a window that has ended names a process
  // that is no longer alive, and the update goes on.
  if (gui && core_link::pid_alive(*gui)) {
    cli_print_error(ctx.color, "feche o Norvane e rode de novo");
    return 1;
  }
  if (core_link::active_run_lock_probe(*data_dir)) {
    cli_print_error(ctx.color, "há execução em andamento; aguarde ou cancele");
    return 1;
  }
  auto updater = update::updater_build(&error);
  if (!updater) {
    cli_print_error(ctx.color, error);
    return 1;
  }
  update::CheckResult r = updater->check();
  if (auto* err = std::get_if<std::string>(&r)) {
    cli_print_error(ctx.color, "atualização falhou: " + *err);
    return 1;
  }
  const auto* found = std::get_if<update::FoundUpdate>(&r);
  if (found) {
    // An empty text means the install succeeded; anything else is the reason it failed. With no
    // update found, this step is skipped and the command still ends with 0.
    if (auto why = updater->download_and_install(*found); !why.empty()) {
      cli_print_error(ctx.color, "atualização falhou: " + why);
      return 1;
    }
  }
  if (ctx.json) {
    // JSON output reports a finished install with its version, or no install with a reason in
    // place of the version.
    cli_write_stdout(json_dump(found ? update_outcome(true, found->version, std::nullopt)
                                     : update_outcome(false, std::nullopt, std::string("nenhuma atualização disponível"))));
  } else {
    cli_print(false, ctx.color, found ? "atualizado para " + found->version + "; reabra o app"
                                      : std::string("nenhuma atualização disponível"));
  }
  return 0;
}

}  // namespace nv::cli
