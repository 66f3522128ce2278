#pragma once
// Small questions asked of a repository before anything changes it, each with the
// refusal text the user sees, so every git operation refuses in the same words.
#include <optional>
#include <string>

#include "src/git/runner.h"

namespace nv::git {

// "<folder>/.git" exists, as a file (worktree) or a folder; links followed. Never fails.
bool path_has_git(const std::string& folder);

// "" when the folder is an existing directory with ".git"; else
// "pasta `<folder>` não existe" or "sem-git". git is not run.
std::string git_repo_check(const std::string& folder);

// "" when git, run in `folder`, works on the folder itself; else the refusal naming
// both folders. A copied or downloaded project's git can point elsewhere: a
// `core.worktree` naming another folder, or a `.git` file (or link) leading to another
// repository's git folder. A linked worktree whose git folder links back to this folder,
// and a submodule whose git folder names this folder as its work tree, are its own.
// When git cannot answer at all, "" too: its own error comes with the command itself.
std::string git_work_tree_check(const std::string& folder);

// The trimmed name, or the refusal text of the first rule that applies.
TextResult branch_name_check(const std::string& name);

// Yes/no answers read from git's exit status; `error` only when git could not start.
struct BoolResult {
  bool value = false;
  std::string error;
  bool ok() const { return error.empty(); }
};

BoolResult git_branch_exists(const std::string& folder, const std::string& name);
BoolResult git_branch_name_valid(const std::string& folder, const std::string& name);
BoolResult git_head_has_commit(const std::string& folder);
BoolResult git_merge_head_exists(const std::string& folder);

// The checked-out branch, or none for a detached HEAD.
struct BranchResult {
  std::optional<std::string> branch;
  std::string error;
  bool ok() const { return error.empty(); }
};
BranchResult git_current_branch(const std::string& folder);

// Abbreviated HEAD commit.
TextResult git_head_short(const std::string& folder);

struct RepoState {
  bool merge_in_progress = false;
  std::optional<std::string> merge_message;
  bool rebase_in_progress = false;
};
struct RepoStateResult {
  std::optional<RepoState> state;
  std::string error;
  bool ok() const { return state.has_value(); }
};
RepoStateResult repo_state(const std::string& folder);

}  // namespace nv::git
