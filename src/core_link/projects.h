#pragma once
// Recent projects and the project commands of the project home.
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "src/store/store.h"

namespace nv::core_link {

// [{path, lastOpenedAt}], newest first, ties by path ascending. Throws StoreError.
Json projects_recent(store::Store& store);
// Deletes the row with exactly this path; a path not listed is no error. Throws StoreError.
void projects_remove(store::Store& store, const std::string& path);

// The shell's binding of windows to projects, as these commands need it.
class ProjectWindows {
 public:
  virtual ~ProjectWindows() = default;
  // The window's {path, hasGit}, or null when it shows no project.
  virtual Json current(const std::string& window) = 0;
  // The canonical folder, or the validation message ("caminho do projeto vazio", ...).
  struct Validated {
    std::optional<std::string> path;
    std::string error;
  };
  virtual Validated validate(const std::string& path) = 0;
  // Records the project, binds the window to it and announces "project://opened";
  // the {path, hasGit} result, or the error text.
  struct Activated {
    std::optional<Json> info;
    std::string error;
  };
  virtual Activated activate(const std::string& window, const std::string& canonical) = 0;
};

// Runs `git init` in the validated folder and makes it the window's project.
// The {path, hasGit} result, or the error text; nothing changes on failure.
ProjectWindows::Activated project_git_init(ProjectWindows& windows, const std::string& path,
                                           const std::string& window);

}  // namespace nv::core_link
