#pragma once
// The windows' view of the SQLite store: the record of opened folders and the
// worktree rows. Header-only, so that the display-free core does not link the
// store; the window process and the store-backed tests instantiate it.
#include <memory>

#include "src/app/windows.h"
#include "src/store/projects.h"
#include "src/store/store.h"

namespace nv::app {

class StoreProjects : public ProjectsTable {
 public:
  explicit StoreProjects(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  std::string record_opened(const std::string& path, std::int64_t when) override {
    try {
      store::projects_record_opened(*store_, path, when);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::optional<std::string> worktree_project(const std::string& folder) override {
    try {
      return store_->with([&](store::Db& db) -> std::optional<std::string> {
        auto st = db.prepare("SELECT project_path FROM worktrees WHERE path = ?1");
        st.bind_text(1, folder);
        if (!st.step()) return std::nullopt;
        return st.get_text(0);
      });
    } catch (const std::exception&) {
      return std::nullopt;  // a store error counts as no row
    }
  }

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace nv::app
