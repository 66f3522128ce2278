#pragma once
// Switching, creating, merging, rebasing and deleting branches, with the refusals that
// keep work and the project's main line from being lost.
#include <optional>
#include <string>

#include "base/json.h"
#include "src/git/branches.h"

namespace nv::git {

void git_checkout(const std::string& root, const std::string& branch);
nv::Json git_checkout_remote(const std::string& root, const std::string& remote_branch);
nv::Json git_create_branch(const std::string& root, const std::string& name);

// The merge and rebase results; worktree integration uses the merge too.
nv::Json git_merge_branch(const std::string& root, const std::string& branch);
nv::Json git_rebase_current(const std::string& root);

// The project's default branch: origin's default when it is local, else main or master.
std::optional<std::string> git_default_branch(const BranchesInfo& info);
nv::Json git_branch_preview(const std::string& root, const std::string& branch);
// step: "remote", "local" or "all".
nv::Json git_delete_branch(const std::string& root, const std::string& branch, bool force, const std::string& step,
                           int push_seconds = 120);

// Paths with unresolved conflicts, from `git diff --name-only --diff-filter=U -z`.
std::vector<std::string> conflict_list_parse(std::string_view out);

}  // namespace nv::git
