#pragma once
// One file's change with both whole texts: in the working tree, in the index, or as a
// commit made it. The page's diff view compares the texts; the patch rides along.
#include <optional>
#include <string>

#include "base/json.h"

namespace nv::git {

struct DiffResult {
  std::string patch, before, after;
};
nv::Json diff_result_json(const DiffResult& d);

// The patch git would show for a file it does not track yet.
std::string untracked_patch(const std::string& path, const std::string& text);

// mode: "unstaged", "staged" or "untracked".
DiffResult git_diff(const std::string& root, const std::string& path, const std::string& mode);
DiffResult git_commit_diff(const std::string& root, const std::string& hash, const std::string& path,
                           const std::optional<std::string>& old_path);

}  // namespace nv::git
