#pragma once
// The project's files as the page lists them: one level, or the whole tree down to
// the folders that the ignore rules leave closed. Links are never followed.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/files/ignore.h"

namespace nv::files {

// One entry of a scanned tree. Names only: each answer joins them to the root as its
// caller wrote it, so one scan serves callers who name the root differently.
struct TreeNode {
  std::string name;  // lossy UTF-8
  bool is_dir = false;
  bool ignored = false;
  bool hidden = false;  // left out of the answer: a node_modules the whole tree's rules hide
  std::optional<std::vector<TreeNode>> children;  // a visible folder's entries, when listed deep
};
using TreeNodes = std::vector<TreeNode>;

// Either the entries or the error text.
struct TreeResult {
  TreeNodes entries;
  std::string error;
  bool ok() const { return error.empty(); }
};

// One level of `abs_dir` (`rel_dir` relative to the root, "" for the root).
TreeResult dir_list_level(const std::string& abs_dir, const std::string& rel_dir, const IgnoreRules& rules);
// Every visible folder below the root, recursively, with rules known beforehand; one
// unreadable folder fails the whole tree.
TreeResult tree_build(const std::string& root, const IgnoreRules& rules);
// The same in one walk that gathers the rules on its way: each folder's .gitignore is
// read before its entries are judged. `canonical_root` finds .git/info/exclude.
TreeResult tree_scan(const std::string& root, const std::string& canonical_root);

// The answer's JSON text: each path is `root` joined with the names down to the entry.
std::string tree_text(const TreeNodes& nodes, const std::string& root);

// The path checks shared by the listing and the file operations; each throws the
// command's error text.
// Absolute, not empty, and without a ".." part: "caminho `{}` fora do projeto".
void path_absolute_check(const std::string& path);
// The canonical root.
std::string project_root_resolve(const std::string& root);
// An existing folder inside the root (the root itself allowed), both canonical.
struct ResolvedDir {
  std::string root;
  std::string dir;
};
ResolvedDir project_dir_resolve(const std::string& root, const std::string& dir);
// `path` is `root` or lies below it, component by component.
bool path_within_root(const std::string& root, const std::string& path);
// "<strerror> (os error N)", the form every file error text carries.
std::string os_error_text(int code);
// `dir` and `name` with one separator between them (`name` alone for an empty `dir`).
std::string join(const std::string& dir, const std::string& name);
// The path with every link resolved, or the system's error number.
struct Canonical {
  std::optional<std::string> path;
  int error = 0;
};
Canonical canonical_of(const std::string& path);

// The rules a listing of a root uses: the live ones of the root's watch when it is
// watched (kept current as .gitignore files change), else built afresh.
using LiveRules = std::function<std::optional<IgnoreRules>(const std::string& canonical_root)>;
void set_live_rules_source(LiveRules source);
std::optional<IgnoreRules> live_rules_for_root(const std::string& canonical_root);
IgnoreRules ignore_rules_for_root(const std::string& canonical_root);

// Concurrent listings of one root share scans: while a scan runs, every call that
// arrives waits for the next one, which one of the waiting callers leads and all of
// them receive, so each caller gets a tree read after its call began and at most one
// scan of a root runs at a time.
class TreeScans {
 public:
  // Reads the tree of `root` (the text the leading caller gave); throws
  // nv::app::CommandError with the listing's failure text.
  using Scan = std::function<TreeNodes(const std::string& root)>;
  using Shared = std::shared_ptr<const TreeNodes>;
  Shared run(const std::string& canonical_root, const std::string& root, const Scan& scan);
  // Callers of a root waiting for its next scan.
  std::uint64_t waiting(const std::string& canonical_root);
  // Roots with a scan, a pending scan or results not yet taken.
  std::size_t groups();

  struct Group;

 private:
  Shared lead(const std::string& canonical_root, const std::string& root, const Scan& scan,
              std::optional<std::uint64_t> ticket, std::uint64_t others);
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t tickets_ = 0;
  std::map<std::string, std::shared_ptr<Group>> groups_;
};

// `fs_tree` and `fs_list_dir` with their path checks: the answers' JSON text; throws the
// command's error text.
std::string fs_tree(const std::string& root);
std::string fs_tree(TreeScans& scans, const std::string& root);
std::string fs_list_dir(const std::string& root, const std::string& dir);

}  // namespace nv::files
