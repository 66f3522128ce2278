// The page's git commands that read a repository's state.
#include "src/app/dispatcher.h"
#include "src/git/branches.h"
#include "src/git/commands.h"
#include "src/git/status.h"

using nv::app::Call;
using nv::app::CommandError;
using nv::app::Mode;

void nv::git::register_state_commands(nv::app::Dispatcher& d) {
  d.add({"git_status", Mode::Async, [](Call& c) -> nv::Json {
           auto r = nv::git::git_status_parse(c.text("root"));
           if (!r.ok()) throw CommandError(r.error);
           return nv::git::git_status_json(*r.status);
         }});
  d.add({"git_branches", Mode::Async, [](Call& c) -> nv::Json {
           auto r = nv::git::branches_snapshot(c.text("root"));
           if (!r.ok()) throw CommandError(r.error);
           return nv::git::branches_info_json(r.snapshot->info);
         }});
}

void nv_register_git_commands(nv::app::Dispatcher& d) { nv::git::register_state_commands(d); }
