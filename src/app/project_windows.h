#pragma once
// The windows' project bindings as the project home's commands see them. Header-only:
// the window process registers it, and the display-free tests build it on their own
// registry without linking the commands that use it.
#include "src/bus/dispatcher.h"
#include "src/app/windows.h"
#include "src/core_link/neighbours.h"
#include "src/core_link/projects.h"
#include "src/files/ops.h"

namespace nv::app {

class RegistryProjectWindows : public core_link::ProjectWindows {
 public:
  // The registry owns this object, so it outlives every call.
  explicit RegistryProjectWindows(const StateRegistry& states) : states_(states) {}

  Json current(const std::string& window) override {
    auto projects = states_.get<WindowProjects>();
    std::optional<ProjectInfo> p;
    if (projects) p = projects->get(window);
    return p ? project_info_json(*p) : Json(nullptr);
  }

  Validated validate(const std::string& path) override {
    try {
      return {project_path_validate(path), ""};
    } catch (const CommandError& e) {
      return {std::nullopt, e.what()};
    }
  }

  Activated activate(const std::string& window, const std::string& canonical) override {
    try {
      return {project_info_json(project_open_in_window(states_, window, canonical)), ""};
    } catch (const CommandError& e) {
      return {std::nullopt, e.what()};
    }
  }

 private:
  const StateRegistry& states_;
};

// The windows that show a project, as the core link's router delivers the core's events
// by project: without it every event would go to every window.
class RegistryWindowDirectory : public core_link::WindowDirectory {
 public:
  // The registry owns this object, so it outlives every call.
  explicit RegistryWindowDirectory(const StateRegistry& states) : states_(states) {}

  std::vector<Window> project_windows() override {
    std::vector<Window> out;
    if (auto reg = states_.get<WindowRegistry>())
      for (auto& e : reg->entries())
        if (e.project) out.push_back({e.label, *e.project});
    return out;
  }

  std::optional<std::string> cached_project(const std::string& path) override {
    auto reg = states_.get<WindowRegistry>();
    return reg ? reg->cached_project(path) : std::nullopt;
  }

  void cache_project(const std::string& path, const std::string& project) override {
    if (auto reg = states_.get<WindowRegistry>()) reg->cache_project(path, project);
  }

 private:
  const StateRegistry& states_;
};

// What the page may change on disk, as the file operations ask it: what the windows
// show, their worktrees, and for a creation the folders chosen in the folder dialog.
class WindowsPageScope : public files::PageScope {
 public:
  // The registry owns this object, so it outlives every call.
  explicit WindowsPageScope(const StateRegistry& states) : states_(states) {}

  bool may_change_under(const std::string& canonical_root, bool creating) override {
    return page_may_change_under(states_, canonical_root, creating);
  }

 private:
  const StateRegistry& states_;
};

}  // namespace nv::app
