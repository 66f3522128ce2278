#pragma once
// The working state of a repository as the git panel and the project home show it:
// what is staged, changed, untracked and in conflict, read from git's porcelain v2.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nv::git {

enum class ChangeKind { Modified = 0, Added = 1, Deleted = 2, Renamed = 3 };

// "modificado", "novo", "removido", "renomeado".
const char* change_kind_word(ChangeKind k);
// The kind a porcelain status letter stands for.
ChangeKind change_kind_of(char letter);

struct StatusEntry {
  std::string path;
  ChangeKind kind = ChangeKind::Modified;
};

struct GitStatus {
  std::vector<StatusEntry> staged;
  std::vector<StatusEntry> unstaged;  // conflicted paths too, as "modificado"
  std::vector<std::string> untracked;
  std::vector<std::string> conflicts;
};

nv::Json git_status_json(const GitStatus& s);

// The records of `git status --porcelain=v2 -z`; malformed records are skipped.
GitStatus git_status_records_parse(std::string_view out);

struct GitStatusResult {
  std::optional<GitStatus> status;
  std::string error;
  bool ok() const { return status.has_value(); }
};
GitStatusResult git_status_parse(const std::string& folder);

}  // namespace nv::git
