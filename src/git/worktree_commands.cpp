// The page's worktree commands and the background look for orphaned copies that runs
// each time a window shows a project with git.
#include <pthread.h>

#include <cstdio>
#include <thread>

#include "base/thread_name.h"
#include "src/desktop/data_dir.h"
#include "src/bus/dispatcher.h"
#include "src/bus/active_work.h"
#include "src/git/commands.h"
#include "src/git/frame.h"
#include "src/git/worktree_ops.h"
#include "src/store/store.h"

using nv::app::Call;
using nv::app::CommandError;
using nv::app::Mode;

namespace nv::git {

namespace {

// A missing data directory is thrown as a CommandError carrying the lookup's own text, since the
// wrapper in add translates just GitError.
std::string data_dir_or_fail() {
  std::string error;
  auto dir = nv::app::app_data_dir(&error);
  if (!dir) throw CommandError(error);
  return *dir;
}

// The shared objects every worktree command works with; `data_dir` only where used.
struct Bound {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<WorktreeRegistry> registry;
  std::shared_ptr<app::ActiveWork> active;
  // Declared after the three pointers because members are initialised in declaration order and
  // this one dereferences them. Its raw pointer to the active work stays valid as long as this
  // object holds `active`.
  WorktreeEnv env;
  // Creating, listing and discarding pass true because they derive the copies' folder from the
  // data directory. Integrating and keeping pass false, so they still work when that directory
  // can't be resolved.
  Bound(Call& c, bool with_data_dir)
      : store(c.state<store::Store>("store")),
        registry(c.state<WorktreeRegistry>("state")),
        active(c.states().get<app::ActiveWork>()),
        env{*store, *registry, with_data_dir ? data_dir_or_fail() : std::string(), active.get()} {}
};

// Registers `body` under `name`, turning a GitError from the worktree functions into a
// CommandError with the same text. Other exceptions pass through unchanged.
void add(nv::app::Dispatcher& d, const char* name, std::function<nv::Json(Call&)> body) {
  d.add({name, Mode::Async, [body = std::move(body)](Call& c) -> nv::Json {
           try {
             return body(c);
           } catch (const GitError& e) {
             throw CommandError(e.what());
           }
         }});
}

}  // namespace

void register_worktree_commands(nv::app::Dispatcher& d) {
  add(d, "worktree_availability",
      [](Call& c) { return worktree_availability_json(worktree_probe(trim_ws(c.text("project")))); });
  add(d, "worktree_create", [](Call& c) {
    auto project = c.text("project");
    auto kind = c.text("kind");
    auto slug = c.text("slug");
    auto doc = c.opt_text("doc");
    // Refuses a bad kind before the data directory is looked up; worktree_create repeats the check
    // and uses the trimmed result.
    worktree_kind_check(kind);
    Bound b(c, true);
    return worktree_create(b.env, project, kind, slug, doc);
  });
  add(d, "worktree_list", [](Call& c) {
    auto project = trim_ws(c.text("project"));
    Bound b(c, true);
    Json out = Json::array();
    for (auto& rec : worktree_list_reconcile(b.env, project)) out.push_back(std::move(rec));
    return out;
  });
  add(d, "worktree_integrate", [](Call& c) {
    auto id = c.text("id");
    auto commit_pending = c.boolean("commitPending");
    Bound b(c, false);
    return worktree_integrate(b.env, id, commit_pending);
  });
  add(d, "worktree_keep", [](Call& c) {
    auto id = c.text("id");
    Bound b(c, false);
    return worktree_keep(b.env, id);
  });
  add(d, "worktree_discard", [](Call& c) {
    auto id = c.text("id");
    Bound b(c, true);
    worktree_discard(b.env, id);
    return Json(nullptr);
  });
}

}  // namespace nv::git

void nv_register_worktree_commands(nv::app::Dispatcher& d) { nv::git::register_worktree_commands(d); }

void nv_worktree_orphans_spawn(const nv::app::StateRegistry& states, const std::string& project) {
  auto registry = states.get<nv::git::WorktreeRegistry>();
  auto store = states.get<nv::store::Store>();
  if (!registry || !store) return;
  std::string error;
  auto dir = nv::app::app_data_dir(&error);
  if (!dir) {
    std::fprintf(stderr, "[worktree] detecção de órfãs: %s\n", error.c_str());
    return;
  }
  try {
    // The thread is detached, so it takes its own copies of the shared pointers, the directory and
    // the project name and doesn't depend on the caller's variables.
    std::thread([registry, store, data_dir = *dir, project] {
      nv::thread_name_set("norvane-worktree-orphans");
      // No active work is given here, since reconciling doesn't read it.
      nv::git::WorktreeEnv env{*store, *registry, data_dir};
      // An exception leaving a thread's function would terminate the process, so a failed scan is
      // just logged.
      try {
        // The returned list is dropped; the scan is run for the orphan statuses it writes to the
        // store.
        nv::git::worktree_list_reconcile(env, project);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[worktree] detecção de órfãs em `%s`: %s\n", project.c_str(), e.what());
      }
    }).detach();
  } catch (const std::system_error&) {
    // The scan is a courtesy: the next listing reconciles the same way.
  }
}
