/*
 * Keeps which project each window shows, chooses the window for a folder being opened, and routes
 * events about a path to the window that owns it. WindowRegistry holds labels, project paths and
 * focus order under one lock, where the choice is made; WindowProjects holds the fuller
 * ProjectInfo under the same labels. Opening runs from path validation through the choice of
 * window and the store's record to the binding, and a failure on the way releases the window
 * reserved. Routing compares whole path components and uses the worktree table for folders that
 * belong to a project elsewhere.
 */
#include "src/app/windows.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "src/bus/events_handle.h"
#include "src/files/watch.h"
#include "src/git/commands.h"

namespace nv::app {

Json project_info_json(const ProjectInfo& p) {
  Json j = Json::object();
  j["path"] = p.path;
  j["hasGit"] = p.has_git;
  return j;
}

const char* window_target_word(WindowTarget t) {
  switch (t) {
    case WindowTarget::Current: return "current";
    case WindowTarget::New: return "new";
    case WindowTarget::Existing: return "existing";
  }
  // Reached only by a value outside the enumeration.
  return "current";
}

Json project_window_target_json(const ProjectWindowTarget& t) {
  Json j = Json::object();
  j["target"] = window_target_word(t.target);
  j["project"] = project_info_json(t.project);
  return j;
}

// ---- WindowRegistry ------------------------------------------------------------

std::shared_ptr<WindowRegistry> WindowRegistry::with_main() {
  auto r = std::make_shared<WindowRegistry>();
  // The main window starts registered and free, so the first project opened can take it instead of
  // creating another window.
  r->windows.push_back({"main", std::nullopt});
  return r;
}

// A known label keeps its place in the list and a new one goes to the end, the place most_recent
// falls back on. Passing nullopt marks the window as free.
void WindowRegistry::set(const std::string& label, std::optional<std::string> project) {
  std::lock_guard lk(mu);
  for (auto& e : windows)
    if (e.label == label) {
      e.project = std::move(project);
      return;
    }
  windows.push_back({label, std::move(project)});
}

// An empty answer means either an unknown label or a window that had no project.
std::optional<std::string> WindowRegistry::take(const std::string& label) {
  std::lock_guard lk(mu);
  // The label must leave the focus order too, or most_recent would go on naming a window that is
  // gone.
  std::erase(focus, label);
  for (auto it = windows.begin(); it != windows.end(); ++it)
    if (it->label == label) {
      auto project = std::move(it->project);
      windows.erase(it);
      return project;
    }
  return std::nullopt;
}

bool WindowRegistry::contains(const std::string& label) const {
  std::lock_guard lk(mu);
  for (const auto& e : windows)
    if (e.label == label) return true;
  return false;
}

// As with take, empty covers both an unknown label and a free window; contains tells them apart.
std::optional<std::string> WindowRegistry::project_of(const std::string& label) const {
  std::lock_guard lk(mu);
  for (const auto& e : windows)
    if (e.label == label) return e.project;
  return std::nullopt;
}

void WindowRegistry::focus_gained(const std::string& label) {
  std::lock_guard lk(mu);
  bool known = false;
  for (const auto& e : windows) known = known || e.label == label;
  // A focus notice for an unregistered label is dropped, so it cannot bring a forgotten window
  // back into the order.
  if (!known) return;
  // Erasing before appending keeps a label in the list once, with the latest at the back: focusing
  // a, b, then a leaves b, a.
  std::erase(focus, label);
  focus.push_back(label);
}

std::optional<std::string> WindowRegistry::most_recent() const {
  std::lock_guard lk(mu);
  if (!focus.empty()) return focus.back();
  // Until some window has gained focus, the last one registered stands in.
  if (!windows.empty()) return windows.back().label;
  return std::nullopt;
}

std::vector<WindowRegistry::Entry> WindowRegistry::entries() const {
  std::lock_guard lk(mu);
  // The caller gets a copy, so it can walk the entries without holding the lock while windows come
  // and go.
  return windows;
}

std::vector<std::string> WindowRegistry::focus_order() const {
  std::lock_guard lk(mu);
  return focus;
}

std::optional<std::string> WindowRegistry::cached_project(const std::string& folder) const {
  std::lock_guard lk(mu);
  auto it = path_cache.find(folder);
  if (it == path_cache.end()) return std::nullopt;
  return it->second;
}

void WindowRegistry::cache_project(const std::string& folder, const std::string& project) {
  std::lock_guard lk(mu);
  path_cache[folder] = project;
}

// ---- WindowProjects ------------------------------------------------------------

std::optional<ProjectInfo> WindowProjects::get(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(label);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void WindowProjects::set(const std::string& label, const ProjectInfo& p) {
  std::lock_guard lk(mu_);
  map_[label] = p;
}

std::optional<ProjectInfo> WindowProjects::remove(const std::string& label) {
  std::lock_guard lk(mu_);
  auto it = map_.find(label);
  if (it == map_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored value.
  ProjectInfo p = std::move(it->second);
  map_.erase(it);
  return p;
}

// ---- paths ---------------------------------------------------------------------

std::string project_window_title(const std::string& path) { return path + " \u2014 Norvane"; }

// The hash is taken over the sanitised text, the same form project_info_open puts in ProjectInfo
// and in the store.
std::string project_key(const std::string& canonical) { return sha256_hex(utf8_sanitize(canonical)); }

namespace {

// Decodes the code point at s[i] (valid UTF-8 assumed after sanitising); sets len.
std::vector<std::string> components(const std::string& p) {
  // The leading slash becomes a component of its own, so "/a" and "a" differ, while repeated and
  // trailing slashes vanish: "/a//b/" gives "/", "a", "b". Nothing is read from disk, so links and
  // ".." stay as written.
  std::vector<std::string> out;
  if (!p.empty() && p[0] == '/') out.push_back("/");
  for (auto& part : split(p, '/'))
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

bool same_path(const std::string& a, const std::string& b) { return components(a) == components(b); }

// Compares whole components, so "/a/b" contains "/a/b/c" but not "/a/bc". A path contains itself.
bool path_contains(const std::string& outer, const std::string& inner) {
  auto o = components(outer), i = components(inner);
  // The three-iterator std::equal below reads as many parts of inner as outer has, so a shorter
  // inner must be turned away first.
  if (o.size() > i.size()) return false;
  return std::equal(o.begin(), o.end(), i.begin());
}

std::string project_path_validate(const std::string& text) {
  std::string trimmed = trim_unicode(text);
  if (trimmed.empty()) throw CommandError("caminho do projeto vazio");
  char buf[PATH_MAX];
  // A name is bytes: a folder whose name itself ends in a blank or a line feed opens
  // as named, never as the sibling its trimmed name would be. Blanks around a folder
  // that exists only without them are still forgiven.
  struct stat exact{};
  if (trimmed != text && ::stat(text.c_str(), &exact) == 0 && S_ISDIR(exact.st_mode) &&
      ::realpath(text.c_str(), buf))
    return buf;
  if (!::realpath(trimmed.c_str(), buf))
    throw CommandError("pasta `" + trimmed + "` inacessível: " + errno_text(errno));
  // realpath also succeeds on plain files, so being a folder has to be tested separately.
  struct stat st{};
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) throw CommandError("`" + trimmed + "` não é uma pasta");
  return buf;
}

bool path_has_git(const std::string& folder) {
  struct stat st{};
  // Existence is enough: in a linked worktree or a submodule, .git is a file, not a folder.
  return ::stat((folder + "/.git").c_str(), &st) == 0;
}

// ---- opening projects ----------------------------------------------------------

namespace {

bool store_present(const StateRegistry& states) { return states.get<ProjectsTable>() != nullptr; }

void emit_to(const StateRegistry& states, const std::string& label, const std::string& event, const Json& payload) {
  if (auto h = states.get<EventsHandle>(); h && h->sink) h->sink->emit_to(label, event, payload);
}

void spawn_orphan_scan(const StateRegistry& states, const ProjectInfo& p) {
  // The hook may be null, and then no scan starts.
  if (p.has_git && nv_worktree_orphans_spawn) nv_worktree_orphans_spawn(states, p.path);
}

}  // namespace

void projects_record_opened(const StateRegistry& states, const std::string& path, std::int64_t when) {
  auto table = states.get<ProjectsTable>();
  if (!table) throw CommandError("store indisponível");
  std::string err = table->record_opened(path, when);
  if (!err.empty()) throw CommandError(err);
}

ProjectInfo project_info_open(const StateRegistry& states, const std::string& folder) {
  std::string canonical = project_path_validate(folder);
  // Git is looked for through the canonical bytes, because the sanitised copy may no longer name
  // the folder on disk when its name is not valid UTF-8.
  ProjectInfo p{utf8_sanitize(canonical), path_has_git(canonical)};
  projects_record_opened(states, p.path, now_seconds());
  return p;
}

// Both tables are written before the event goes out, so a page that asks for its project on
// receiving it finds the new one. The title is set only if the window is really open.
void project_activate(const StateRegistry& states, const std::string& label, const ProjectInfo& project) {
  if (auto wp = states.get<WindowProjects>()) wp->set(label, project);
  if (auto reg = states.get<WindowRegistry>()) reg->set(label, project.path);
  if (auto ops = states.get<WindowOps>(); ops && ops->is_open(label))
    ops->set_title(label, project_window_title(project.path));
  emit_to(states, label, "project://opened", project_info_json(project));
}

ProjectInfo project_open_in_window(const StateRegistry& states, const std::string& label, const std::string& folder) {
  if (!store_present(states)) throw CommandError("store indisponível");
  // This can throw, so it runs before project_activate: a folder that cannot be opened leaves the
  // window's project, title and page as they were.
  ProjectInfo p = project_info_open(states, folder);
  project_activate(states, label, p);
  spawn_orphan_scan(states, p);
  return p;
}

void window_focus(const StateRegistry& states, const std::string& label) {
  // A label can be registered before its window exists, so being open is checked first.
  if (auto ops = states.get<WindowOps>(); ops && ops->is_open(label)) ops->focus(label);
}

void window_focus_recent(const StateRegistry& states) {
  auto reg = states.get<WindowRegistry>();
  if (!reg) return;
  if (auto label = reg->most_recent()) window_focus(states, *label);
}

// Three outcomes: a window already showing the folder is focused (Existing), a free window takes
// it (Current), or a new window is created (New). The choice reserves the label under the lock;
// the slower work follows with the lock released.
ProjectWindowTarget window_open_project(const StateRegistry& states, const std::string& folder,
                                        const std::optional<std::string>& caller) {
  std::string canonical = project_path_validate(folder);
  auto reg = states.get<WindowRegistry>();
  if (!reg) throw CommandError("registro de janelas indisponível");

  WindowTarget target;
  std::string label;
  {
    // The whole choice happens under the lock, so two openings never pick the same
    // free window or the same new label.
    std::lock_guard lk(reg->mu);
    auto& windows = reg->windows;
    auto find = [&](const std::string& l) -> WindowRegistry::Entry* {
      for (auto& e : windows)
        if (e.label == l) return &e;
      return nullptr;
    };
    WindowRegistry::Entry* chosen = nullptr;
    for (auto& e : windows)
      if (e.project && same_path(*e.project, canonical)) {
        chosen = &e;
        break;
      }
    if (chosen) {
      target = WindowTarget::Existing;
      label = chosen->label;
    } else {
      // The calling window comes first, but only if it is free; after it, the first free one in
      // registration order. With main showing /a and a second window empty, opening /b from main
      // lands in the second window.
      if (caller) {
        auto* e = find(*caller);
        if (e && !e->project) chosen = e;
      }
      if (!chosen)
        for (auto& e : windows)
          if (!e.project) {
            chosen = &e;
            break;
          }
      if (chosen) {
        target = WindowTarget::Current;
        label = chosen->label;
        // Marks the window as taken before the lock is released, so a second opening of the same
        // folder finds it as Existing.
        chosen->project = canonical;
      } else {
        target = WindowTarget::New;
        // The test for used labels goes through find, since contains would lock the mutex this
        // thread already holds.
        label = project_window_label(canonical, [&](const std::string& l) { return find(l) != nullptr; });
        windows.push_back({label, canonical});
      }
    }
  }

  if (target == WindowTarget::Existing) {
    std::optional<ProjectInfo> project;
    // The entry may be missing if another thread has reserved the window and not yet finished
    // opening it; the information is then rebuilt from the folder.
    if (auto wp = states.get<WindowProjects>()) project = wp->get(label);
    if (!project) project = ProjectInfo{utf8_sanitize(canonical), path_has_git(canonical)};
    window_focus(states, label);
    return {target, *project};
  }

  if (target == WindowTarget::Current) {
    try {
      ProjectInfo p = project_open_in_window(states, label, folder);
      window_focus(states, label);
      return {target, p};
    } catch (...) {
      // Frees the reserved window again. Otherwise the folder would still count as shown, and the
      // next attempt would only focus a window that never opened it.
      reg->set(label, std::nullopt);
      throw;
    }
  }

  auto wp = states.get<WindowProjects>();
  auto undo = [&] {
    reg->remove(label);
    if (wp) wp->remove(label);
  };
  if (!store_present(states)) {
    // Nothing has been put in WindowProjects yet, so only the registry's reservation is withdrawn.
    reg->remove(label);
    throw CommandError("store indisponível");
  }
  ProjectInfo p;
  try {
    p = project_info_open(states, folder);
  } catch (...) {
    undo();
    throw;
  }
  // The binding exists before the window, so that the new page finds its project.
  if (wp) wp->set(label, p);
  auto ops = states.get<WindowOps>();
  // The error text is empty on success; missing window operations are treated as a failed
  // creation.
  std::string err = ops ? ops->create(label, project_window_title(p.path)) : "janelas indisponíveis";
  if (!err.empty()) {
    undo();
    throw CommandError("não foi possível abrir a janela de `" + p.path + "`: " + err);
  }
  spawn_orphan_scan(states, p);
  window_focus(states, label);
  return {target, p};
}

// Both tables drop the label together: one left in the registry could still be chosen for a
// project or receive its events.
void window_forget(const StateRegistry& states, const std::string& label) {
  if (auto reg = states.get<WindowRegistry>()) reg->remove(label);
  if (auto wp = states.get<WindowProjects>()) wp->remove(label);
}

void window_focused(const StateRegistry& states, const std::string& label) {
  if (auto reg = states.get<WindowRegistry>()) reg->focus_gained(label);
}

// ---- the window of a path --------------------------------------------------------

namespace {

// The window whose project holds `path` most closely; on a tie the later one.
std::optional<std::string> deepest_owner(const std::vector<WindowRegistry::Entry>& shown, const std::string& path) {
  // The entries must all have a project, as it is read unchecked. For /a/b/c, windows on /a and
  // /a/b have depths 2 and 3, counting the root, so /a/b wins.
  std::optional<std::string> best;
  std::size_t best_depth = 0;
  for (const auto& e : shown) {
    if (!path_contains(*e.project, path)) continue;
    std::size_t depth = components(*e.project).size();
    if (!best || depth >= best_depth) {
      best = e.label;
      best_depth = depth;
    }
  }
  return best;
}

// `path` itself and each of its ancestors, deepest first, in the path's own spelling.
std::vector<std::string> self_and_ancestors(const std::string& path) {
  auto parts = components(path);
  std::vector<std::string> out;
  // Each round rebuilds the path from its first n components: "/a/b" gives "/a/b", "/a" and "/".
  for (std::size_t n = parts.size(); n > 0; --n) {
    std::string p;
    for (std::size_t i = 0; i < n; ++i) {
      if (parts[i] == "/") p = "/";
      else p += (p.empty() || p == "/" ? "" : "/") + parts[i];
    }
    out.push_back(p);
  }
  return out;
}

// The project a worktree folder belongs to. A path inside a worktree belongs to it
// as much as the worktree folder itself, so every ancestor is looked up too.
std::optional<std::string> worktree_owner(const StateRegistry& states, WindowRegistry& reg, const std::string& path) {
  auto candidates = self_and_ancestors(path);
  // The cache is tried for the whole chain before the table is touched, so paths under a worktree
  // already found cost no query.
  for (const auto& c : candidates)
    if (auto p = reg.cached_project(c)) return p;
  auto table = states.get<ProjectsTable>();
  if (!table) return std::nullopt;
  for (const auto& c : candidates)
    if (auto p = table->worktree_project(c)) {
      // Stored under the ancestor that matched, not the path asked about. After /w/x/f is found
      // through /w/x, a lookup of /w/x/g hits the cache at its second candidate.
      reg.cache_project(c, *p);
      return p;
    }
  return std::nullopt;
}

}  // namespace

void ChosenFolders::add(const std::string& canonical) {
  std::lock_guard lk(mu_);
  // The check and the insertion share one lock, so two threads cannot both add the same folder.
  if (!contains_locked(canonical)) folders_.push_back(canonical);
}

bool ChosenFolders::contains(const std::string& canonical) const {
  std::lock_guard lk(mu_);
  return contains_locked(canonical);
}

// The caller must already hold mu_.
bool ChosenFolders::contains_locked(const std::string& canonical) const {
  for (const auto& f : folders_)
    if (same_path(f, canonical)) return true;
  return false;
}

// Allows a root inside a project some window shows, or inside a worktree of such a project. A
// chosen folder counts only when creating, and only as that exact folder, not for what lies
// beneath it.
bool page_may_change_under(const StateRegistry& states, const std::string& canonical_root, bool creating) {
  if (creating)
    if (auto chosen = states.get<ChosenFolders>(); chosen && chosen->contains(canonical_root)) return true;
  auto reg = states.get<WindowRegistry>();
  if (!reg) return false;
  std::vector<WindowRegistry::Entry> shown;
  // Free windows are left out here, which is what lets the loops below read the project unchecked.
  for (auto& e : reg->entries())
    if (e.project) shown.push_back(std::move(e));
  for (const auto& e : shown)
    if (path_contains(*e.project, canonical_root)) return true;
  // A worktree can live outside its project's folder, where the containment test above does not
  // reach it.
  auto owner = worktree_owner(states, *reg, canonical_root);
  if (!owner) return false;
  // Knowing the owner is not enough: some window must be showing it now.
  for (const auto& e : shown)
    if (same_path(*e.project, *owner)) return true;
  return false;
}

// Tries the closest claim first: the project itself, then the worktree's owner, then the deepest
// project around the path, then the deepest around the owner. With windows on /x and /p, a
// worktree /x/wt of /p goes to /p although /x contains it.
EventTarget window_for_path(const StateRegistry& states, const std::optional<std::string>& path) {
  auto reg = states.get<WindowRegistry>();
  if (!path || !reg) return {EventTarget::All, ""};
  std::vector<WindowRegistry::Entry> shown;
  for (auto& e : reg->entries())
    if (e.project) shown.push_back(std::move(e));
  for (const auto& e : shown)
    if (same_path(*e.project, *path)) return {EventTarget::One, e.label};
  auto owner = worktree_owner(states, *reg, *path);
  if (owner)
    for (const auto& e : shown)
      if (same_path(*e.project, *owner)) return {EventTarget::One, e.label};
  if (auto l = deepest_owner(shown, *path)) return {EventTarget::One, *l};
  // The owner may have no window of its own but lie inside a shown folder, as /m/p does when a
  // window shows /m.
  if (owner)
    if (auto l = deepest_owner(shown, *owner)) return {EventTarget::One, *l};
  return {EventTarget::Nobody, ""};
}

void emit_for_path(const StateRegistry& states, const std::optional<std::string>& path, const std::string& event,
                   const Json& payload) {
  auto h = states.get<EventsHandle>();
  if (!h || !h->sink) return;
  auto t = window_for_path(states, path);
  // Nobody matches neither branch, so an event about a path no window claims is dropped, while one
  // without a path goes to every window.
  if (t.kind == EventTarget::All) h->sink->emit_all(event, payload);
  else if (t.kind == EventTarget::One) h->sink->emit_to(t.label, event, payload);
}

void forward_watcher_event(const StateRegistry& states, const WatcherEvent& e) {
  if (e.kind == WatcherEvent::FileChanged) {
    emit_for_path(states, e.path, "fs://changed", fs_changed_payload(e.path, e.mtime));
  } else if (e.kind == WatcherEvent::WatchLimit) {
    Json payload = Json::object();
    payload["root"] = e.path;
    // The event is routed by the watched root, and the folder travels only as data for the page.
    payload["path"] = e.folder;
    emit_for_path(states, e.path, "fs://watch-limit", payload);
  } else {
    // Any remaining kind is reported as a change to the tree.
    emit_for_path(states, e.path, "fs://tree-changed", tree_changed_payload(e.path));
  }
}

}  // namespace nv::app
