#pragma once
// The windows' project bindings as the project home's commands see them. Header-only:
// the window process registers it, and the display-free tests build it on their own
// registry without linking the commands that use it.
#include "src/bus/dispatcher.h"
#include "src/app/windows.h"
#include "src/core_link/projects.h"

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

}  // namespace nv::app
