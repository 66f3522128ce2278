#pragma once
// One fresh look at a repository's branches: the current one, its upstream and how far
// apart they are, the local and remote-tracking branches, the remotes and whether a
// merge or rebase is under way. Nothing is cached; each caller takes its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace nv::git {

struct BranchDetail {
  std::string name;
  std::optional<std::string> upstream;  // set exactly when ahead and behind are
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
  std::string last_commit_date;
};

struct BranchesInfo {
  std::optional<std::string> current;
  std::vector<std::string> branches;
  bool detached = true;
  std::optional<std::string> upstream;
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
  std::vector<std::string> remotes;
  std::optional<std::string> publish_remote;
  std::vector<BranchDetail> branch_details;
  std::vector<std::string> remote_branches;
  std::optional<std::string> remote_default;
  std::optional<std::string> rebase_base;
  std::optional<std::uint32_t> published_since_base;
  bool merge_in_progress = false;
  std::optional<std::string> merge_message;
  bool rebase_in_progress = false;
};

struct BranchesSnapshot {
  BranchesInfo info;
  std::optional<std::string> push_default;
  std::optional<std::string> upstream_ref;  // "refs/remotes/origin/x", set exactly when info.upstream is
};

struct BranchesResult {
  std::optional<BranchesSnapshot> snapshot;
  std::string error;
  bool ok() const { return snapshot.has_value(); }
};

BranchesResult branches_snapshot(const std::string& folder);

nv::Json branches_info_json(const BranchesInfo& info);

// Tracking text of for-each-ref ("[ahead 2, behind 1]", "" for even, "[gone]"):
// the two counts, or none when the text does not read as counts.
std::optional<std::pair<std::uint32_t, std::uint32_t>> tracking_counts_parse(const std::string& text);

struct RemoteConfig {
  std::vector<std::string> remotes;
  std::optional<std::string> push_default;
};
// Output of `git config -z --get-regexp ^remote\.`.
RemoteConfig remote_config_parse(std::string_view output);

std::optional<std::string> publish_remote_choose(const std::vector<std::string>& remotes,
                                                 const std::optional<std::string>& push_default);

}  // namespace nv::git
