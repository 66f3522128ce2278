// `norvane run` in the foreground: takes the project's run lock, starts its own core,
// asks for run.start and follows the run to its end; Ctrl+C becomes a cancel, a
// second one kills the developer script's process group.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/timefmt.h"
#include "src/cli/commands.h"
#include "src/cli/helpers.h"
#include "src/cli/run_command.h"
#include "src/core_link/run_lock.h"
#include "src/git/worktree_rows.h"
#include "src/store/history.h"

namespace nv::cli {

namespace {

// Presses of Ctrl+C so far. Nothing resets it: the loop in cli_run_foreground compares it with the
// last count it handled, so no press can be wiped out between a read and a reset.
std::atomic<unsigned> g_sigint_count{0};

// Runs in signal context, where taking a lock, allocating or printing could deadlock, so it only
// counts and leaves the work to the loop.
void sigint_counter_bump(int) { g_sigint_count.fetch_add(1); }

// Lets a RunSession work on a core_link lock guard through the RunLockOps interface. The guard
// must not be null, since each method dereferences it; start_run builds one only after the acquire
// gave a guard.
class GuardLock : public RunLockOps {
 public:
  explicit GuardLock(std::unique_ptr<core_link::RunLockGuard> g) : guard_(std::move(g)) {}
  void record_started(const std::string& run_id, std::optional<std::int64_t> pgid) override {
    core_link::run_lock_record_started(*guard_, run_id, pgid);
  }
  // The run id is ignored: the guard already stands for one lock.
  bool cancel_requested(const std::string&) override { return core_link::run_lock_cancel_requested(*guard_); }
  void ack_cancel() override { core_link::run_lock_ack_cancel(*guard_); }
  void release() override { core_link::run_lock_guard_release(*guard_); }
  std::optional<std::int64_t> pgid() const { return guard_->info().pgid; }

 private:
  std::unique_ptr<core_link::RunLockGuard> guard_;
};

// Writes of the run's history row. Each waits its turn while another process holds the
// store's write lock, and answers the store's error when it still fails.
class StoreHistory : public RunHistoryOps {
 public:
  // Borrows the store, which belongs to the PreparedRun; that one must outlive the StartedRun, as
  // it does in cli_run_foreground by being declared first.
  explicit StoreHistory(store::Store& s) : store_(s) {}
  std::variant<std::int64_t, std::string> insert_run(const RunRecordInput& in) override {
    std::int64_t id = 0;
    // The function may be run again while the store is busy, so the record is built afresh inside
    // it from `in`, and nothing is moved out of the input.
    std::string error = write([&] {
      store::RunRecord r;
      r.project_path = in.project_path;
      r.run_id = in.run_id;
      r.input = in.input;
      r.engine = in.engine;
      r.options = in.options;
      r.started_at = in.started_at;
      r.origin = in.origin;
      r.card_id = store::trello_active_card_id(store_, in.project_path, in.card_id);
      id = store::history_insert_run(store_, r);
    });
    if (!error.empty()) return error;
    return id;
  }
  std::string apply_update(std::int64_t row, const RunUpdateInput& in) override {
    return write([&] {
      store::RunUpdate u;
      u.status = in.status;
      u.ended_at = in.ended_at;
      u.tokens_in = in.tokens.in;
      u.tokens_out = in.tokens.out;
      u.tokens_cache_read = in.tokens.cache_read;
      u.tokens_cache_create = in.tokens.cache_create;
      u.cost_usd = in.cost_usd;
      std::vector<store::PhaseInput> phases;
      for (const auto& p : in.phases) {
        store::PhaseInput pi;
        pi.num = p.num;
        pi.title = p.title;
        pi.status = p.status;
        // The store's phase fields are filled even when the run gave no value: a missing attempt
        // becomes 0, a missing model or effort an empty string.
        pi.attempt = static_cast<std::int64_t>(p.attempt.value_or(0));
        pi.model = p.model.value_or("");
        pi.effort = p.effort.value_or("");
        phases.push_back(std::move(pi));
      }
      u.phases = std::move(phases);
      store::history_apply_run_update(store_, row, u);
    });
  }
  std::string mark_failed(std::int64_t row, std::int64_t ended_at) override {
    return write([&] { store::history_mark_run_failed(store_, row, ended_at); });
  }

 private:
  // Turns exceptions into text, so callers see an empty string for success and the message
  // otherwise.
  std::string write(const std::function<void()>& fn) {
    try {
      store::store_retry_busy(fn);
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  store::Store& store_;
};

// Takes apart what the states of a run leave behind on a thread of its own: a state of
// a hundred thousand tasks costs about as much to free as to build, and the printing
// thread has the next message to read (at the run's end, the snapshot to ask for).
class Disposer {
 public:
  Disposer() : thread_([this] { work(); }) {}
  // Waits for the worker, which leaves only once the list is empty, so values still queued are
  // freed before this returns.
  ~Disposer() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void take(Json value) {
    {
      std::lock_guard lk(mu_);
      spent_.push_back(std::move(value));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return done_ || !spent_.empty(); });
      // Checked instead of done_: after the wait an empty list can only mean that the end was
      // asked for, and a full one is still worked off first.
      if (spent_.empty()) return;
      std::vector<Json> batch;
      // The list is swapped out under the lock and freed outside it, so take() never waits for a
      // large value to be destroyed.
      batch.swap(spent_);
      lk.unlock();
      batch.clear();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> spent_;
  bool done_ = false;
  // Declared last on purpose of order: the worker starts during construction and uses the mutex,
  // the condition, the list and the flag, which must exist by then.
  std::thread thread_;
};

void print_lines(const std::vector<std::string>& lines) { cli_write_stdout_lines(lines); }

}  // namespace

unsigned sigint_count() { return g_sigint_count.load(); }

int run_history_checked(bool colour, const RunSession& session, int status) {
  const auto& error = session.history_error();
  if (!error) return status;
  // The run may have ended before it had an id; the message then says just "o run".
  std::string id = session.run_id().empty() ? std::string("o run") : "o run " + session.run_id();
  cli_print_error(colour, "não foi possível registrar " + id + " no histórico: " + *error);
  return 1;
}

void install_sigint_counter() {
  struct sigaction sa{};
  sa.sa_handler = sigint_counter_bump;
  // System calls interrupted by Ctrl+C are restarted where the system allows it, rather than
  // failing with EINTR in code that has nothing to do with the signal.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

// Takes the lock before starting the core, so a project that is already busy costs no process.
// Each later failure undoes what came before it: the core is shut down first, then the lock is
// released.
std::unique_ptr<StartedRun> start_run(PreparedRun& prep, std::string* error) {
  auto canon = canonical_path(prep.project);
  // Falls back to the path as given when it has no canonical form. The same text then serves the
  // lock, the run.start message and the session, which must agree on the project.
  std::string project = canon ? canon->string() : prep.project;
  auto acquired = core_link::run_lock_acquire(prep.data_dir, project, "cli", prep.pid);
  if (!acquired.guard) {
    if (acquired.busy) *error = core_link::run_active_message(acquired.busy->run_id);
    else *error = acquired.error;
    return nullptr;
  }
  // A copy, so that asking for lean messages leaves the prepared spec as it was.
  CoreSpawnSpec spec = prep.core;
  spec.lean_run_messages = true;
  auto client = CoreClient::start(spec, error);
  if (!client) {
    acquired.guard->release();
    return nullptr;
  }
  Json start;
  start["type"] = "run.start";
  start["project"] = project;
  start["options"] = run_options_json(prep.options);
  start["pathEnv"] = prep.path_env;
  if (std::string err = client->send(start); !err.empty()) {
    client->shutdown();
    acquired.guard->release();
    *error = err;
    return nullptr;
  }
  auto run = std::make_unique<StartedRun>();
  run->client = std::move(client);
  run->history = std::make_unique<StoreHistory>(*prep.store);
  auto lock = std::make_unique<GuardLock>(std::move(acquired.guard));
  // Taken before the lock moves into the session, since afterwards only the session owns it.
  run->lock_view = lock.get();
  RunSessionConfig cfg;
  cfg.project_text = project;
  cfg.project_folder = project;
  cfg.history_project_path = git::resolve_project_path(*prep.store, project);
  cfg.data_dir = prep.data_dir;
  cfg.options = run_options_json(prep.options);
  // The session owns the lock but only borrows the client and the history. StartedRun declares
  // both before the session, so they are destroyed after it.
  run->session = std::make_unique<RunSession>(cfg, *run->client, std::move(lock), run->history.get());
  // The handler holds a bare pointer to the session, which is why teardown clears it before
  // anything else.
  run->client->on_arrival([session = run->session.get()](const Json& m) { session->on_arrival(m); });
  return run;
}

// Prefers the group the session knows and falls back to the one recorded in the lock. lock_view is
// followed only while the session holds the lock, as it may dangle afterwards; the cast holds
// because start_run stores nothing but a GuardLock there.
std::optional<std::int64_t> StartedRun::pgid() const {
  if (auto p = session->pgid()) return p;
  if (session->lock_held() && lock_view) return static_cast<GuardLock*>(lock_view)->pgid();
  return std::nullopt;
}

void StartedRun::teardown() {
  // The session goes before the client: its reading thread no longer calls into it.
  if (client) client->on_arrival(nullptr);
  if (client) client->shutdown();
  // Comes after the shutdown, so the project is not offered to another run while this core is
  // still being stopped.
  if (session) session->release_lock();
}

// Covers the early returns of cli_run_foreground, which do no cleanup of their own.
StartedRun::~StartedRun() { teardown(); }

// Prepares and starts the run, then alternates between looking at the Ctrl+C count and taking one
// event from the session. The result is 0 only when the run ends with status "finished" and its
// history could be written; a blocked or fatal end, a lost lock or a forced stop gives 1.
int cli_run_foreground(const CliContext& ctx, const RunArgs& args) {
  std::string error;
  auto prep = run_prepare(ctx, args, static_cast<std::uint32_t>(::getpid()), &error);
  if (!prep) {
    cli_print_error(ctx.color, error);
    return 1;
  }
  if (!prep->engine_notice.empty()) cli_print_error(ctx.color, prep->engine_notice);
  install_sigint_counter();
  auto run = start_run(*prep, &error);
  if (!run) {
    cli_print_error(ctx.color, error);
    return 1;
  }
  OutputSettings out = prep->out;
  RunPrinter printer{std::nullopt, out.json, out.quiet};
  Disposer disposer;
  unsigned acted = sigint_count();
  int status = 1;
  for (;;) {
    unsigned count = sigint_count();
    // Several presses between two turns are handled once, by the latest count.
    if (count > acted) {
      acted = count;
      if (count == 1) {
        cli_print_text(out, "cancelando o run… (Ctrl+C de novo encerra o grupo do developer.sh)");
        if (std::string e = run->session->send_cancel(); !e.empty()) cli_print_error(out.colour, e);
      } else {
        // The cancel is sent here too: two quick presses may be seen as a jump from 0 to 2, which
        // never enters the branch above.
        if (std::string e = run->session->send_cancel(); !e.empty()) {
          cli_print_error(out.colour, e);
          return 1;
        }
        // With no process group known there is nothing to kill, and only the wait below remains.
        if (auto pg = run->pgid()) {
          if (std::string e = core_link::signal_run_group(*pg, SIGKILL); !e.empty()) {
            cli_print_error(out.colour, e);
            return 1;
          }
        }
        // Gives the core up to 15 seconds to report the end, on a clock that changes of the system
        // time don't move. The deadline is looked at only between events.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool ended = false;
        while (std::chrono::steady_clock::now() < until) {
          auto ev = run->session->next_event();
          if (ev) {
            if (std::holds_alternative<EvFinished>(*ev)) {
              print_lines(run_event_lines(printer, *ev, run->session->run_id()));
              ended = true;
              break;
            }
            if (auto* f = std::get_if<EvFatal>(&*ev)) {
              cli_print_error(out.colour, f->message);
              ended = true;
              break;
            }
            if (auto* b = std::get_if<EvBlocked>(&*ev)) {
              cli_print_error(out.colour, b->reason);
              ended = true;
              break;
            }
            print_lines(run_event_lines(printer, *ev, run->session->run_id()));
          }
          // The end may also show in the session's state without a closing event in this loop.
          if (run->session->finished() || !run->session->lock_held()) {
            ended = true;
            break;
          }
        }
        if (!ended) {
          run->session->release_lock();
          cli_print_error(out.colour, "o norvane-core não confirmou o fim do run");
        }
        // A forced stop is a failure even if the last event said "finished".
        return run_history_checked(out.colour, *run->session, 1);
      }
    }
    auto ev = run->session->next_event();
    if (!ev) {
      // No event is normal and leads back to the Ctrl+C check. Only a lock that is gone before the
      // run finished ends the loop here.
      if (!run->session->lock_held() && !run->session->finished()) return run_history_checked(out.colour, *run->session, 1);
      continue;
    }
    if (auto* s = std::get_if<EvStarted>(&*ev)) {
      std::vector<std::string> words = s->argv;
      cli_verbose(out, "developer.sh " + shell_quote_join(words));
      print_lines(run_event_lines(printer, *ev, run->session->run_id()));
      continue;
    }
    if (auto* f = std::get_if<EvFinished>(&*ev)) {
      print_lines(run_event_lines(printer, *ev, run->session->run_id()));
      status = f->status == "finished" ? 0 : 1;
      break;
    }
    if (auto* b = std::get_if<EvBlocked>(&*ev)) {
      cli_print_error(out.colour, b->reason);
      break;
    }
    if (auto* f = std::get_if<EvFatal>(&*ev)) {
      cli_print_error(out.colour, f->message);
      break;
    }
    print_lines(run_event_lines(printer, *ev, run->session->run_id()));
    // Must follow the printing, which still reads the message that is moved away here.
    if (auto* s = std::get_if<EvState>(&*ev)) disposer.take(std::move(s->message));
  }
  return run_history_checked(out.colour, *run->session, status);
}

}  // namespace nv::cli
