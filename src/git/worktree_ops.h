#pragma once
// The work behind the page's worktree commands: whether a project can have a separate
// copy, making one, listing a project's copies (which also marks the ones left behind
// by a crash or a closed window as orphans), and what happens to a finished copy:
// merged into the main tree, kept as a branch, or thrown away. Refusals are thrown as
// GitError with the text the user sees.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/git/worktree_registry.h"

namespace nv::store {
class Store;
}
namespace nv::app {
struct ActiveWork;
}

namespace nv::git {

// What the worktree operations share: the store, the registry of copies in use, the
// application's data folder and, for integration, the runs and sessions going on.
struct WorktreeEnv {
  store::Store& store;
  WorktreeRegistry& registry;
  std::string data_dir;
  app::ActiveWork* active = nullptr;
};

struct WorktreeAvailability {
  bool available = false;
  std::optional<std::string> code;
  std::optional<std::string> reason;
  std::optional<std::string> base_branch;
  std::optional<std::string> head;
};
// Never fails: every obstacle is a code with its reason.
WorktreeAvailability worktree_probe(const std::string& project);
// Only the members that have a value are written.
Json worktree_availability_json(const WorktreeAvailability& a);

// Lower-case letters and digits, accents dropped, runs of anything else as one "-",
// at most 40 characters; "run" when nothing is left.
std::string worktree_slug(const std::string& text);

// The kind trimmed; anything but "run" or "session" is refused naming it as given.
std::string worktree_kind_check(const std::string& raw);

// kind: "run" (slug free text, doc the phases document) or "session" (slug the command).
Json worktree_create(WorktreeEnv& env, const std::string& project, const std::string& kind,
                     const std::string& slug, const std::optional<std::string>& doc);

// The records of a project's copies, newest first, after reconciling the stored rows
// with git's list of worktrees and the folders on disk.
std::vector<Json> worktree_list_reconcile(WorktreeEnv& env, const std::string& project);

// Commits of the copy's branch the base does not have; uncommitted files in the copy.
std::uint32_t worktree_commits_ahead(const std::string& project, const WorktreeRow& row);
std::uint32_t worktree_dirty_files(const std::string& path);

// One `git worktree list --porcelain` entry.
struct GitWorktreeEntry {
  std::string path;
  std::optional<std::string> branch;
  bool prunable = false;
};
std::vector<GitWorktreeEntry> worktree_entries_parse(std::string_view porcelain);

Json worktree_integrate(WorktreeEnv& env, const std::string& id, bool commit_pending);
Json worktree_keep(WorktreeEnv& env, const std::string& id);
void worktree_discard(WorktreeEnv& env, const std::string& id);

// An existing folder (links followed).
bool folder_exists(const std::string& path);

// `inner` lies below `outer` (not equal to it), neither holding a ".." component;
// compared component by component.
bool path_strictly_inside(const std::string& outer, const std::string& inner);

// The in-use set in canonical form, and whether a path is in it.
std::set<std::string> worktree_in_use_canonical(const WorktreeRegistry& registry);
bool worktree_in_use(const std::set<std::string>& in_use, const std::string& path);

}  // namespace nv::git
