#pragma once
// The run-ownership lock: at most one run of the developer script per project,
// across the window process and every command-line invocation. Two files per
// project in "<data dir>/runs-active": "<key>.lock" holds the LockInfo record and
// "<key>.flock" is held with an exclusive flock for as long as the owner lives.
// Plain C++ with no dependency on the window, shared with the command line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"

namespace nv::core_link {

struct LockInfo {
  std::int64_t pid = 0;
  std::optional<std::int64_t> pgid;
  std::string run_id;
  std::string origin;  // "gui" | "cli"
  std::string workdir;
  std::int64_t started_at = 0;
  bool cancel_requested = false;
  std::optional<std::int64_t> cancel_ack_at;

  bool operator==(const LockInfo&) const = default;
};

// Keys in the record's fixed order; absent optionals written as null.
Json lock_info_to_json(const LockInfo& info);
// Compact JSON text of the record, no trailing newline.
std::string lock_info_serialize(const LockInfo& info);
// Strict reading: one object, no repeated key, types as the record gives them,
// integers in the signed 64-bit range, pid/origin/workdir/startedAt present.
std::optional<LockInfo> lock_info_parse(std::string_view text);

std::optional<LockInfo> lock_info_read(const std::string& lock_path);
// Through a temporary file beside the lock file and a rename. "" or the error text.
std::string lock_info_write(const std::string& lock_path, const LockInfo& info);

// "<data dir>/runs-active/<project key>.lock".
std::string run_lock_path(const std::string& data_dir, const std::string& project);
// The companion file: the lock path with its extension replaced by "flock".
std::string flock_path_for(const std::string& lock_path);

// What the owner holds. Move-only; destruction releases.
class RunLockGuard {
 public:
  RunLockGuard(LockInfo info, std::string lock_path, std::string flock_path, int fd);
  ~RunLockGuard();
  RunLockGuard(const RunLockGuard&) = delete;
  RunLockGuard& operator=(const RunLockGuard&) = delete;

  const LockInfo& info() const { return info_; }
  LockInfo& info() { return info_; }
  const std::string& lock_path() const { return lock_path_; }
  const std::string& flock_path() const { return flock_path_; }
  bool held() const { return fd_ >= 0; }

  // Idempotent. Removes both files only while the held descriptor still names the
  // file at the flock path, then closes it.
  void release();

 private:
  LockInfo info_;
  std::string lock_path_;
  std::string flock_path_;
  int fd_ = -1;
};

struct AcquireResult {
  std::unique_ptr<RunLockGuard> guard;  // set on success
  std::optional<LockInfo> busy;         // a live owner holds it
  std::string error;                    // any other failure
};

// Pause between attempts while a stale holder is seen; tests inject their own.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

AcquireResult run_lock_acquire(const std::string& data_dir, const std::string& project, const std::string& origin,
                               std::uint32_t pid, const Sleeper& sleep = {});

// Stores the run id (and the process group when given) and rewrites the file.
std::string run_lock_record_started(RunLockGuard& guard, const std::string& run_id,
                                    std::optional<std::int64_t> pgid);
// Writes the guard's record keeping the file's cancel fields.
std::string lock_info_rewrite(const RunLockGuard& guard);

// The record of a live owner, or none. Never changes a file.
std::optional<LockInfo> run_lock_inspect(const std::string& data_dir, const std::string& project);
std::optional<LockInfo> run_lock_inspect_path(const std::string& lock_path);

// As run_lock_inspect, for those who report what they find: `error` receives why the
// lock could not be examined (an unusable data folder, an unreadable record), which is
// not the same as no run.
std::optional<LockInfo> run_lock_examine(const std::string& data_dir, const std::string& project,
                                         std::string* error);

// Polls every 50 ms; the first inspection happens even with a zero timeout.
bool run_lock_wait_released(const std::string& data_dir, const std::string& project,
                            std::chrono::milliseconds timeout);

void run_lock_guard_release(RunLockGuard& guard);

// Takes every guard out of the table and releases it.
template <class Entry>
void run_locks_release_all(std::map<std::string, Entry>& table) {
  auto taken = std::move(table);
  table.clear();
  for (auto& [k, e] : taken) {
    if (e.guard) e.guard->release();
  }
}

// Cancel protocol between processes: whether the file asks to cancel this very run
// (a foreign or unreadable file is restored from the held record), and the owner's
// acknowledgement.
bool run_lock_cancel_requested(const RunLockGuard& guard);
std::string run_lock_ack_cancel(const RunLockGuard& guard);

bool pid_alive(std::int64_t pid);

// The first live run lock among the "*.lock" entries of the data directory's
// "runs-active" folder (unreadable entries skipped), or none.
std::optional<LockInfo> active_run_lock_probe(const std::string& data_dir);
// "" or "pgid inválido: <n>" / "killpg(<n>): <error>".
std::string signal_run_group(std::int64_t pgid, int sig);

// Whether a run's recorded process group may be signalled from outside its owner: its
// leader is alive and still leads it (so a recycled pid never receives the signal),
// or the leader has exited and members that started with the run (at `run_started_at`,
// seconds) live on in it.
bool run_group_signallable(std::int64_t pgid, std::int64_t run_started_at);

// The busy text users see.
std::string run_active_message(const std::string& run_id);

}  // namespace nv::core_link
