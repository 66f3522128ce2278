#pragma once
// What the git panel changes in a repository: staging, discarding, deleting untracked
// files, committing and amending, reverting one hunk of a file, and the stash.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace nv::git {

void git_add(const std::string& root, const std::vector<std::string>& paths);
void git_unstage(const std::string& root, const std::vector<std::string>& paths);
void git_restore_worktree(const std::string& root, const std::vector<std::string>& paths);
void git_remove_untracked(const std::string& root, const std::vector<std::string>& paths);
// The new commit's short hash.
std::string git_commit(const std::string& root, const std::string& message);
nv::Json git_commit_amend(const std::string& root, const std::string& message, bool allow_published);

struct Hunk {
  std::uint64_t from_a = 0, to_a = 0, from_b = 0, to_b = 0;
  std::string expected_sha256;
};
// Lines that keep their "\n"; a last line without one counts; "" has none.
std::vector<std::string_view> text_lines(std::string_view text);
void git_revert_hunk(const std::string& root, const std::string& path, const Hunk& hunk);

nv::Json git_stash(const std::string& root);
void git_stash_pop(const std::string& root, const std::string& stash);

}  // namespace nv::git
