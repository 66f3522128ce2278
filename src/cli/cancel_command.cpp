// `norvane cancel`: asks the owner of the active run to cancel it through the lock
// record, or with --force signals the developer script's process group itself.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/liveness.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "src/cli/commands.h"
#include "src/cli/helpers.h"
#include "src/cli/run_prepare.h"
#include "src/core_link/run_lock.h"
#include "src/store/history.h"

namespace nv::cli {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What both ways of cancelling need. `project` is used for history lookups, while `lock_project`
// is the canonical path, when there is one, and is used for the lock record.
struct CancelContext {
  std::string project;
  std::string lock_project;
  std::string data_dir;
  std::shared_ptr<store::Store> store;
};

// Searches the projects given by history_projects in order and returns the first match. A store
// exception ends the search and looks the same as a run that was not found.
std::optional<store::RunRow> cancel_find_run(const CancelContext& c, const std::string& run_id) {
  try {
    for (const auto& p : history_projects(*c.store, c.project))
      if (auto r = store::history_find_run(*c.store, p, run_id)) return r;
  } catch (...) {
  }
  return std::nullopt;
}

// Looks at least once, then every 50 ms for about five seconds, until the run has a status other
// than "running". On timeout it returns the last result, which may be empty or still running, so
// callers must check it.
std::optional<store::RunRow> cancel_wait_run_recorded(const CancelContext& c, const std::string& run_id) {
  auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto r = cancel_find_run(c, run_id);
    if ((r && r->status != "running") || Clock::now() >= until) return r;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

Json cancel_summary_from_run(const store::RunRow& r, bool forced) {
  std::uint64_t total = 0;
  // Negative counts are skipped, because converting one to unsigned would give a huge total.
  // Counts of 100, 50, -1 and 0 add up to 150.
  for (std::int64_t v : {r.tokens_in, r.tokens_out, r.tokens_cache_read, r.tokens_cache_create})
    if (v > 0) total += static_cast<std::uint64_t>(v);
  Json j;
  j["runId"] = r.run_id;
  j["status"] = r.status;
  j["forced"] = forced;
  j["startedAt"] = r.started_at;
  j["endedAt"] = r.ended_at ? Json(*r.ended_at) : Json(nullptr);
  j["tokensTotal"] = total;
  j["costUsd"] = cost_value(r.cost_usd);
  return j;
}

// Returns 0 even with a warning: the cancel itself succeeded, and the warning is printed apart
// from the outcome so that JSON output stays one object on its line.
int print_outcome(const CliContext& ctx, const Json& outcome, const std::optional<std::string>& warning) {
  if (warning) cli_print_error(ctx.color, *warning);
  if (ctx.json) {
    print_json_line(outcome);
  } else {
    std::string line = outcome["runId"].get<std::string>() + " — " + outcome["status"].get<std::string>() +
                       (outcome["forced"].get<bool>() ? " (--force)" : "");
    cli_print(false, ctx.color, line);
  }
  return 0;
}

// Cooperative cancel in four waits: get the flag to stay in the lock record, wait for the owner's
// acknowledgement, wait for the lock to be released, then wait for the final status in the
// history. Success is reported only after the last one.
int by_request(const CliContext& ctx, const CancelContext& c, const std::string& run_id) {
  std::string path = core_link::run_lock_path(c.data_dir, c.lock_project);
  bool stuck = false;
  // Reading and writing the record are separate steps, so another writer can overwrite the flag.
  // Each try reads it back after 20 ms, and up to ten tries are made. A record that has vanished
  // by then also ends the loop, as there is no longer a run to ask.
  for (int i = 0; i < 10 && !stuck; ++i) {
    auto rec = core_link::run_lock_inspect_path(path);
    if (!rec) {
      cli_print_error(ctx.color, "nenhum run ativo");
      return 1;
    }
    if (rec->cancel_requested) {
      stuck = true;
      break;
    }
    rec->cancel_requested = true;
    if (std::string e = core_link::lock_info_write(path, *rec); !e.empty()) {
      cli_print_error(ctx.color, e);
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(20));
    auto again = core_link::run_lock_inspect_path(path);
    if (!again || again->cancel_requested) stuck = true;
  }
  if (!stuck) {
    cli_print_error(ctx.color, "não foi possível registrar o pedido de cancelamento");
    return 1;
  }
  bool answered = false;
  auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    auto rec = core_link::run_lock_inspect_path(path);
    // A missing record counts as an answer, because the owner may finish and drop the lock without
    // its acknowledgement ever being seen here.
    if (!rec || rec->cancel_ack_at) {
      answered = true;
      break;
    }
    // Sets the flag again if a later write to the record lost it. The write's error is ignored,
    // since the next pass reads the record and tries again until the three seconds are over.
    if (!rec->cancel_requested) {
      rec->cancel_requested = true;
      core_link::lock_info_write(path, *rec);
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (!answered) {
    auto holder = core_link::run_lock_inspect(c.data_dir, c.lock_project);
    // Only reported as unresponsive while the same run still holds the lock. If the lock is free
    // or has passed to another run, control goes on to the release and history checks.
    if (holder && holder->run_id == run_id) {
      Json o;
      o["runId"] = run_id;
      o["cancelled"] = false;
      o["reason"] = "owner_unresponsive";
      o["message"] = "o dono do run não respondeu";
      o["hint"] = "use --force para sinalizar o grupo do developer.sh diretamente (o run fica como failed)";
      if (ctx.json) print_json_line(o);
      else cli_print_error(ctx.color, o["message"].get<std::string>() + "; " + o["hint"].get<std::string>());
      return 1;
    }
  }
  if (!core_link::run_lock_wait_released(c.data_dir, c.lock_project, std::chrono::seconds(20))) {
    cli_print_error(ctx.color, run_id + " não terminou no prazo; tente `norvane cancel --force`");
    return 1;
  }
  // A released lock does not prove that the final status is already in the history, so the row
  // gets its own wait.
  auto row = cancel_wait_run_recorded(c, run_id);
  if (!row || row->status == "running") {
    cli_print_error(ctx.color, "o dono não registrou o fim de " + run_id + " no histórico");
    return 1;
  }
  return print_outcome(ctx, cancel_summary_from_run(*row, false), std::nullopt);
}

// Marks the run's history row failed; false (with the store's error printed) when it could not.
bool mark_failed(const CliContext& ctx, const CancelContext& c, std::int64_t row_id) {
  try {
    store::history_mark_run_failed(*c.store, row_id, now_seconds());
    return true;
  } catch (const std::exception& e) {
    cli_print_error(ctx.color, e.what());
    return false;
  }
}

// Signals the script's process group directly: SIGINT first, SIGTERM if the group outlives ten
// seconds. It then waits for the lock and marks the run failed if the history still says
// "running". `holder` is taken by value because it is replaced by fresher records along the way.
int by_force(const CliContext& ctx, const CancelContext& c, core_link::LockInfo holder) {
  // A reference, so it follows `holder` when that is reassigned and picks up a run id registered
  // later; `who` is a copy and keeps its first text.
  const std::string& run_id = holder.run_id;
  std::string who = run_id.empty() ? "o run" : run_id;
  auto no_group = [&] {
    cli_print_error(ctx.color, who + " ainda não registrou o grupo do developer.sh; nada foi sinalizado");
    return 1;
  };
  // The lock can exist before the script's group is recorded, so this polls for up to five
  // seconds. The pid and start time together identify the owner; if either changes, the lock
  // belongs to someone else and nothing is signalled.
  if (!holder.pgid) {
    auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto rec = core_link::run_lock_inspect(c.data_dir, c.lock_project);
      if (!rec || rec->pid != holder.pid || rec->started_at != holder.started_at) return no_group();
      if (rec->pgid) {
        holder = *rec;
        break;
      }
      if (Clock::now() >= until) return no_group();
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  // Values below 2 are never real targets: kill() takes 0 as the caller's own group and -1 as
  // every process it may signal.
  if (*holder.pgid < 2) return no_group();
  if (auto rec = core_link::run_lock_inspect(c.data_dir, c.lock_project);
      rec && rec->pid == holder.pid && rec->started_at == holder.started_at)
    holder = *rec;
  std::int64_t pgid = *holder.pgid;
  // The developer script is gone already: nothing to signal. While its owner still holds
  // the lock, the owner records the end; without the lock no one will, so the run is
  // marked failed here.
  auto group_gone = [&] {
    auto rec = core_link::run_lock_inspect(c.data_dir, c.lock_project);
    if (rec && rec->pid == holder.pid && rec->started_at == holder.started_at) {
      cli_print_error(ctx.color, who + ": o grupo do developer.sh já terminou; nada foi sinalizado");
      return 1;
    }
    auto row = cancel_find_run(c, run_id);
    if (row && row->status == "running") {
      if (!mark_failed(ctx, c, row->id)) return 1;
      // Read again so the printed status and end time are the ones the store now holds.
      row = cancel_find_run(c, run_id);
    }
    if (!row) {
      cli_print_error(ctx.color, who + " não encontrado no histórico");
      return 1;
    }
    return print_outcome(ctx, cancel_summary_from_run(*row, true), std::nullopt);
  };
  // Checked just before signalling. The start time goes in with the group id because the system
  // can reuse ids after a group ends.
  if (!core_link::pid_alive(holder.pid) || !core_link::run_group_signallable(pgid, holder.started_at))
    return group_gone();
  // The 20 seconds start before the first signal, so time spent waiting for the group counts
  // against them. If the group takes the full ten seconds, about ten are left for the lock.
  auto release_deadline = Clock::now() + std::chrono::seconds(20);
  if (std::string e = core_link::signal_run_group(pgid, SIGINT); !e.empty()) {
    cli_print_error(ctx.color, e);
    return 1;
  }
  auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (!process_group_alive(pgid)) break;
    // SIGTERM is sent once and the loop ends without confirming that the group died; the wait for
    // the lock below covers what follows.
    if (Clock::now() >= until) {
      if (std::string e = core_link::signal_run_group(pgid, SIGTERM); !e.empty()) {
        cli_print_error(ctx.color, e);
        return 1;
      }
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  // Clamped at zero so that a deadline already past does not become a negative timeout.
  auto left = std::chrono::duration_cast<milliseconds>(release_deadline - Clock::now());
  bool released = core_link::run_lock_wait_released(c.data_dir, c.lock_project, std::max(left, milliseconds(0)));
  // With the lock released, the owner may still be writing its final status, so the row is given
  // time. With the lock still held, one lookup is enough.
  auto row = released ? cancel_wait_run_recorded(c, run_id) : cancel_find_run(c, run_id);
  std::optional<std::string> warning;
  // A status the owner recorded itself is kept; only a row still "running" is marked failed. The
  // warning is added when the lock is also still held, since marking the row does not free it.
  if (row && row->status == "running") {
    if (!mark_failed(ctx, c, row->id)) return 1;
    if (!released)
      warning = "o dono do run (pid " + std::to_string(holder.pid) +
                ") não liberou a trava; ela só será liberada quando ele terminar";
  }
  row = cancel_find_run(c, run_id);
  if (!row) {
    cli_print_error(ctx.color, run_id + " não encontrado no histórico");
    return 1;
  }
  return print_outcome(ctx, cancel_summary_from_run(*row, true), warning);
}

}  // namespace

// Resolves the project and opens the store, then requires an active lock before choosing between
// the cooperative and the forced path. Failures after the project is resolved return 1, and a
// given id is only a check on the active run, not a way to pick another one.
int cli_cancel(const CliContext& ctx, const std::optional<std::string>& given_id, bool force) {
  int exit_code = 0;
  auto where = cli_project_and_data(ctx, &exit_code);
  if (!where) return exit_code;
  const std::string& project = where->project;
  const std::string& data_dir = where->data_dir;
  CancelContext c;
  c.project = project;
  auto canon = canonical_path(project);
  // The canonical form makes different spellings of a folder, such as one through a symlink, lead
  // to the same lock. If it cannot be resolved, the path is used as given.
  c.lock_project = canon ? canon->string() : project;
  c.data_dir = data_dir;
  try {
    c.store = store::store_open(data_dir);
  } catch (const std::exception& e) {
    cli_print_error(ctx.color, e.what());
    return 1;
  }
  auto holder = core_link::run_lock_inspect(c.data_dir, c.lock_project);
  if (!holder) {
    cli_print_error(ctx.color, "nenhum run ativo");
    return 1;
  }
  // The comparison is exact, so a given id such as "r1" is also refused while the lock has no run
  // id yet. Without a given id, whichever run holds the lock is cancelled.
  if (given_id && *given_id != holder->run_id) {
    cli_print_error(ctx.color, *given_id + " não é o run ativo desta pasta (ativo: " +
                                   (holder->run_id.empty() ? std::string("ainda sem run-id") : holder->run_id) + ")");
    return 1;
  }
  return force ? by_force(ctx, c, *holder) : by_request(ctx, c, holder->run_id);
}

}  // namespace nv::cli
