#pragma once
// A run of phases followed from the command line: turns the core's messages about the
// run into events, keeps the run lock, the history row, the run's log file and the
// external cancel relay up to date, and renders events as output lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json.h"
#include "src/cli/core_client.h"
#include "src/cli/run_readers.h"

namespace nv::cli {

// The project's run-ownership lock as the session uses it.
class RunLockOps {
 public:
  virtual ~RunLockOps() = default;
  virtual void record_started(const std::string& run_id, std::optional<std::int64_t> pgid) = 0;
  // True when the lock record holds a cancel request for this run.
  virtual bool cancel_requested(const std::string& run_id) = 0;
  virtual void ack_cancel() = 0;
  virtual void release() = 0;
};

struct RunRecordInput {
  std::string project_path;
  std::string run_id;
  std::string input;
  std::string engine;
  Json options;
  std::int64_t started_at = 0;
  std::string origin = "cli";
  std::optional<std::string> card_id;
};

struct RunUpdateInput {
  std::string status;
  std::int64_t ended_at = 0;
  RunTokens tokens;
  double cost_usd = 0;
  std::vector<SnapshotPhase> phases;
};

// The store's history as the session uses it. Each write answers "" or the store's
// error text.
class RunHistoryOps {
 public:
  virtual ~RunHistoryOps() = default;
  // The new row's id, or the error text.
  virtual std::variant<std::int64_t, std::string> insert_run(const RunRecordInput& rec) = 0;
  virtual std::string apply_update(std::int64_t row, const RunUpdateInput& update) = 0;
  virtual std::string mark_failed(std::int64_t row, std::int64_t ended_at) = 0;
};

struct EvStarted { std::string run_id; std::vector<std::string> argv; };
struct EvState { Json message; };
struct EvLog { std::string line; std::optional<std::uint32_t> phase; std::string ts; };
struct EvBlocked { std::string reason; };
struct EvFatal { std::string message; };
struct EvFinished {
  std::int64_t ended_at = 0;
  std::string run_id;
  std::string status;
  std::int64_t started_at = 0;
  std::uint64_t tokens_total = 0;
  double cost = 0;
};
using RunEvent = std::variant<EvStarted, EvState, EvLog, EvBlocked, EvFatal, EvFinished>;

struct RunSessionConfig {
  std::string project_text;
  std::filesystem::path project_folder;
  std::string history_project_path;  // the main project when the folder is a worktree
  std::filesystem::path data_dir;
  Json options;                      // the RunOptions sent with run.start
  std::optional<std::string> card_id;
  std::chrono::milliseconds cancel_poll{200};
  std::chrono::milliseconds snapshot_wait{3000};
  std::function<std::int64_t()> now = nullptr;  // seconds; the wall clock when unset
};

class RunSession {
 public:
  RunSession(RunSessionConfig cfg, CoreChannel& core, std::unique_ptr<RunLockOps> lock, RunHistoryOps* history);
  ~RunSession();

  std::optional<RunEvent> handle_message(Json message);
  // For the thread that reads the core, as each message arrives and before it is handed
  // on: at the run's end, the snapshot its history row needs is asked for at once, while
  // the lines of the last state may still be printing (a state of many tasks takes a
  // while; the core then builds the snapshot meanwhile). The end's handling then only
  // waits for the answer.
  void on_arrival(const Json& message);
  std::optional<RunEvent> next_event();
  // Empty when nothing was written or the write succeeded, else the write's error.
  std::string send_cancel();
  void release_lock();
  bool lock_held() const { return lock_ != nullptr; }
  const std::string& run_id() const { return run_id_; }
  bool finished() const { return outcome_.has_value(); }
  const std::optional<EvFinished>& outcome() const { return outcome_; }
  std::optional<std::int64_t> pgid() const { return pgid_; }
  const std::optional<std::filesystem::path>& log_path() const { return log_path_; }
  // Why the run's history row could not be written, once that is final: the run then
  // must not end as if it were recorded.
  const std::optional<std::string>& history_error() const { return history_error_; }

 private:
  std::int64_t now() const;
  void open_log_file();
  std::vector<SnapshotPhase> await_snapshot(const std::string& run_id);
  bool history_row_ready();

  RunSessionConfig cfg_;
  CoreChannel& core_;
  std::unique_ptr<RunLockOps> lock_;
  RunHistoryOps* history_;
  std::string run_id_;
  std::optional<std::int64_t> pgid_;
  std::int64_t started_at_;
  bool started_ = false;
  bool cancel_sent_ = false;
  bool cancel_relayed_ = false;
  std::optional<std::int64_t> history_row_;
  std::optional<RunRecordInput> history_record_;
  std::optional<std::string> history_error_;
  std::vector<std::string> pending_lines_;
  int log_fd_ = -1;
  std::optional<std::filesystem::path> log_path_;
  std::optional<EvFinished> outcome_;
  std::optional<std::chrono::steady_clock::time_point> last_cancel_check_;
  std::atomic<bool> history_ready_{false};  // the history row exists
  std::mutex early_mu_;
  std::optional<std::string> early_snapshot_;  // the run whose snapshot was asked on arrival
};

// Appends the line without escape sequences and trailing line feeds, then "\n".
void append_log_line(int fd, const std::string& text);

// Path of a command-line run's log: logs/<first 16 digits of the project key>/<run>.log.
std::filesystem::path run_log_file_path(const std::filesystem::path& data_dir, const std::filesystem::path& project,
                                        const std::string& run_id);

// What the text lines compare a state with: the previous state's current phase and the
// status of each of its phases and tasks, indexed once per state so that a phase of many
// tasks costs one pass per state rather than one pass per task.
struct SeenState {
  std::uint32_t current = 0;
  std::string title;
  std::string status;
  std::unordered_map<std::uint32_t, std::string> phases;  // number -> status of its first row
  // (phase << 32 | index) -> status of its first row; tasks without an index by phase
  std::unordered_map<std::uint64_t, std::string> tasks;
  std::unordered_map<std::uint32_t, std::string> unindexed;
};

struct RunPrinter {
  std::optional<SeenState> previous;
  bool json = false;
  bool quiet = false;
};

std::vector<std::string> run_event_lines(RunPrinter& printer, const RunEvent& event, const std::string& run_id);

}  // namespace nv::cli
