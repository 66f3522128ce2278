#pragma once
// A throw-away project whose page commands include the worktree commands, over a real
// store in an application data folder of its own beside it.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "src/bus/active_work.h"
#include "src/git/test_repo.h"
#include "src/git/worktree_ops.h"
#include "src/store/store.h"

namespace nv::git::testing {

struct WorktreeProject {
  Project p;
  std::string data = p.t.at("data");
  std::shared_ptr<nv::store::Store> store;
  std::shared_ptr<WorktreeRegistry> registry = std::make_shared<WorktreeRegistry>();
  std::shared_ptr<nv::app::ActiveWork> active = std::make_shared<nv::app::ActiveWork>();

  explicit WorktreeProject(bool with_remote = true) : p(with_remote) {
    ::setenv("NORVANE_DATA_DIR", data.c_str(), 1);
    std::filesystem::create_directories(data);
    store = nv::store::store_open(data);
    p.d.states().manage(store);
    p.d.states().manage(registry);
    p.d.states().manage(active);
    register_worktree_commands(p.d);
  }
};

}  // namespace nv::git::testing
