// Subcommands not yet built in this version. Each is replaced by its own file as it
// arrives; until then it says so and fails.
#include <string>

#include "src/cli/commands.h"
#include "src/cli/output.h"

namespace nv::cli {

namespace {
int not_available(const CliContext& ctx, const char* name) {
  cli_print_error(ctx.color, std::string(name) + ": ainda não disponível nesta versão");
  return 1;
}
}  // namespace

int cli_update(const CliContext& ctx, bool) { return not_available(ctx, "update"); }

}  // namespace nv::cli
