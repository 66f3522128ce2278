#pragma once
// Windows and the projects they show: the registry of open windows, the bindings
// window -> project, the choice of the window for a folder, and the window that
// should receive an event about a path. No GTK here: the shell's window operations
// come in through `WindowOps`, so all of it runs in tests without a display.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/bus/dispatcher.h"

namespace nv::files {
struct WatchEvent;
}

namespace nv::app {

struct ProjectInfo {
  std::string path;  // display form of the canonical folder
  bool has_git = false;
  bool operator==(const ProjectInfo&) const = default;
};
// {"path": ..., "hasGit": ...}
Json project_info_json(const ProjectInfo& p);

enum class WindowTarget { Current = 0, New = 1, Existing = 2 };
const char* window_target_word(WindowTarget t);

struct ProjectWindowTarget {
  WindowTarget target = WindowTarget::Current;
  ProjectInfo project;
};
// {"target": ..., "project": {...}}
Json project_window_target_json(const ProjectWindowTarget& t);

// The open windows in registration order with the folder each shows, the order in
// which they gained focus, and the cache worktree folder -> project folder.
class WindowRegistry {
 public:
  struct Entry {
    std::string label;
    std::optional<std::string> project;
  };
  // Starts with the main window and no project.
  static std::shared_ptr<WindowRegistry> with_main();

  // Sets the project of `label`, appending the entry when it is not registered.
  void set(const std::string& label, std::optional<std::string> project);
  // Removes the entry and every occurrence in the focus order; its project or none.
  std::optional<std::string> take(const std::string& label);
  void remove(const std::string& label) { take(label); }
  bool contains(const std::string& label) const;
  std::optional<std::string> project_of(const std::string& label) const;
  // A registered window gained focus: it becomes the most recent.
  void focus_gained(const std::string& label);
  // The most recently focused window, else the last registered, else none.
  std::optional<std::string> most_recent() const;
  std::vector<Entry> entries() const;
  std::vector<std::string> focus_order() const;

  std::optional<std::string> cached_project(const std::string& folder) const;
  void cache_project(const std::string& folder, const std::string& project);

  // The lock guarding the members below, for the few callers that must decide and
  // change in one step (the choice of a window for a folder).
  mutable std::mutex mu;
  std::vector<Entry> windows;
  std::vector<std::string> focus;
  std::map<std::string, std::string> path_cache;
};

// Window label -> the project bound to it; what `project_current` answers.
class WindowProjects {
 public:
  std::optional<ProjectInfo> get(const std::string& label) const;
  void set(const std::string& label, const ProjectInfo& p);
  std::optional<ProjectInfo> remove(const std::string& label);

 private:
  mutable std::mutex mu_;
  std::map<std::string, ProjectInfo> map_;
};

// The shell's window operations. The window process registers its implementation
// as a state object; without one nothing is open and nothing can be created.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual bool is_open(const std::string& label) = 0;
  // Creates a window with the main window's settings, this label and title;
  // answers the shell's error text, empty on success.
  virtual std::string create(const std::string& label, const std::string& title) = 0;
  // Restore, show and focus; results ignored.
  virtual void focus(const std::string& label) = 0;
  virtual void set_title(const std::string& label, const std::string& title) = 0;
};

// What the windows need of the store: the record of opened folders and the
// worktree rows. The window process registers one backed by the SQLite store.
class ProjectsTable {
 public:
  virtual ~ProjectsTable() = default;
  // Insert or refresh the row of `path`; answers the store's error text or "".
  virtual std::string record_opened(const std::string& path, std::int64_t when) = 0;
  // The project folder of the worktree at exactly `folder`, if any (errors: none).
  virtual std::optional<std::string> worktree_project(const std::string& folder) = 0;
};

// "<path> — Norvane"
std::string project_window_title(const std::string& path);

// "project-" + the first 12 hex digits of the SHA-256 of the canonical path's text,
// then "-2", "-3"… while `taken` says the label is in use.
template <class Taken>
std::string project_window_label(const std::string& canonical, Taken taken);
std::string project_key(const std::string& canonical);

// Folders compared as paths: component by component, repeated and trailing
// separators make no difference.
bool same_path(const std::string& a, const std::string& b);
// `outer` is `inner` or one of its ancestors (component-wise).
bool path_contains(const std::string& outer, const std::string& inner);

// A folder given by the page: trimmed, canonical, a directory. Throws CommandError.
std::string project_path_validate(const std::string& text);
// "<folder>/.git" exists, following links.
bool path_has_git(const std::string& folder);

// The operations on windows and projects, run against the application's states.
// Every failure is a CommandError with the user's text.
ProjectWindowTarget window_open_project(const StateRegistry& states, const std::string& folder,
                                        const std::optional<std::string>& caller);
ProjectInfo project_open_in_window(const StateRegistry& states, const std::string& label, const std::string& folder);
ProjectInfo project_info_open(const StateRegistry& states, const std::string& folder);
void project_activate(const StateRegistry& states, const std::string& label, const ProjectInfo& project);
void projects_record_opened(const StateRegistry& states, const std::string& path, std::int64_t when);
void window_focus(const StateRegistry& states, const std::string& label);
void window_focus_recent(const StateRegistry& states);

// A window was destroyed / gained focus: keep the registry and bindings current.
void window_forget(const StateRegistry& states, const std::string& label);
void window_focused(const StateRegistry& states, const std::string& label);

// Folders the user chose in the application's own folder dialog, this session: a new
// project is made in one before any window shows it.
class ChosenFolders {
 public:
  void add(const std::string& canonical);
  bool contains(const std::string& canonical) const;

 private:
  bool contains_locked(const std::string& canonical) const;
  mutable std::mutex mu_;
  std::vector<std::string> folders_;
};

// Whether the page may create, rename or delete under `canonical_root`: it lies in a
// project a window shows, or in a worktree of one; a creation also directly in a folder
// the user chose in the folder dialog. The page is not trusted with the rest of the disk.
bool page_may_change_under(const StateRegistry& states, const std::string& canonical_root, bool creating);

// Which window gets an event about a path.
struct EventTarget {
  enum Kind { All, One, Nobody } kind = Nobody;
  std::string label;
  bool operator==(const EventTarget&) const = default;
};
EventTarget window_for_path(const StateRegistry& states, const std::optional<std::string>& path);

// A file or project watcher's notification, handed on to the window of its path
// ("fs://changed" / "fs://tree-changed"); nobody's path is dropped.
using WatcherEvent = files::WatchEvent;
void forward_watcher_event(const StateRegistry& states, const WatcherEvent& e);

// The page's commands of this area: project_open, project_open_window,
// projects_touch, project_current.
void add_window_commands(Dispatcher& d);

// Sends an event to the window of `path` (every window, one, or nobody).
void emit_for_path(const StateRegistry& states, const std::optional<std::string>& path, const std::string& event,
                   const Json& payload);

template <class Taken>
std::string project_window_label(const std::string& canonical, Taken taken) {
  std::string base = "project-" + project_key(canonical).substr(0, 12);
  if (!taken(base)) return base;
  for (unsigned n = 2;; ++n) {
    std::string label = base + "-" + std::to_string(n);
    if (!taken(label)) return label;
  }
}

}  // namespace nv::app
