/*
 * Names, describes and tracks worktrees. The stamp and id helpers build names from a UTC time, and
 * worktree_record_from_row checks a stored row's words before turning it into JSON. The registry
 * keeps two sets of paths, in use and cancelled, each behind its own mutex, and no method holds
 * both mutexes at once. Both sets store the form worktree_path_key gives, so a path must go
 * through that function before it is compared with them.
 */
#include "src/git/worktree_registry.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "src/git/project_key.h"

namespace nv::git {

// read_row picks columns by position and worktree_insert binds ?1 to ?13 in this order, so adding
// or moving a column means changing all three together.
const char* const kWorktreeColumns =
    "id, project_path, path, branch, base_branch, base_commit, kind, command, execution_id, status, outcome, "
    "created_at, ended_at";

std::int64_t unix_now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

std::string worktree_project_folder(const std::string& data_dir, const std::string& project) {
  return (std::filesystem::path(data_dir) / "worktrees" / project_key_short(project)).string();
}

namespace {

// Civil date from a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, int* month, int* day) {
  // Moves day zero to 1 March of year 0, so that a leap day falls at the end of the computed year
  // and needs no special case.
  z += 719468;
  // An era is 400 years, or 146097 days. Taking off 146096 first makes the truncating division
  // round down for a negative z.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March. For day 0 (1970-01-01) z is 719468, era 4, doe 135080, yoe 369,
  // doy 306 and mp 10, which gives day 1 of month 1.
  std::int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so a quotient with a remainder and operands of opposite
  // sign is one too high: -1 / 86400 gives 0 and is lowered to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// The floored day count keeps rem within 0..86399 even for negative seconds: -1 gives
// "1231-235959", and 0 gives "0101-000000". A retry of 10 appends "-000a". The stamp has no year,
// so the same text comes back a year later.
std::string worktree_stamp(std::int64_t seconds, std::optional<std::uint16_t> retry) {
  std::int64_t days = floor_div(seconds, 86400);
  std::int64_t rem = seconds - days * 86400;
  int month = 0, day = 0;
  civil_from_days(days, &month, &day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d-%02d%02d%02d", month, day, static_cast<int>(rem / 3600),
                static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
  std::string s = buf;
  if (retry) {
    std::snprintf(buf, sizeof buf, "-%04x", static_cast<unsigned>(*retry));
    s += buf;
  }
  return s;
}

std::string worktree_id_for(const std::string& key16, const std::string& stamp) { return key16 + "-" + stamp; }

std::optional<std::string> worktree_outcome_from_status(const std::string& status) {
  if (status == "finished") return std::string("ok");
  if (status == "failed") return std::string("falha");
  if (status == "cancelado") return std::string("cancelada");
  return std::nullopt;
}

// Checks kind, then status, then outcome, and stops at the first unknown word with error set and
// record empty. A row without an outcome passes.
RecordResult worktree_record_from_row(const WorktreeRow& row, std::optional<std::string> orphan_cause,
                                      std::uint32_t commits_ahead, std::uint32_t dirty_files) {
  RecordResult r;
  if (row.kind != "run" && row.kind != "session") {
    r.error = "tipo de worktree inválido: " + row.kind;
    return r;
  }
  static const char* const statuses[] = {"ativa", "concluida", "mantida", "integrada", "orfa"};
  bool known = false;
  for (auto* s : statuses) known = known || row.status == s;
  if (!known) {
    r.error = "status de worktree inválido: " + row.status;
    return r;
  }
  if (row.outcome && *row.outcome != "ok" && *row.outcome != "falha" && *row.outcome != "cancelada") {
    r.error = "desfecho de worktree inválido: " + *row.outcome;
    return r;
  }
  // An absent value becomes JSON null, so its key is still present in the record.
  auto opt = [](const std::optional<std::string>& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["id"] = row.id;
  j["project"] = row.project_path;
  j["path"] = row.path;
  j["branch"] = row.branch;
  j["baseBranch"] = row.base_branch;
  j["baseCommit"] = row.base_commit;
  j["kind"] = row.kind;
  j["command"] = opt(row.command);
  j["executionId"] = opt(row.execution_id);
  j["status"] = row.status;
  j["outcome"] = opt(row.outcome);
  j["orphanCause"] = opt(orphan_cause);
  j["commitsAhead"] = commits_ahead;
  j["dirtyFiles"] = dirty_files;
  j["createdAt"] = row.created_at;
  j["endedAt"] = row.ended_at ? Json(*row.ended_at) : Json(nullptr);
  r.record = std::move(j);
  return r;
}

// Works on the text alone: the disk is not consulted and ".." stays as written. "/a/./b//" becomes
// "/a/b", while "./a" keeps its leading dot.
std::string worktree_path_key(const std::string& path) {
  std::string out;
  bool absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    // Empty components (repeated or trailing "/") and "." in the middle do not count.
    if (!comp.empty() && !(comp == "." && !out.empty())) {
      // The separator goes in front of a component, so the result has no trailing slash, and the
      // first component gets one only in an absolute path.
      if (!out.empty() || absolute) out += '/';
      out += comp;
    }
    i = j + 1;
  }
  // A path made of slashes alone yields no components; this keeps the root distinct from the empty
  // path.
  if (out.empty() && absolute) out = "/";
  return out;
}

void WorktreeRegistry::insert(const std::string& path) {
  std::lock_guard lk(in_use_mu_);
  in_use_.insert(worktree_path_key(path));
}

// Returns a copy, so a caller can walk it while release changes the live set, as
// worktrees_finish_cancelled does.
std::set<std::string> WorktreeRegistry::snapshot() const {
  std::lock_guard lk(in_use_mu_);
  return in_use_;
}

void WorktreeRegistry::mark_cancelled(const std::string& path) {
  std::lock_guard lk(cancelled_mu_);
  cancelled_.insert(worktree_path_key(path));
}

void WorktreeRegistry::mark_all_in_use_cancelled() {
  auto in_use = snapshot();  // never both locks at once
  std::lock_guard lk(cancelled_mu_);
  // The snapshot already holds normalized keys, so they go in directly. The mark covers the paths
  // held when the snapshot was taken.
  cancelled_.insert(in_use.begin(), in_use.end());
}

bool WorktreeRegistry::contains(const std::string& path) const {
  std::lock_guard lk(cancelled_mu_);
  return cancelled_.count(worktree_path_key(path)) > 0;
}

// The inner scope drops the first lock before the second is taken. Erasing a path that is not
// there does nothing, so a repeated release has no further effect.
void WorktreeRegistry::release(const std::string& path) {
  auto key = worktree_path_key(path);
  {
    std::lock_guard lk(in_use_mu_);
    in_use_.erase(key);
  }
  std::lock_guard lk(cancelled_mu_);
  cancelled_.erase(key);
}

void WorktreeRegistry::clear() {
  {
    std::lock_guard lk(in_use_mu_);
    in_use_.clear();
  }
  std::lock_guard lk(cancelled_mu_);
  cancelled_.clear();
}

// Either sign is enough: the stored status or a live hold on the path. The caller passes the
// snapshot, so many rows can be tested against one copy.
bool worktree_is_busy(const WorktreeRow& row, const std::set<std::string>& in_use_snapshot) {
  return row.status == "ativa" || in_use_snapshot.count(worktree_path_key(row.path)) > 0;
}

}  // namespace nv::git
