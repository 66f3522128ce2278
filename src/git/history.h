#pragma once
// The current branch's history as the git panel lists it: each commit with its refs,
// its Norvane trailers and whether the upstream already has it; and the files a
// commit changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nv::git {

struct CommitRef {
  std::string name;
  int kind = 0;  // 0 local, 1 remote, 2 tag
  bool operator==(const CommitRef&) const = default;
};

struct CommitEntry {
  std::string hash, message, author, date;
  std::vector<CommitRef> refs;
  bool head = false;
  std::vector<std::string> parents;
  std::optional<std::string> phase, card, spec;
  bool in_upstream = false;
};

// The records of one `git log` run in the format git_log asks for.
std::vector<CommitEntry> log_records_parse(std::string_view out);
// One %D field: the refs in display order and whether HEAD points here.
std::vector<CommitRef> refs_parse(std::string_view field, bool* head);
// One trailer field: the first non-empty value of several separated by U+001D.
std::optional<std::string> trailer_value(std::string_view field);

nv::Json commit_entry_json(const CommitEntry& c);

nv::Json git_log(const std::string& root, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> skip);

struct CommitFile {
  std::string path;
  int kind = 0;  // ChangeKind
  std::optional<std::string> old_path;
};
// The NUL-separated output of `git show --name-status -z`.
std::vector<CommitFile> commit_files_parse(std::string_view out);
nv::Json git_commit_files(const std::string& root, const std::string& hash);

}  // namespace nv::git
