/*
 * Lists project folders as trees of named nodes filtered by ignore rules and writes them as JSON
 * text, either the whole project or one folder's level. Paths are first resolved to canonical
 * form, then the walk judges entries, sorts them and fills the nodes, and the writer joins names
 * to the folder path as the caller wrote it. Whole-tree requests for the same canonical root share
 * scans: a caller arriving during a scan waits for the next one, which serves those who wait with
 * it. Rules come from a live source when one is set and has them, otherwise from disk.
 */
#include "src/files/tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "base/json_text.h"
#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"

namespace nv::files {

namespace {

using nv::app::CommandError;
namespace fs = std::filesystem;

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Uses stat, so a symlink to a folder counts as one; a failed lookup of whatever cause gives
// false.
bool is_dir_following(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool within(const std::string& outer, const std::string& inner) {
  return nv::path_within(fs::path(outer), fs::path(inner));
}

}  // namespace

std::string os_error_text(int code) { return os_error(code); }

// Adds a slash unless one is there already: "/" and "etc" give "/etc", "/a" and "b" give "/a/b".
// An empty folder gives the bare name, which keeps relative paths free of a leading slash.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Exactly one outcome is reported: a path on success, or the errno of the failure with the path
// left empty. The buffer from realpath belongs to this function and is freed after the copy.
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

std::optional<IgnoreRules> live_rules_for_root(const std::string& canonical_root) {
  LiveRules source;
  {
    // The source is copied under the lock and called after its release, so a slow source does not
    // hold up others, and one that sets a new source does not deadlock.
    std::lock_guard lk(live_rules_mu);
    source = live_rules;
  }
  if (!source) return std::nullopt;
  return source(canonical_root);
}

// The live source wins when it knows this root; with no source, or no answer from it, the rules
// are read from disk.
IgnoreRules ignore_rules_for_root(const std::string& canonical_root) {
  if (auto rules = live_rules_for_root(canonical_root)) return std::move(*rules);
  return ignore_rules_build(canonical_root, global_excludes_path());
}

// Absolute, not empty, and without a ".." part.
void path_absolute_check(const std::string& path) {
  bool ok = !path.empty() && path.front() == '/';
  // Compares whole parts between slashes, so "/a/../b" is refused while "/a/..b" passes. This
  // judges the text alone, before the file system is asked.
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
  // Containment is decided on canonical paths, so a symlink inside the project that leads out of
  // it is refused here even though its written path looks contained.
  if (!within(r.root, *cd.path)) throw CommandError("caminho `" + dir + "` fora do projeto");
  if (!is_dir_following(*cd.path)) throw CommandError("`" + dir + "` não é uma pasta");
  r.dir = *cd.path;
  return r;
}

bool path_within_root(const std::string& root, const std::string& path) { return within(root, path); }

namespace {

// Reads folders into nodes, judging each entry by the rules.
struct Walk {
  // When gathering, `gather` must point to the same object as `r`: the walk writes new .gitignore
  // rules through the pointer and reads them back through the reference when judging entries.
  Walk(const IgnoreRules& r, IgnoreRules* gather = nullptr) : rules(r), gathered(gather) {
    load_rules = defer_modules = gather != nullptr;
  }
  const IgnoreRules& rules;
  IgnoreRules* gathered = nullptr;  // `rules` themselves, when the walk gathers them
  bool load_rules = false;     // each folder's .gitignore is read before its entries are judged
  bool defer_modules = false;  // node_modules waits until the whole tree's rules are known
  std::string error;
  // `node` points into its parent's vector of nodes, so that vector must not grow, shrink or be
  // reordered until finish() is through. The paths keep the bytes on disk, which the node's name
  // may not.
  struct Deferred {
    TreeNode* node;
    std::string abs, rel;
    bool in_spec;
  };
  std::vector<Deferred> deferred;

  // Lists `abs` (`rel` from the root, "" for the root) into `out`, and below it every
  // visible folder when `deep`; false with `error` set when a folder cannot be read.
  // Deep walks enter only visible folders, so an entry's own verdict is all that is left
  // to ask of the rules; one level of any folder asks about its parents too.
  bool list(const std::string& abs, const std::string& rel, bool in_spec, bool deep, TreeNodes& out) {
    // `out` must come in empty: further down, out[i] is taken to be the node of dirs[i].
    DIR* dir = ::opendir(abs.c_str());
    if (!dir) {
      error = "não foi possível listar `" + abs + "`: " + os_error(errno);
      return false;
    }
    struct Item {
      TreeNode node;
      std::string raw;  // the bytes on disk, to go on reading below
      bool defer = false;
    };
    std::vector<Item> items;
    bool gitignore = false;
    while (true) {
      // readdir returns null both at the end and on failure; with errno cleared before the call, a
      // non-zero value afterwards means failure.
      errno = 0;
      auto* e = ::readdir(dir);
      if (!e) {
        if (errno != 0) error = "não foi possível listar `" + abs + "`: " + os_error(errno);
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      // A symlink is neither kind here, so it is listed as a file and not entered, which keeps the
      // walk from following link cycles.
      bool is_dir = e->d_type == DT_DIR, is_file = e->d_type == DT_REG;
      // Some file systems do not report the type. lstat keeps symlinks from counting as their
      // targets; if it fails too, the entry is listed as a file.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat(join(abs, name).c_str(), &st) == 0) {
          is_dir = S_ISDIR(st.st_mode);
          is_file = S_ISREG(st.st_mode);
        }
      }
      if (is_file && std::strcmp(name, ".gitignore") == 0) gitignore = true;
      Item item;
      item.raw = name;
      item.node.is_dir = is_dir;
      items.push_back(std::move(item));
    }
    ::closedir(dir);
    if (!error.empty()) return false;
    // The folder's own rules must be in place before its entries are judged below, and so before
    // its subfolders are read. The flag is raised even when the file gives no rules, since
    // finish() asks whether there was one at all.
    if (gathered && load_rules && gitignore) {
      gathered->has_gitignore = true;
      if (auto f = ignore_file_load(join(abs, ".gitignore"))) gathered->dirs[rel] = std::move(*f);
    }
    std::vector<Item> dirs, others;
    // One buffer serves all children: with `rel` "src" it holds "src/", and cutting it back to
    // those four characters before appending a name gives "src/main.c", then the next.
    std::string child_rel = rel;
    if (!rel.empty()) child_rel.push_back('/');
    const std::size_t rel_len = child_rel.size();
    for (auto& item : items) {
      child_rel.resize(rel_len);
      child_rel.append(item.raw);
      bool is_dir = item.node.is_dir;
      // Only a ".spec" directly under the root counts. Its subtree inherits the mark, and a deep
      // walk shows what is in it without asking the rules.
      bool spec = in_spec || (rel.empty() && item.raw == ".spec");
      IgnoreClass cls;
      // The verdict is provisional: finish() settles it once the rest of the tree has been read.
      if (deep && defer_modules && is_dir && item.raw == "node_modules") {
        item.defer = true;
        cls = IgnoreClass::Visible;
      } else if (!deep) {
        cls = ignore_classify(rules, child_rel, is_dir);
      } else {
        cls = spec ? IgnoreClass::Visible : ignore_match(rules, child_rel, is_dir);
      }
      if (cls == IgnoreClass::Hidden) continue;
      // The node shows valid UTF-8, but a folder's `raw` must survive in its disk form, because
      // the path opened further down is built from it.
      if (!nv::utf8_valid(item.raw)) item.node.name = nv::utf8_sanitize(item.raw);
      else if (is_dir) item.node.name = item.raw;
      else item.node.name = std::move(item.raw);  // only folders are read below
      item.node.ignored = cls == IgnoreClass::Ignored;
      // Having `children` marks a folder to be read below. Ignored folders go without, so they
      // appear in the answer with no children, unlike a visible empty folder, which has an empty
      // list.
      if (deep && is_dir && cls == IgnoreClass::Visible && !item.defer) item.node.children.emplace();
      (is_dir ? dirs : others).push_back(std::move(item));
    }
    // Orders by the bytes of the shown name, so "B" comes before "a"; folders and other entries
    // are sorted apart because folders come first.
    auto by_name = [](const Item& a, const Item& b) { return a.node.name < b.node.name; };
    std::sort(dirs.begin(), dirs.end(), by_name);
    std::sort(others.begin(), others.end(), by_name);
    // Filled before any folder below is read, so the nodes keep their places.
    out.reserve(dirs.size() + others.size());
    for (auto& d : dirs) out.push_back(std::move(d.node));
    for (auto& o : others) out.push_back(std::move(o.node));
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      TreeNode& node = out[i];
      child_rel.resize(rel_len);
      child_rel.append(dirs[i].raw);
      bool spec = in_spec || (rel.empty() && dirs[i].raw == ".spec");
      if (dirs[i].defer) {
        // Keeping this address is sound because `out` has already received its last node.
        deferred.push_back({&node, join(abs, dirs[i].raw), child_rel, spec});
      } else if (node.children) {
        if (!list(join(abs, dirs[i].raw), child_rel, spec, true, *node.children)) return false;
      }
    }
    return true;
  }

  // The node_modules folders put aside, judged now that every .gitignore outside them
  // is known: left out when there was none, else by the rules, and read when visible
  // (with their own .gitignore files only when the tree has any).
  bool finish() {
    // From here on, a node_modules nested in another is judged in place like other folders.
    defer_modules = false;
    load_rules = rules.has_gitignore;
    auto put_aside = std::move(deferred);
    deferred.clear();
    for (auto& d : put_aside) {
      // Asks about the parent folders too, unlike the deep walk, since this folder is judged
      // outside its parent's listing.
      auto cls = ignore_classify(rules, d.rel, true);
      // Hidden nodes are flagged and skipped when written; erasing them would shift their
      // neighbours, to which other deferred entries may point.
      d.node->hidden = cls == IgnoreClass::Hidden;
      d.node->ignored = cls == IgnoreClass::Ignored;
      if (cls != IgnoreClass::Visible) continue;
      d.node->children.emplace();
      if (!list(d.abs, d.rel, d.in_spec, true, *d.node->children)) return false;
    }
    return true;
  }
};

}  // namespace

TreeResult dir_list_level(const std::string& abs_dir, const std::string& rel_dir, const IgnoreRules& rules) {
  TreeResult res;
  Walk walk(rules);
  if (!walk.list(abs_dir, rel_dir, false, false, res.entries)) res.error = std::move(walk.error);
  return res;
}

// The rules must be complete beforehand, as nothing is gathered or deferred here. On failure the
// nodes already read are dropped, so an error does not come with half a tree.
TreeResult tree_build(const std::string& root, const IgnoreRules& rules) {
  TreeResult res;
  Walk walk(rules);
  if (!walk.list(root, "", false, true, res.entries)) {
    res.entries.clear();
    res.error = std::move(walk.error);
  }
  return res;
}

// Gathers rules and nodes in one pass over the folders. If that fails, its nodes are discarded and
// the tree is read again with rules built beforehand; the second result is returned, whether error
// or tree.
TreeResult tree_scan(const std::string& root, const std::string& canonical_root) {
  TreeResult res;
  IgnoreRules rules = ignore_rules_base(canonical_root, global_excludes_path());
  Walk walk(rules, &rules);
  if (walk.list(root, "", false, true, res.entries) && walk.finish()) return res;
  // Which folder fails first is told as the walk with the whole tree's rules meets it,
  // node_modules in its place among its neighbours.
  return tree_build(root, ignore_rules_build(canonical_root, global_excludes_path()));
}

namespace {

// `dir_path` must already be JSON-escaped, since it is written raw; the recursive call passes on
// the joined path in the same form.
void write_nodes(nv::JsonText& w, const TreeNodes& nodes, const std::string& dir_path) {
  w.open('[');
  std::string name, path;
  for (const auto& n : nodes) {
    if (n.hidden) continue;
    // Escapes go character by character, so the path is the folder's path as written
    // already joined with the name as written.
    name.clear();
    nv::JsonText::append_escaped(name, n.name);
    path = dir_path;
    // A root of "/" already ends in a slash, so a child becomes "/a" and not "//a".
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    w.item();
    w.open('{');
    w.key("name");
    w.raw("\"");
    w.raw(name);
    w.raw("\",\"path\":\"");
    w.raw(path);
    w.raw(n.is_dir ? "\",\"kind\":\"dir\"" : "\",\"kind\":\"file\"");
    if (n.children) {
      w.raw(",\"children\":");
      write_nodes(w, *n.children, path);
    }
    if (n.ignored) w.raw(",\"ignored\":true");
    w.close('}');
  }
  w.close(']');
}

}  // namespace

std::string tree_text(const TreeNodes& nodes, const std::string& root) {
  std::string root_path;
  // The root may hold bytes that are not UTF-8, so it is sanitized before escaping, as the names
  // were during the walk.
  nv::JsonText::append_escaped(root_path, nv::utf8_sanitize(root));
  nv::JsonText w;
  write_nodes(w, nodes, root_path);
  return std::move(w.out);
}

// The state shared by callers with one canonical root, guarded by mu_. At most one scan runs and
// at most one waits to start; finished results stay until the last waiter has taken its copy.
struct TreeScans::Group {
  bool running = false;
  // The next scan: its ticket and how many callers wait for it.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pending;
  struct Result {
    Shared nodes;
    std::string error;
    // Waiters that have yet to collect this result; the one bringing it to zero erases it.
    std::uint64_t remaining = 0;
  };
  std::map<std::uint64_t, Result> results;
  bool idle() const { return !running && !pending && results.empty(); }
};

// With nothing running or pending the caller scans at once. Otherwise it joins the next scan,
// because the running one may already have passed a folder that changed since. If A is scanning
// when B and C arrive, they share one ticket with a count of 2; after A, whichever wakes first
// scans and leaves a result for the other.
TreeScans::Shared TreeScans::run(const std::string& canonical_root, const std::string& root, const Scan& scan) {
  std::unique_lock lk(mu_);
  auto& slot = groups_[canonical_root];
  if (!slot) slot = std::make_shared<Group>();
  // This copy keeps the group alive while the caller waits, even if its entry leaves the map.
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
      // Copied before the entry can be erased, as the last waiter does on the next line.
      Group::Result mine = it->second;
      if (--it->second.remaining == 0) g->results.erase(it);
      if (g->idle()) groups_.erase(canonical_root);
      lk.unlock();
      if (!mine.nodes) throw nv::app::CommandError(mine.error);
      return mine.nodes;
    }
    if (!g->running && g->pending && g->pending->first == ticket) {
      std::uint64_t others = g->pending->second - 1;
      // Closes the ticket: callers arriving from now on open a new one, since this scan is about
      // to start.
      g->pending.reset();
      g->running = true;
      lk.unlock();
      return lead(canonical_root, root, scan, ticket, others);
    }
    // The condition variable serves all groups and tickets, so a wake-up may concern someone else
    // and the loop looks again.
    cv_.wait(lk);
  }
}

// Must be called without mu_ held and with `running` already set. The scan runs unlocked so that
// others can queue meanwhile, and its outcome is published under the lock.
TreeScans::Shared TreeScans::lead(const std::string& canonical_root, const std::string& root, const Scan& scan,
                                  std::optional<std::uint64_t> ticket, std::uint64_t others) {
  Group::Result result;
  result.remaining = others;
  std::exception_ptr aborted;
  try {
    result.nodes = std::make_shared<const TreeNodes>(scan(root));
  } catch (const nv::app::CommandError& e) {
    result.error = e.what();
  } catch (...) {
    // An unexpected exception is kept for the leader, which rethrows it; the waiters get a
    // CommandError with this text instead.
    aborted = std::current_exception();
    result.error = "a varredura de `" + root + "` foi interrompida";
  }
  {
    std::lock_guard lk(mu_);
    auto it = groups_.find(canonical_root);
    if (it != groups_.end()) {
      auto& g = *it->second;
      // Reached on success and failure alike, because the exceptions were caught above; were it
      // left set, the waiters would sleep on.
      g.running = false;
      // A caller that started at once has no ticket, and a lone waiter has nobody to leave a
      // result to.
      if (ticket && others > 0) g.results[*ticket] = result;
      if (g.idle()) groups_.erase(it);
    }
  }
  cv_.notify_all();
  if (aborted) std::rethrow_exception(aborted);
  if (!result.nodes) throw nv::app::CommandError(result.error);
  return result.nodes;
}

// Counts callers queued for a scan that has not started; those whose scan is under way are not
// included.
std::uint64_t TreeScans::waiting(const std::string& canonical_root) {
  std::lock_guard lk(mu_);
  auto it = groups_.find(canonical_root);
  return it == groups_.end() || !it->second->pending ? 0 : it->second->pending->second;
}

std::size_t TreeScans::groups() {
  std::lock_guard lk(mu_);
  return groups_.size();
}

std::string fs_tree(TreeScans& scans, const std::string& root) {
  auto missing = [&] { return CommandError("pasta `" + root + "` não existe"); };
  if (!is_dir_following(root)) throw missing();
  auto canon = canonical_of(root);
  if (!canon.path) throw missing();
  // One scan may serve callers who wrote the root differently: its nodes hold names
  // only, and each answer joins them to the root as its caller wrote it.
  auto nodes = scans.run(*canon.path, root, [&](const std::string& leader_root) {
    auto gone = [&] { return CommandError("pasta `" + leader_root + "` não existe"); };
    // Looked at again because the caller may have waited for a previous scan, during which the
    // folder could have gone.
    if (!is_dir_following(leader_root)) throw gone();
    std::string leader_canon = canonical_of(leader_root).path.value_or(leader_root);
    auto live = live_rules_for_root(leader_canon);
    if (!is_dir_following(leader_root)) throw gone();
    // Live rules are already complete, so the tree is built with them directly; otherwise the scan
    // gathers rules as it reads.
    auto res = live ? tree_build(leader_root, *live) : tree_scan(leader_root, leader_canon);
    if (!res.ok()) throw CommandError(res.error);
    return std::move(res.entries);
  });
  return tree_text(*nodes, root);
}

std::string fs_tree(const std::string& root) {
  // One instance for the whole process, so that simultaneous requests from different callers can
  // meet and share a scan.
  static TreeScans scans;
  return fs_tree(scans, root);
}

std::string fs_list_dir(const std::string& root, const std::string& dir) {
  auto resolved = project_dir_resolve(root, dir);
  const std::string& canon_root = resolved.root;
  const std::string* canon_dir = &resolved.dir;
  // Cuts the root and its slash off: "/p" and "/p/src" give "src". The root "/" has no further
  // slash to skip, so one character goes; the root itself gives "".
  std::string rel = canon_dir->size() > canon_root.size() ? canon_dir->substr(canon_root == "/" ? 1 : canon_root.size() + 1) : "";
  // Refuses ".git" as any part of the path, such as "sub/.git/hooks". The path is canonical, so a
  // link leading into such a folder is caught as well.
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
  // Child paths begin with `dir` as the caller wrote it, not with its canonical form.
  return tree_text(res.entries, dir);
}

}  // namespace nv::files

void nv::files::register_tree_commands(nv::app::Dispatcher& d) {
  using nv::app::Call;
  using nv::app::Mode;
  // The answers are written as text: a large tree's value tree and its dump cost more
  // than reading the folders.
  d.add({"fs_tree", Mode::Async, [](Call& c) -> nv::Json {
           c.answer_json_text(fs_tree(c.text("root")));
           return nullptr;
         }});
  d.add({"fs_list_dir", Mode::Async,
         [](Call& c) -> nv::Json {
           // Read in separate statements because C++ leaves the evaluation order of function
           // arguments open; this way "root" is looked up before "dir".
           std::string root = c.text("root");
           std::string dir = c.text("dir");
           c.answer_json_text(fs_list_dir(root, dir));
           return nullptr;
         }});
}
