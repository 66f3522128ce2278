// Subcommands not yet built in this version. Each is replaced by its own file as it
// arrives; until then it says so and fails.
#include <cstdio>
#include <string>

#include "src/cli/commands.h"

namespace nv::cli {

namespace {
int not_available(const char* name) {
  std::fprintf(stderr, "norvane: %s: ainda não disponível nesta versão\n", name);
  return 1;
}
}  // namespace

int cli_doctor(const CliContext&) { return not_available("doctor"); }

int cli_engines(const CliContext&, const std::optional<std::pair<std::string, std::string>>&) {
  return not_available("engines");
}

int cli_run(const CliContext&, const RunArgs&) { return not_available("run"); }

int cli_status(const CliContext&) { return not_available("status"); }

int cli_logs(const CliContext&, const std::optional<std::string>&, bool) { return not_available("logs"); }

int cli_cancel(const CliContext&, const std::optional<std::string>&, bool) { return not_available("cancel"); }

int cli_history(const CliContext&, const std::optional<std::uint64_t>&, const std::optional<HistoryId>&) {
  return not_available("history");
}

int cli_update(const CliContext&, bool) { return not_available("update"); }

int cli_supervise(const CliContext&, const RunArgs&) { return not_available("__supervise"); }

}  // namespace nv::cli
