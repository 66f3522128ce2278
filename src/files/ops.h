#pragma once
// Creating, renaming and deleting items of a project for the file tree. Every path must
// lie inside the project root, compared component by component on canonical paths, so
// that no operation reaches outside the project or acts on the root itself. Each
// function throws the command's error text.
#include <string>

#include "base/json.h"

namespace nv::files {

// What the page may change on disk: the window process answers from what its windows
// show and registers its answer in the state registry; without one the page changes
// nothing.
class PageScope {
 public:
  virtual ~PageScope() = default;
  // Whether the page may create, rename or delete under `canonical_root` (`creating`:
  // the operation makes a new item).
  virtual bool may_change_under(const std::string& canonical_root, bool creating) = 0;
};

// The name unchanged, or the refusal ("nome inválido: vazio", ...).
std::string entry_name_check(const std::string& name);

// The item's canonical parent joined with its own last component: a link is named,
// never followed.
std::string entry_path_resolve(const std::string& root, const std::string& path);

// Answer `parent` joined with `name` (or `path` with its new last component), as given.
std::string fs_create_file(const std::string& root, const std::string& parent, const std::string& name);
std::string fs_create_dir(const std::string& root, const std::string& parent, const std::string& name);
std::string fs_rename(const std::string& root, const std::string& path, const std::string& new_name);
void fs_delete(const std::string& root, const std::string& path);

}  // namespace nv::files
