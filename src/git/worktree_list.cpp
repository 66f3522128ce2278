// A project's separate copies as the page lists them, reconciled with what is really
// there: a copy no live run or session uses, a folder git does not know and a git
// worktree whose folder is gone become orphans, so nothing stays "ativa" after a crash.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>

#include "src/git/frame.h"
#include "src/git/project_key.h"
#include "src/git/repo_state.h"
#include "src/git/worktree_ops.h"
#include "src/git/worktree_rows.h"

namespace nv::git {

namespace fs = std::filesystem;

namespace {

// Compares whole path parts, so a name like "a..b" isn't taken for a step upwards.
bool has_dotdot(const std::string& path) {
  for (const auto& part : fs::path(path))
    if (part == "..") return true;
  return false;
}

// The fallback is used when the path can't be read, as for an orphan whose folder is gone.
std::int64_t mtime_or(const std::string& path, std::int64_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  return static_cast<std::int64_t>(st.st_mtime);
}

// Gives "s" for "/d/k/s". A copy's folder is named after its stamp, so this recovers what
// worktree_create passed to worktree_id_for.
std::string last_component(const std::string& path) {
  auto key = worktree_path_key(path);
  auto slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

// Follows links, so a link to a folder counts as one.
bool folder_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares text, which is why ".." is refused outright. With outer "/a/b", inner "/a/b/c" passes;
// "/a/bc" shares the prefix but has "c" where the slash must be, and equal paths fail.
bool path_strictly_inside(const std::string& outer, const std::string& inner) {
  if (has_dotdot(outer) || has_dotdot(inner)) return false;
  std::string o = worktree_path_key(outer), i = worktree_path_key(inner);
  if (i == o) return false;
  // The root already ends in a slash, so the general test would look for a second one and reject
  // "/a".
  if (o == "/") return i.size() > 1 && i.front() == '/';
  return i.size() > o.size() && i.compare(0, o.size(), o) == 0 && i[o.size()] == '/';
}

// Holds registered paths both as registered and with links resolved, so worktree_in_use can match
// a copy whichever way its path is written.
std::set<std::string> worktree_in_use_canonical(const WorktreeRegistry& registry) {
  std::set<std::string> out;
  for (const auto& p : registry.snapshot()) {
    out.insert(p);
    out.insert(worktree_path_key(canonicalize_or_same(p)));
  }
  return out;
}

bool worktree_in_use(const std::set<std::string>& in_use, const std::string& path) {
  return in_use.count(worktree_path_key(path)) || in_use.count(worktree_path_key(canonicalize_or_same(path)));
}

// Reads the output of "git worktree list --porcelain": a "worktree" line opens an entry, the lines
// after it add to it, and a blank line ends it. Lines it has no use for, such as "HEAD", are
// skipped.
std::vector<GitWorktreeEntry> worktree_entries_parse(std::string_view text) {
  std::vector<GitWorktreeEntry> out;
  std::optional<GitWorktreeEntry> cur;
  auto close = [&] {
    if (cur) out.push_back(std::move(*cur));
    // A moved-from optional still holds a value, so without the reset the entry would be pushed
    // again at the next close.
    cur.reset();
  };
  std::size_t i = 0;
  // Runs once more when the position equals the size, where substr is still valid; the step past
  // the line break then ends the loop.
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string line = decode(text.substr(i, j - i));
    if (line.rfind("worktree ", 0) == 0) {
      close();
      cur = GitWorktreeEntry{line.substr(9), std::nullopt, false};
    } else if (line.rfind("branch ", 0) == 0) {
      if (cur) {
        std::string ref = line.substr(7);
        // Drops the 11 characters of "refs/heads/" so the branch has the short form that rows
        // store.
        if (ref.rfind("refs/heads/", 0) == 0) ref = ref.substr(11);
        cur->branch = ref;
      }
    } else if (line == "prunable" || line.rfind("prunable ", 0) == 0) {
      if (cur) cur->prunable = true;
    } else if (line.empty()) {
      close();
    }
    i = j + 1;
  }
  close();
  return out;
}

// Counts commits on the copy's branch that its base lacks. The base is the original branch as it
// stands now, or the recorded commit if that branch is gone. The number is informative, so a
// missing folder or a git failure gives 0 instead of an error.
std::uint32_t worktree_commits_ahead(const std::string& project, const WorktreeRow& row) {
  if (row.branch.empty() || !folder_exists(row.path)) return 0;
  std::string base;
  if (!row.base_branch.empty()) {
    auto exists = git_branch_exists(project, row.base_branch);
    // The full ref name keeps a tag with the same name from being chosen instead.
    if (exists.ok() && exists.value) base = "refs/heads/" + row.base_branch;
  }
  if (base.empty()) base = row.base_commit;
  if (base.empty()) return 0;
  auto out = git_stdout_trimmed(
      git_run_checked(project, {"rev-list", "--count", "--end-of-options", base + "..refs/heads/" + row.branch}));
  if (!out.ok()) return 0;
  std::string_view t = *out.text;
  // from_chars doesn't accept a leading plus sign.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be a number that fits 32 bits; trailing characters or an overflow give 0.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  return n;
}

// Counts files with changes, untracked ones included. The result is 0 when the folder is missing
// or git fails.
std::uint32_t worktree_dirty_files(const std::string& path) {
  if (!folder_exists(path)) return 0;
  auto r = git_run_checked(path, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  if (!r.ok()) return 0;
  const std::string& out = r.output->out;
  std::uint32_t n = 0;
  bool skip_next = false;
  std::size_t i = 0;
  while (i < out.size()) {
    std::size_t j = out.find('\0', i);
    if (j == std::string::npos) j = out.size();
    std::string_view field(out.data() + i, j - i);
    i = j + 1;
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (field.empty()) continue;
    char c = field.front();
    if (c == '1' || c == 'u' || c == '?') ++n;
    else if (c == '2') {
      ++n;
      // With "-z" a renamed or copied entry is followed by its old path as a separate field.
      // Unskipped, an old name such as "users.txt" would be counted as an unmerged entry because
      // it starts with "u".
      skip_next = true;
    }
  }
  return n;
}

// Gathers three views of the project's copies: stored rows, git's worktrees and folders on disk.
// Where they disagree it marks or adds "orfa" rows, then reads the rows again and returns them
// newest first. It changes the store but deletes nothing.
std::vector<Json> worktree_list_reconcile(WorktreeEnv& env, const std::string& project) {
  const auto in_use = worktree_in_use_canonical(env.registry);
  const std::string P = canonicalize_or_same(project);
  const std::string F = canonicalize_or_same(worktree_project_folder(env.data_dir, P));

  auto rows = worktree_list_rows(env.store, P);
  if (!rows.ok()) fail(rows.error);

  // When git cannot say which worktrees it knows, nothing can be judged: every folder
  // would look unregistered and every kept copy orphaned. Stop with git's error instead.
  std::vector<GitWorktreeEntry> entries;
  if (path_has_git(P)) {
    if (auto refusal = git_work_tree_check(P); !refusal.empty()) fail(refusal);
    auto listed = git_run_checked(P, {"worktree", "list", "--porcelain"});
    if (!listed.ok()) fail(listed.error);
    entries = worktree_entries_parse(listed.output->out);
  }

  std::vector<std::string> folders;
  {
    std::error_code ec;
    // A folder that doesn't exist yet sets the error code, so the loop doesn't run and the list
    // stays empty.
    fs::directory_iterator it(F, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code dec;
      if (it->is_directory(dec)) folders.push_back(canonicalize_or_same(it->path().string()));
    }
  }
  auto same = [](const std::string& a, const std::string& b) { return worktree_path_key(a) == worktree_path_key(b); };
  auto among = [&](const std::string& p, auto&& list, auto&& path_of) {
    return std::any_of(list.begin(), list.end(), [&](const auto& x) { return same(path_of(x), p); });
  };
  auto self = [](const std::string& s) -> const std::string& { return s; };
  auto entry_path = [](const GitWorktreeEntry& e) -> const std::string& { return e.path; };
  auto row_path = [](const WorktreeRow& r) -> const std::string& { return r.path; };

  struct Candidate {
    std::string path;
    const char* cause;
  };
  std::vector<Candidate> candidates;
  // Copies in use are left out, and the first cause given for a path wins. The order of the three
  // loops below therefore matters: an "ativa" row whose folder is gone, but which git still lists,
  // reports "pasta-ausente", not "sem-execucao".
  auto add = [&](const std::string& p, const char* cause) {
    if (worktree_in_use(in_use, p)) return;
    if (among(p, candidates, [](const Candidate& c) -> const std::string& { return c.path; })) return;
    candidates.push_back({p, cause});
  };
  // The test against F keeps out the main tree and worktrees the user made elsewhere.
  for (const auto& e : entries)
    if (path_strictly_inside(F, e.path) && !among(e.path, folders, self)) add(e.path, "pasta-ausente");
  for (const auto& f : folders)
    if (path_strictly_inside(F, f) && !among(f, entries, entry_path)) add(f, "nao-registrada");
  // Rows already "orfa" are included because the cause isn't stored and has to be worked out again
  // for this listing.
  for (const auto& r : *rows.value)
    if (r.status == "ativa" || r.status == "orfa") add(r.path, "sem-execucao");

  std::map<std::string, std::string> causes;
  std::vector<WorktreeRow> kept_in_memory;
  const std::string key16 = project_key_short(P);
  for (const auto& c : candidates) {
    auto tied = std::find_if(rows.value->begin(), rows.value->end(), [&](const WorktreeRow& r) { return same(r.path, c.path); });
    if (tied != rows.value->end()) {
      // A "concluida" or "mantida" row also becomes an orphan when its folder or registration is
      // missing; one that is already "orfa" needs no write.
      if (tied->status != "orfa") {
        auto set = worktree_set_status(env.store, tied->id, "orfa");
        if (!set.ok()) fail(set.error);
      }
      causes[tied->id] = c.cause;
      continue;
    }
    WorktreeRow row;
    // Built from the same key and stamp as in worktree_create, so a copy whose row was lost gets
    // its former id back.
    row.id = worktree_id_for(key16, last_component(c.path));
    row.project_path = P;
    row.path = c.path;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const GitWorktreeEntry& e) { return same(e.path, c.path); });
    // Git knows the branch just for a listed worktree; an unregistered folder leaves it empty.
    if (entry != entries.end() && entry->branch) row.branch = *entry->branch;
    row.kind = "run";
    row.status = "orfa";
    row.created_at = mtime_or(c.path, unix_now_secs());
    causes[row.id] = c.cause;
    // If the insert fails, the orphan is still shown in this listing from memory.
    if (!worktree_insert(env.store, row).empty()) kept_in_memory.push_back(std::move(row));
  }

  auto again = worktree_list_rows(env.store, P);
  if (!again.ok()) fail(again.error);
  auto all = std::move(*again.value);
  // Skips a path the store now has, so it isn't listed twice.
  for (auto& r : kept_in_memory)
    if (!among(r.path, all, row_path)) all.push_back(std::move(r));

  std::vector<std::pair<WorktreeRow, Json>> records;
  for (auto& r : all) {
    auto cause = causes.find(r.id);
    auto rec = worktree_record_from_row(r, cause == causes.end() ? std::nullopt : std::optional(cause->second),
                                        worktree_commits_ahead(P, r), worktree_dirty_files(r.path));
    if (!rec.record) fail(rec.error);
    records.emplace_back(std::move(r), std::move(*rec.record));
  }
  // Newest first, with the id deciding between copies made in the same second so that the order
  // stays the same from one listing to the next.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.first.created_at != b.first.created_at) return a.first.created_at > b.first.created_at;
    return a.first.id > b.first.id;
  });
  std::vector<Json> out;
  for (auto& [row, rec] : records) out.push_back(std::move(rec));
  return out;
}

}  // namespace nv::git
