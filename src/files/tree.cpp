#include "src/files/tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"

namespace nv::files {

namespace {

using nv::app::CommandError;
namespace fs = std::filesystem;

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

bool is_dir_following(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool within(const std::string& outer, const std::string& inner) {
  return nv::path_within(fs::path(outer), fs::path(inner));
}

}  // namespace

std::string os_error_text(int code) { return os_error(code); }

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

Canonical canonical_of(const std::string& path) {
  Canonical c;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    c.error = errno;
    return c;
  }
  c.path = real;
  std::free(real);
  return c;
}

namespace {
std::mutex live_rules_mu;
LiveRules live_rules;
}  // namespace

void set_live_rules_source(LiveRules source) {
  std::lock_guard lk(live_rules_mu);
  live_rules = std::move(source);
}

IgnoreRules ignore_rules_for_root(const std::string& canonical_root) {
  LiveRules source;
  {
    std::lock_guard lk(live_rules_mu);
    source = live_rules;
  }
  if (source)
    if (auto rules = source(canonical_root)) return std::move(*rules);
  return ignore_rules_build(canonical_root, global_excludes_path());
}

// Absolute, not empty, and without a ".." part.
void path_absolute_check(const std::string& path) {
  bool ok = !path.empty() && path.front() == '/';
  for (std::size_t start = 0; ok && start <= path.size();) {
    auto slash = path.find('/', start);
    std::string_view part = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") ok = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!ok) throw CommandError("caminho `" + path + "` fora do projeto");
}

std::string project_root_resolve(const std::string& root) {
  path_absolute_check(root);
  auto c = canonical_of(root);
  if (!c.path) throw CommandError("raiz `" + root + "` inacessível: " + os_error(c.error));
  return *c.path;
}

ResolvedDir project_dir_resolve(const std::string& root, const std::string& dir) {
  ResolvedDir r;
  r.root = project_root_resolve(root);
  path_absolute_check(dir);
  auto cd = canonical_of(dir);
  if (!cd.path) throw CommandError("pasta `" + dir + "` inacessível: " + os_error(cd.error));
  if (!within(r.root, *cd.path)) throw CommandError("caminho `" + dir + "` fora do projeto");
  if (!is_dir_following(*cd.path)) throw CommandError("`" + dir + "` não é uma pasta");
  r.dir = *cd.path;
  return r;
}

bool path_within_root(const std::string& root, const std::string& path) { return within(root, path); }

TreeResult dir_list_level(const std::string& abs_dir, const std::string& rel_dir, const IgnoreRules& rules) {
  TreeResult res;
  DIR* dir = ::opendir(abs_dir.c_str());
  if (!dir) {
    res.error = "não foi possível listar `" + abs_dir + "`: " + os_error(errno);
    return res;
  }
  std::vector<TreeEntry> dirs, others;
  while (true) {
    errno = 0;
    auto* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) res.error = "não foi possível listar `" + abs_dir + "`: " + os_error(errno);
      break;
    }
    std::string raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::lstat(join(abs_dir, raw).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    auto cls = ignore_classify(rules, rel_dir.empty() ? raw : rel_dir + "/" + raw, is_dir);
    if (cls == IgnoreClass::Hidden) continue;
    TreeEntry t;
    t.name = nv::utf8_sanitize(raw);
    t.raw_name = raw;
    t.path = nv::utf8_sanitize(join(abs_dir, raw));
    t.is_dir = is_dir;
    t.ignored = cls == IgnoreClass::Ignored;
    t.descend = is_dir && cls == IgnoreClass::Visible;
    (is_dir ? dirs : others).push_back(std::move(t));
  }
  ::closedir(dir);
  if (!res.ok()) return res;
  auto by_name = [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; };
  std::sort(dirs.begin(), dirs.end(), by_name);
  std::sort(others.begin(), others.end(), by_name);
  res.entries = std::move(dirs);
  res.entries.insert(res.entries.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  return res;
}

TreeResult tree_build(const std::string& abs_dir, const std::string& rel_dir, const IgnoreRules& rules) {
  TreeResult res = dir_list_level(abs_dir, rel_dir, rules);
  if (!res.ok()) return res;
  for (auto& e : res.entries) {
    if (!e.descend) continue;
    auto sub = tree_build(join(abs_dir, e.raw_name), rel_dir.empty() ? e.raw_name : rel_dir + "/" + e.raw_name, rules);
    if (!sub.ok()) return sub;
    e.children = std::move(sub.entries);
  }
  return res;
}

nv::Json tree_json(const std::vector<TreeEntry>& entries) {
  nv::Json a = nv::Json::array();
  for (const auto& e : entries) {
    nv::Json o = nv::Json::object();
    o["name"] = e.name;
    o["path"] = e.path;
    o["kind"] = e.is_dir ? "dir" : "file";
    if (e.children) o["children"] = tree_json(*e.children);
    if (e.ignored) o["ignored"] = true;
    a.push_back(std::move(o));
  }
  return a;
}

struct TreeScans::Group {
  bool running = false;
  // The next scan: its ticket and how many callers wait for it.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pending;
  struct Result {
    std::optional<std::vector<TreeEntry>> nodes;
    std::string error;
    std::string leader_root;
    std::uint64_t remaining = 0;
  };
  std::map<std::uint64_t, Result> results;
  bool idle() const { return !running && !pending && results.empty(); }
};

std::vector<TreeEntry> TreeScans::run(const std::string& canonical_root, const std::string& root, const Scan& scan) {
  std::unique_lock lk(mu_);
  auto& slot = groups_[canonical_root];
  if (!slot) slot = std::make_shared<Group>();
  std::shared_ptr<Group> g = slot;
  if (!g->running && !g->pending) {
    g->running = true;
    lk.unlock();
    return lead(canonical_root, root, scan, std::nullopt, 0);
  }
  std::uint64_t ticket;
  if (g->pending) {
    ticket = g->pending->first;
    g->pending->second += 1;
  } else {
    ticket = ++tickets_;
    g->pending = std::make_pair(ticket, std::uint64_t{1});
  }
  while (true) {
    if (auto it = g->results.find(ticket); it != g->results.end()) {
      Group::Result copy = it->second;
      if (--it->second.remaining == 0) g->results.erase(it);
      if (g->idle()) groups_.erase(canonical_root);
      lk.unlock();
      if (!copy.nodes) throw nv::app::CommandError(copy.error);
      if (copy.leader_root != root) tree_paths_rebase(*copy.nodes, copy.leader_root, root);
      return std::move(*copy.nodes);
    }
    if (!g->running && g->pending && g->pending->first == ticket) {
      std::uint64_t others = g->pending->second - 1;
      g->pending.reset();
      g->running = true;
      lk.unlock();
      return lead(canonical_root, root, scan, ticket, others);
    }
    cv_.wait(lk);
  }
}

std::vector<TreeEntry> TreeScans::lead(const std::string& canonical_root, const std::string& root, const Scan& scan,
                                       std::optional<std::uint64_t> ticket, std::uint64_t others) {
  Group::Result result;
  result.leader_root = root;
  result.remaining = others;
  std::exception_ptr aborted;
  try {
    result.nodes = scan(root);
  } catch (const nv::app::CommandError& e) {
    result.error = e.what();
  } catch (...) {
    aborted = std::current_exception();
    result.error = "a varredura de `" + root + "` foi interrompida";
  }
  {
    std::lock_guard lk(mu_);
    auto it = groups_.find(canonical_root);
    if (it != groups_.end()) {
      auto& g = *it->second;
      g.running = false;
      if (ticket && others > 0) g.results[*ticket] = result;
      if (g.idle()) groups_.erase(it);
    }
  }
  cv_.notify_all();
  if (aborted) std::rethrow_exception(aborted);
  if (!result.nodes) throw nv::app::CommandError(result.error);
  return std::move(*result.nodes);
}

std::uint64_t TreeScans::waiting(const std::string& canonical_root) {
  std::lock_guard lk(mu_);
  auto it = groups_.find(canonical_root);
  return it == groups_.end() || !it->second->pending ? 0 : it->second->pending->second;
}

std::size_t TreeScans::groups() {
  std::lock_guard lk(mu_);
  return groups_.size();
}

void tree_paths_rebase(std::vector<TreeEntry>& nodes, const std::string& from_root, const std::string& to_root) {
  std::string from = from_root;
  while (from.size() > 1 && from.back() == '/') from.pop_back();
  for (auto& n : nodes) {
    if (n.path == from) {
      n.path = to_root;
    } else if (from == "/" ? n.path.rfind('/', 0) == 0 : n.path.compare(0, from.size() + 1, from + "/") == 0) {
      n.path = join(to_root, n.path.substr(from == "/" ? 1 : from.size() + 1));
    }
    if (n.children) tree_paths_rebase(*n.children, from_root, to_root);
  }
}

nv::Json fs_tree(TreeScans& scans, const std::string& root) {
  auto missing = [&] { return CommandError("pasta `" + root + "` não existe"); };
  if (!is_dir_following(root)) throw missing();
  auto canon = canonical_of(root);
  if (!canon.path) throw missing();
  auto nodes = scans.run(*canon.path, root, [&](const std::string& leader_root) {
    auto gone = [&] { return CommandError("pasta `" + leader_root + "` não existe"); };
    if (!is_dir_following(leader_root)) throw gone();
    auto leader_canon = canonical_of(leader_root);
    IgnoreRules rules = ignore_rules_for_root(leader_canon.path.value_or(leader_root));
    if (!is_dir_following(leader_root)) throw gone();
    auto res = tree_build(leader_root, "", rules);
    if (!res.ok()) throw CommandError(res.error);
    return std::move(res.entries);
  });
  return tree_json(nodes);
}

nv::Json fs_tree(const std::string& root) {
  static TreeScans scans;
  return fs_tree(scans, root);
}

nv::Json fs_list_dir(const std::string& root, const std::string& dir) {
  auto resolved = project_dir_resolve(root, dir);
  const std::string& canon_root = resolved.root;
  const std::string* canon_dir = &resolved.dir;
  std::string rel = canon_dir->size() > canon_root.size() ? canon_dir->substr(canon_root == "/" ? 1 : canon_root.size() + 1) : "";
  for (std::size_t start = 0; start <= rel.size() && !rel.empty();) {
    auto slash = rel.find('/', start);
    if (rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == ".git")
      throw CommandError("pasta `" + dir + "` não pode ser listada (`.git` fica fora da árvore)");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  IgnoreRules rules = ignore_rules_for_root(canon_root);
  auto res = dir_list_level(*canon_dir, rel, rules);
  if (!res.ok()) throw CommandError(res.error);
  for (auto& e : res.entries) {
    e.path = nv::utf8_sanitize(join(dir, e.name));
    e.children.reset();
  }
  return tree_json(res.entries);
}

}  // namespace nv::files

void nv::files::register_tree_commands(nv::app::Dispatcher& d) {
  using nv::app::Call;
  using nv::app::Mode;
  d.add({"fs_tree", Mode::Async, [](Call& c) -> nv::Json { return fs_tree(c.text("root")); }});
  d.add({"fs_list_dir", Mode::Async,
         [](Call& c) -> nv::Json {
           std::string root = c.text("root");
           std::string dir = c.text("dir");
           return fs_list_dir(root, dir);
         }});
}
