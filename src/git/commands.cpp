// The page's git commands: each reads its arguments in the declared order, trims and
// checks the repository folder, runs its git work and answers one JSON value or one
// error text.
#include "src/git/commands.h"

#include "src/bus/dispatcher.h"
#include "src/git/branch_ops.h"
#include "src/git/branches.h"
#include "src/git/changes.h"
#include "src/git/diff.h"
#include "src/git/frame.h"
#include "src/git/history.h"
#include "src/git/remote.h"
#include "src/git/status.h"

using nv::app::Call;
using nv::app::CommandError;
using nv::app::Mode;

namespace nv::git {

namespace {

// Every body's refusal reaches the page as the command's error text, unchanged.
nv::app::Handler guarded(std::function<nv::Json(Call&)> body) {
  // The body moves into the returned handler because the handler runs after this call has
  // returned. Exceptions other than GitError pass through unchanged.
  return [body = std::move(body)](Call& c) -> nv::Json {
    try {
      return body(c);
    } catch (const GitError& e) {
      throw CommandError(e.what());
    }
  };
}

// Registering through here is what gives a command the GitError translation; a direct d.add would
// let that exception reach the dispatcher as it is.
void add(nv::app::Dispatcher& d, const char* name, Mode mode, std::function<nv::Json(Call&)> body) {
  d.add({name, mode, guarded(std::move(body))});
}

}  // namespace

void register_state_commands(nv::app::Dispatcher& d) {
  add(d, "git_status", Mode::Async, [](Call& c) {
    // git_status_parse is handed a resolved root, here as in git_stash; the functions in
    // changes.cpp resolve theirs themselves.
    auto r = git_status_parse(repo_root(c.text("root")));
    if (!r.ok()) fail(r.error);
    return git_status_json(*r.status);
  });
  add(d, "git_branches", Mode::Async, [](Call& c) {
    auto r = branches_snapshot(repo_root(c.text("root")));
    if (!r.ok()) fail(r.error);
    return branches_info_json(r.snapshot->info);
  });
}

void register_read_commands(nv::app::Dispatcher& d) {
  add(d, "git_diff", Mode::Async, [](Call& c) {
    // Arguments go into locals one statement at a time because C++ leaves the evaluation order of
    // call arguments open. Reading them inside the call could change which bad argument is
    // reported first.
    auto root = c.text("root");
    auto path = c.text("path");
    auto mode = c.enumeration("mode", {"unstaged", "staged", "untracked"});
    return diff_result_json(git_diff(root, path, mode));
  });
  add(d, "git_commit_diff", Mode::Async, [](Call& c) {
    auto root = c.text("root");
    auto hash = c.text("hash");
    auto path = c.text("path");
    auto old_path = c.opt_text("old_path");
    return diff_result_json(git_commit_diff(root, hash, path, old_path));
  });
  add(d, "git_log", Mode::Async, [](Call& c) {
    auto root = c.text("root");
    auto limit = c.opt_unsigned("limit");
    auto skip = c.opt_unsigned("skip");
    return git_log(root, limit, skip);
  });
  add(d, "git_commit_files", Mode::Async, [](Call& c) {
    auto root = c.text("root");
    auto hash = c.text("hash");
    return git_commit_files(root, hash);
  });
}

// The order of the fields decides which missing one is named in the error: a record with from_a
// alone is refused for to_a. The names are the JSON keys that the git_revert_hunk handler reads
// back, so both places must change together.
const nv::app::RecordSpec kHunkSpec{"Hunk",
                                    {{"from_a", nv::app::Kind::U64},
                                     {"to_a", nv::app::Kind::U64},
                                     {"from_b", nv::app::Kind::U64},
                                     {"to_b", nv::app::Kind::U64},
                                     {"expected_sha256", nv::app::Kind::Text}}};

void register_change_commands(nv::app::Dispatcher& d) {
  using PathsOp = void (*)(const std::string&, const std::vector<std::string>&);
  // The four share one signature, so one loop registers them. The handler copies op, since the
  // loop variables end with the iteration. A null answer means success; failure travels as an
  // exception.
  for (auto [name, op] : {std::pair<const char*, PathsOp>{"git_add", git_add},
                          {"git_unstage", git_unstage},
                          {"git_restore_worktree", git_restore_worktree},
                          {"git_remove_untracked", git_remove_untracked}}) {
    add(d, name, Mode::Sync, [op](Call& c) {
      auto root = c.text("root");
      auto paths = c.text_list("paths");
      op(root, paths);
      return nv::Json(nullptr);
    });
  }
  add(d, "git_commit", Mode::Sync, [](Call& c) {
    auto root = c.text("root");
    auto message = c.text("message");
    return nv::Json(git_commit(root, message));
  });
  add(d, "git_commit_amend", Mode::Sync, [](Call& c) {
    auto root = c.text("root");
    auto message = c.text("message");
    // This key is camelCase, while the hunk fields are snake_case. With false the answer may have
    // the status published and no commit is changed, so the caller must look at the status.
    auto allow = c.boolean("allowPublished");
    return git_commit_amend(root, message, allow);
  });
  add(d, "git_revert_hunk", Mode::Sync, [](Call& c) {
    auto root = c.text("root");
    auto path = c.text("path");
    // record checks the value against kHunkSpec, so the get calls below can rely on the fields
    // being there with the right type. The braces fill Hunk by position; reordering the struct's
    // four numbers would swap range ends without a compile error.
    const auto& h = c.record("hunk", kHunkSpec);
    Hunk hunk{h["from_a"].get<std::uint64_t>(), h["to_a"].get<std::uint64_t>(), h["from_b"].get<std::uint64_t>(),
              h["to_b"].get<std::uint64_t>(), h["expected_sha256"].get<std::string>()};
    git_revert_hunk(root, path, hunk);
    return nv::Json(nullptr);
  });
  // A single argument needs no local, as there is no reading order to keep.
  add(d, "git_stash", Mode::Sync, [](Call& c) { return git_stash(c.text("root")); });
  add(d, "git_stash_pop", Mode::Sync, [](Call& c) {
    auto root = c.text("root");
    auto stash = c.text("stash");
    git_stash_pop(root, stash);
    return nv::Json(nullptr);
  });
}

// git_checkout has nothing to report and answers null; the others hand back the JSON their
// functions return.
void register_branch_commands(nv::app::Dispatcher& d) {
  add(d, "git_checkout", Mode::Sync, [](Call& c) {
    auto root = c.text("root");
    auto branch = c.text("branch");
    git_checkout(root, branch);
    return nv::Json(nullptr);
  });
  add(d, "git_checkout_remote", Mode::Sync, [](Call& c) {
    auto root = c.text("root");
    auto remote_branch = c.text("remoteBranch");
    return git_checkout_remote(root, remote_branch);
  });
  add(d, "git_create_branch", Mode::Sync, [](Call& c) {
    auto root = c.text("root");
    auto name = c.text("name");
    return git_create_branch(root, name);
  });
  add(d, "git_merge", Mode::Async, [](Call& c) {
    auto root = c.text("root");
    auto branch = c.text("branch");
    return git_merge_branch(root, branch);
  });
  add(d, "git_rebase", Mode::Async, [](Call& c) { return git_rebase_current(c.text("root")); });
  add(d, "git_branch_preview", Mode::Async, [](Call& c) {
    auto root = c.text("root");
    auto branch = c.text("branch");
    return git_branch_preview(root, branch);
  });
  add(d, "git_delete_branch", Mode::Async, [](Call& c) {
    auto root = c.text("root");
    auto branch = c.text("branch");
    auto force = c.boolean("force");
    auto step = c.enumeration("step", {"remote", "local", "all"});
    return git_delete_branch(root, branch, force, step);
  });
}

void register_remote_commands(nv::app::Dispatcher& d) {
  using RemoteOp = nv::Json (*)(const std::string&, const NetLimits&);
  // One table stands for five handlers that differ only in the function called. Each call builds a
  // fresh default NetLimits, so one run's limits cannot carry over to another.
  for (auto [name, op] : {std::pair<const char*, RemoteOp>{"git_fetch", git_fetch},
                          {"git_pull", git_pull},
                          {"git_push", git_push},
                          {"git_sync", git_sync},
                          {"git_publish", git_publish}})
    add(d, name, Mode::Async, [op](Call& c) { return op(c.text("root"), NetLimits{}); });
}

}  // namespace nv::git

// Joins the five groups on one dispatcher, from outside the namespace. A new group has to be
// called here too, or its commands stay unregistered.
void nv_register_git_commands(nv::app::Dispatcher& d) {
  nv::git::register_state_commands(d);
  nv::git::register_read_commands(d);
  nv::git::register_change_commands(d);
  nv::git::register_branch_commands(d);
  nv::git::register_remote_commands(d);
}
