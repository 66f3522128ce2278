#pragma once
#include <memory>
#include <optional>
#include <string>

#include "src/cli/commands.h"
#include "src/cli/core_client.h"
#include "src/cli/run_prepare.h"
#include "src/cli/run_session.h"

namespace nv::cli {

// A run whose lock is held, whose core is started and to which run.start was sent.
struct StartedRun {
  std::unique_ptr<CoreClient> client;
  std::unique_ptr<RunHistoryOps> history;
  std::unique_ptr<RunSession> session;
  RunLockOps* lock_view = nullptr;  // owned by the session while it holds the lock
  std::optional<std::int64_t> pgid() const;
  // Stops the core and releases the lock; safe to call more than once.
  void teardown();
  ~StartedRun();
};

// Lock, core start and run.start; nullptr with the error text (the lock released).
std::unique_ptr<StartedRun> start_run(PreparedRun& prep, std::string* error);

void install_sigint_counter();
unsigned sigint_count();

int cli_run_foreground(const CliContext& ctx, const RunArgs& args);

// `status`, unless the run's history row could not be written: then that is said on
// standard error and the run fails (1), whatever its end.
int run_history_checked(bool colour, const RunSession& session, int status);

}  // namespace nv::cli
