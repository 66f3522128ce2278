#pragma once
// Digests of every file under one folder of a project, and what changed between two
// such snapshots.
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace nv::core {

// Relative path ("<folder>/<…>", "/"-separated) → SHA-256 hex, in walk order.
using Snapshot = std::vector<std::pair<std::string, std::string>>;

struct TreeChange {
  std::string path;
  std::string change;  // "criado" or "alterado"
};

// Throws std::runtime_error when a folder or file under it cannot be read; an
// absent folder is an empty snapshot.
Snapshot snapshot_tree(const std::string& project, const std::string& folder);
// Changes in the order of `after`; deleted files are not reported.
std::vector<TreeChange> diff_snapshots(const Snapshot& before, const Snapshot& after);

}  // namespace nv::core
