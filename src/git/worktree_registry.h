#pragma once
// What a worktree is for the whole application: its folder, id, stamp and branch,
// the stored row and the record the page receives, and the in-memory registry of
// worktrees in use by a live run or session.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/json.h"

namespace nv::git {

struct WorktreeRow {
  std::string id;
  std::string project_path;
  std::string path;
  std::string branch;
  std::string base_branch;
  std::string base_commit;
  std::string kind;  // "run" | "session"
  std::optional<std::string> command;
  std::optional<std::string> execution_id;
  std::string status;  // "ativa" | "concluida" | "mantida" | "integrada" | "orfa"
  std::optional<std::string> outcome;  // "ok" | "falha" | "cancelada"
  std::int64_t created_at = 0;
  std::optional<std::int64_t> ended_at;
};

// Column list of every worktree query, in row order.
extern const char* const kWorktreeColumns;

// Whole seconds since the epoch; 0 before it.
std::int64_t unix_now_secs();

// <data dir>/worktrees/<short key of the canonical project>.
std::string worktree_project_folder(const std::string& data_dir, const std::string& project);

// "MMDD-HHMMSS" in UTC, with "-xxxx" (4 lower-case hex digits) for a retry.
std::string worktree_stamp(std::int64_t seconds, std::optional<std::uint16_t> retry);
std::string worktree_id_for(const std::string& key16, const std::string& stamp);

// "finished" -> ok, "failed" -> falha, "cancelado" -> cancelada, else none.
std::optional<std::string> worktree_outcome_from_status(const std::string& status);

// The page's WorktreeRecord (16 keys, in order) from a row and the computed values;
// the error texts name a stored word that is not one of the known words.
struct RecordResult {
  std::optional<Json> record;
  std::string error;
};
RecordResult worktree_record_from_row(const WorktreeRow& row, std::optional<std::string> orphan_cause,
                                      std::uint32_t commits_ahead, std::uint32_t dirty_files);

// Paths are compared component by component: "/a//b/" and "/a/b" are one path.
std::string worktree_path_key(const std::string& path);

class WorktreeRegistry {
 public:
  // Set 1: worktrees in which a run or session is starting or running.
  void insert(const std::string& path);
  std::set<std::string> snapshot() const;
  // Set 2: worktrees whose session the application asked the core to cancel.
  void mark_cancelled(const std::string& path);
  // Copies every path of set 1 into set 2 (a cancel of everything).
  void mark_all_in_use_cancelled();
  bool contains(const std::string& path) const;  // set 2
  // Removes the path from set 1, then from set 2.
  void release(const std::string& path);
  // Empties both sets (the core process ended).
  void clear();

 private:
  mutable std::mutex in_use_mu_;
  std::set<std::string> in_use_;
  mutable std::mutex cancelled_mu_;
  std::set<std::string> cancelled_;
};

bool worktree_is_busy(const WorktreeRow& row, const std::set<std::string>& in_use_snapshot);

}  // namespace nv::git
