// What happens to a finished separate copy: its branch merged into the branch the main
// tree had when the copy was made (a conflict is aborted, never left half-merged), kept
// for later, or thrown away with its folder, git registration and branch. Discarding
// deletes files, so it refuses anything that is not a copy this application made.
#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "src/bus/active_work.h"
#include "src/git/branch_ops.h"
#include "src/git/frame.h"
#include "src/git/project_key.h"
#include "src/git/repo_state.h"
#include "src/git/worktree_ops.h"
#include "src/git/worktree_rows.h"

namespace nv::git {

namespace fs = std::filesystem;

namespace {

const char* const kWait = "Aguarde o fim da execução nesta worktree.";
const char* const kPrefix = "norvane/";

// Keeps two failures apart: the store couldn't be read, or it has no row with this id.
WorktreeRow must_row(store::Store& store, const std::string& id) {
  auto r = worktree_get(store, id);
  if (!r.ok()) fail(r.error);
  if (!*r.value) fail("Worktree `" + id + "` não encontrada.");
  return std::move(**r.value);
}

// The row, refused while a run or session may still work in it.
WorktreeRow idle_row(WorktreeEnv& env, const std::string& id) {
  auto in_use = worktree_in_use_canonical(env.registry);
  auto row = must_row(env.store, id);
  // Either sign is enough to refuse: the stored status or a path still in the registry.
  if (row.status == "ativa" || worktree_in_use(in_use, row.path)) fail(kWait);
  return row;
}

// Doesn't follow links, so a dangling link counts as present and discarding still removes it.
bool exists_no_follow(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The run or session at work in the main tree, if any (a run first).
std::optional<app::ActiveWorkEntry> main_tree_work(app::ActiveWork* active, const std::string& project) {
  // The active work may be absent, and is then treated as no work in the main tree.
  if (!active) return std::nullopt;
  for (auto* map : {&active->runs, &active->sessions}) {
    auto m = map->lock();
    // A poisoned map is passed over, so the other one is still searched.
    if (m.poisoned()) continue;
    for (const auto& [key, entry] : *m)
      if (entry.project == project) return entry;
  }
  return std::nullopt;
}

// Which work holds the main tree, and how the user ends it.
std::string main_tree_busy_text(const app::ActiveWorkEntry& work) {
  if (work.kind == "run")
    return "Há um run em execução na árvore principal (" + work.label +
           "); aguarde o fim ou pare-o no Construir antes de integrar.";
  return "Há uma sessão em execução na árvore principal (" + work.label +
         "); encerre-a com Parar, na conversa, antes de integrar.";
}

// A "chat" session with execution id "ab12" gives "norvane: chat ab12"; a run without an id gives
// "norvane: run".
std::string commit_message(const WorktreeRow& row) {
  std::string label = row.kind == "run" ? "run" : row.command.value_or("session");
  std::string exec = trim_ws(row.execution_id.value_or(""));
  return exec.empty() ? "norvane: " + label : "norvane: " + label + " " + exec;
}

// The copy's own folder under the project's worktree folder: a direct child, without
// "..", and still one once links are resolved.
bool direct_child(const std::string& folder, const std::string& path) {
  // For folder "/d/k", "/d/k/s" passes, while "/d/k/s/src" fails because its parent is "/d/k/s".
  auto child = [&](const std::string& p) {
    return path_strictly_inside(folder, p) &&
           worktree_path_key(fs::path(worktree_path_key(p)).parent_path().string()) == worktree_path_key(folder);
  };
  // The resolved form must pass too, so a link placed in the folder can't lead a deletion
  // elsewhere.
  return child(path) && child(canonicalize_or_same(path));
}

}  // namespace

// The main tree is checked before anything is written, then pending files are committed in the
// copy, then the branch is merged. The row becomes "integrada" after a successful merge, so a
// refusal or a conflict leaves its status as it was.
Json worktree_integrate(WorktreeEnv& env, const std::string& id, bool commit_pending) {
  // This first read supplies the paths for the two checks on running work; the row is read again
  // after them so that its status is judged as late as possible.
  auto first = must_row(env.store, id);
  if (worktree_in_use(worktree_in_use_canonical(env.registry), first.path)) fail(kWait);
  // Looked up here but reported further down, so a wrong branch or uncommitted changes are named
  // first.
  const auto main_busy = main_tree_work(env.active, first.project_path);

  auto row = must_row(env.store, id);
  if (row.status == "ativa") fail(kWait);
  if (row.status == "integrada")
    fail("A worktree `" + row.branch + "` já foi integrada; só é possível ver as alterações ou descartá-la.");
  // This also turns away "orfa" rows, which can be discarded but not integrated.
  if (row.status != "concluida" && row.status != "mantida")
    fail("A worktree `" + row.branch + "` está com status `" + row.status + "` e não pode ser integrada.");

  const std::string& main = row.project_path;
  if (auto refusal = git_repo_check(main); !refusal.empty()) fail(refusal);
  for (const auto& folder : {main, row.path})
    if (auto refusal = git_work_tree_check(folder); !refusal.empty()) fail(refusal);
  // Rows that worktree_list_reconcile makes up for unknown folders have no base branch, so there
  // is nowhere to merge them.
  if (row.base_branch.empty() || row.branch.rfind(kPrefix, 0) != 0)
    fail("A worktree `" + row.branch + "` não tem branch de origem registrada; não é possível integrar.");
  const std::string& base = row.base_branch;
  auto current = git_current_branch(main);
  if (!current.ok()) fail(current.error);
  if (!current.branch)
    fail("A árvore principal está com HEAD destacado, mas a worktree foi criada a partir de `" + base +
         "`; faça checkout de `" + base + "` para integrar.");
  // The merge goes into whatever the main tree has checked out, so that must be the branch the
  // copy came from.
  if (*current.branch != base)
    fail("A árvore principal está na branch `" + *current.branch + "`, mas a worktree foi criada a partir de `" +
         base + "`; faça checkout de `" + base + "` para integrar.");
  // Untracked files don't block the merge, so they are left out; a single line of output means a
  // tracked file has changed.
  auto status = must(git_run_checked(main, {"status", "--porcelain=v2", "--untracked-files=no"}));
  if (!status.out.empty())
    fail("A árvore principal tem alterações não commitadas em arquivos rastreados; faça commit delas antes de "
         "integrar.");
  if (main_busy) fail(main_tree_busy_text(*main_busy));
  auto branch_there = git_branch_exists(main, row.branch);
  if (!branch_there.ok()) fail(branch_there.error);
  if (!branch_there.value) fail("A branch `" + row.branch + "` da worktree não existe mais; não é possível integrar.");

  Json commit = nullptr;
  // Counts untracked files too, matching what "add -A" will commit.
  if (auto dirty = worktree_dirty_files(row.path); dirty > 0) {
    if (!commit_pending)
      fail("A worktree tem " + std::to_string(dirty) +
           " arquivo(s) não commitado(s); confirme o commit das alterações para integrar.");
    // The commit lands on whatever the copy has checked out, while the merge takes row.branch, so
    // work committed elsewhere would be left out. With a detached HEAD git prints nothing here and
    // the comparison fails.
    auto head_ref = git_run_output(row.path, {"symbolic-ref", "-q", "HEAD"});
    if (!head_ref.ok()) fail(head_ref.error);
    if (trim_ws(decode(head_ref.output->out)) != "refs/heads/" + row.branch)
      fail("A worktree não está na branch `" + row.branch + "`; o commit das alterações foi recusado.");
    const std::string failed = "Falha ao commitar as alterações da worktree: ";
    if (auto r = git_run_checked(row.path, {"add", "-A"}); !r.ok()) fail(failed + r.error);
    if (auto r = git_run_checked(row.path, {"commit", "-q", "-m", commit_message(row)}); !r.ok())
      fail(failed + r.error);
    // Reported to the caller even after a conflict, because the commit stays on the copy's branch.
    commit = must(git_stdout_trimmed(git_run_checked(row.path, {"rev-parse", "HEAD"})));
  }

  Json merged;
  try {
    // A conflict comes back as a status in the result, while other failures arrive as a GitError
    // and get the prefix below.
    merged = git_merge_branch(main, row.branch);
  } catch (const GitError& e) {
    fail(std::string("Falha ao integrar: ") + e.what());
  }
  Json out = Json::object();
  if (merged["status"] == "conflict") {
    // Puts the main tree back as it was before the merge; the earlier check for uncommitted
    // changes means no tracked edits are mixed into it.
    if (auto r = git_run_checked(main, {"merge", "--abort"}); !r.ok())
      fail("Conflito ao integrar e o merge não pôde ser abortado: " + r.error);
    out["status"] = "conflict_aborted";
    out["head"] = merged["head"];
    out["conflicts"] = merged["conflicts"];
    out["commit"] = commit;
    // Returns before the status changes, so the user can resolve the difference and integrate
    // again.
    return out;
  }
  // Folder and branch stay in place so the changes can still be viewed; worktree_discard removes
  // them later.
  auto set = worktree_set_status(env.store, row.id, "integrada");
  if (!set.ok()) fail(set.error);
  out["status"] = merged["status"];
  out["head"] = merged["head"];
  out["conflicts"] = Json::array();
  out["commit"] = commit;
  return out;
}

// Changes the status and nothing on disk. Keeping applies to "concluida" alone, so a second call
// on the same row is refused.
Json worktree_keep(WorktreeEnv& env, const std::string& id) {
  auto row = idle_row(env, id);
  if (auto refusal = git_work_tree_check(row.project_path); !refusal.empty()) fail(refusal);
  if (row.status != "concluida")
    fail("Só uma worktree concluída pode ser mantida; `" + row.branch + "` está com status `" + row.status + "`.");
  auto set = worktree_set_status(env.store, row.id, "mantida");
  if (!set.ok()) fail(set.error);
  // Read back so the returned record shows what the store now holds.
  auto kept = must_row(env.store, id);
  auto rec = worktree_record_from_row(kept, std::nullopt, worktree_commits_ahead(kept.project_path, kept),
                                      worktree_dirty_files(kept.path));
  if (!rec.record) fail(rec.error);
  return *rec.record;
}

// Removes the git registration, the folder, the branch and finally the row. A step that fails
// leaves the row in place, and the steps look for what still exists, so the command can be
// repeated to finish the job.
void worktree_discard(WorktreeEnv& env, const std::string& id) {
  auto row = idle_row(env, id);
  const std::string F = canonicalize_or_same(worktree_project_folder(env.data_dir, row.project_path));
  const std::string& path = row.path;
  // Comes before the first deletion, because the path is stored data and is about to be removed
  // with its contents.
  if (!direct_child(F, path))
    fail("Recusado: `" + path + "` não está sob `" + F + "`; o app só remove worktrees que ele criou.");
  // An empty branch is accepted: orphans found as unregistered folders have none, and the branch
  // step is skipped for them.
  if (!row.branch.empty() && (row.branch.rfind(kPrefix, 0) != 0 || !branch_name_check(row.branch).ok()))
    fail("Recusado: a branch `" + row.branch + "` não é uma branch `" + kPrefix + "*` criada pelo app.");

  const std::string& main = row.project_path;
  // The project may have been moved or deleted. The git steps are then skipped, and the copy's
  // folder and row are still removed.
  const bool repo = folder_exists(main) && path_has_git(main);
  if (repo)
    if (auto refusal = git_work_tree_check(main); !refusal.empty()) fail(refusal);
  if (repo) {
    auto entries = worktree_entries_parse(must(git_run_checked(main, {"worktree", "list", "--porcelain"})).out);
    auto same = [&](const GitWorktreeEntry& e) { return worktree_path_key(e.path) == worktree_path_key(path); };
    if (std::any_of(entries.begin(), entries.end(), same)) {
      if (exists_no_follow(path)) {
        // Without "--force" git refuses a worktree that has changed or untracked files.
        if (auto r = git_run_checked(main, {"worktree", "remove", "--force", "--end-of-options", path}); !r.ok())
          fail("Falha ao remover a worktree: " + r.error);
      } else {
        // A prune removes every prunable registration at once: only go ahead when all
        // of them are copies of this application.
        std::vector<std::string> pruned;
        for (const auto& e : entries)
          if (e.prunable && !same(e)) pruned.push_back(e.path);
        // Added even if git didn't mark it prunable, so the check below covers this copy as well.
        pruned.push_back(path);
        for (const auto& p : pruned)
          if (!path_strictly_inside(F, p))
            fail("Recusado: `git worktree prune` também removeria `" + p +
                 "`, que não é uma worktree do app; remova-a manualmente.");
        if (auto r = git_run_checked(main, {"worktree", "prune"}); !r.ok()) fail("Falha ao limpar a worktree: " + r.error);
      }
    }
  }
  // Handles a folder git didn't list, or one still there after git's own removal.
  if (exists_no_follow(path))
    if (auto err = remove_tree(path); !err.empty()) fail("Falha ao remover `" + path + "`: " + err);
  // Comes after the worktree is gone, since git won't delete a branch checked out there. "-D" is
  // needed because the branch may hold unmerged commits.
  if (repo && !row.branch.empty()) {
    auto exists = git_branch_exists(main, row.branch);
    if (!exists.ok()) fail(exists.error);
    if (exists.value)
      if (auto r = git_run_checked(main, {"branch", "-D", "--end-of-options", row.branch}); !r.ok())
        fail("Falha ao apagar a branch `" + row.branch + "`: " + r.error);
  }
  if (auto err = worktree_delete(env.store, row.id); !err.empty()) fail(err);
}

}  // namespace nv::git
