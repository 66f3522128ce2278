// The worktree commands against real git and the real store: availability, creation,
// the life of a copy through its run, integration, keeping and discarding, and the
// reconciliation that finds orphans after a restart.
#include "src/git/worktree_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "src/bus/active_work.h"
#include "src/git/commands.h"
#include "src/git/project_key.h"
#include "src/git/test_worktrees.h"
#include "src/git/worktree_rows.h"
#include "src/store/store.h"

using namespace nv::git;
using nv::Json;
using nv::git::testing::Project;
using nv::git::testing::WorktreeProject;
using nv::git::testing::sh;
namespace fs = std::filesystem;

namespace {

// A project "work" with PHASES.md committed on main, the application's data folder
// beside it, the store and the registry, and the worktree commands served inline.
struct Env : WorktreeProject {
  Env() : WorktreeProject(false) {
    // Creating a run copy refuses a phases document that is not committed in HEAD, so the default
    // document of create_run has to be committed before any test starts.
    p.write("PHASES.md", "## Phase 1: a\n");
    p.git("git add PHASES.md && git commit -qm phases");
  }
  // The result refers to this fixture's store, registry and active work without owning them, so it
  // must not outlive the fixture.
  WorktreeEnv env() { return WorktreeEnv{*store, *registry, data, active.get()}; }
  // Put in canonical form because tests compare it as text with the parent of the paths found in
  // records and inside refusal messages.
  std::string folder() { return canonicalize_or_same(worktree_project_folder(data, p.root)); }
  // Leaves the copy as creation does: status "ativa" and marked in use. Integrating or discarding
  // it is refused until run_in finishes it, or until the mark is released and a listing turns it
  // into an orphan.
  Json create_run(const std::string& slug = "Login") {
    return p.ok("worktree_create", {{"project", p.root}, {"kind", "run"}, {"slug", slug}, {"doc", "PHASES.md"}});
  }
  // Reads the stored row directly, without the reconciliation a listing performs, so looking at a
  // row cannot change its status. A missing row fails the test and yields an empty one, which lets
  // the caller go on.
  WorktreeRow row(const std::string& id) {
    auto r = worktree_get(*store, id);
    EXPECT_TRUE(r.ok() && *r.value) << id << r.error;
    return r.ok() && *r.value ? **r.value : WorktreeRow{};
  }
  // What the core link does when the run in the copy starts and ends.
  void run_in(const Json& rec, const std::string& run_id, const std::string& outcome) {
    std::string path = rec["path"];
    registry->insert(path);
    // The execution id is stored before row() reads the record again, so the finish below works on
    // a row that already carries it. A failed ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_EQ(worktree_set_execution(*store, rec["id"], run_id, std::nullopt), "");
    ASSERT_EQ(worktree_finish(*store, registry.get(), row(rec["id"]), outcome, 1700000000), "");
  }
  Json list() { return p.ok("worktree_list", {{"project", p.root}}); }
  // Each call runs a new reconciliation through list(), so it can change stored statuses as well
  // as read them. An id that is not listed gives a null value.
  Json listed(const std::string& id) {
    for (const auto& r : list())
      if (r["id"] == id) return r;
    return Json();
  }
};

void write_at(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are on disk before a git
  // command reads them.
  std::ofstream(path) << bytes;
}

}  // namespace

// In the first case "ç" and "ã" lose their marks, each space becomes one "-", and the closing "!!"
// leaves nothing because a "-" at the end is dropped. In "ÁGUA  Fria_2" two spaces give a single
// "-" and the underscore counts as a separator too. Letters with no plain Latin form, as in "日本
// x", are dropped like punctuation, and the "-" they would leave in front goes as well.
TEST(WorktreeSlug, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Correção do Login!!", "correcao-do-login"},
      {"---", "run"},
      {"", "run"},
      {std::string(60, 'a'), std::string(40, 'a')},
      {std::string(39, 'a') + " b", std::string(39, 'a')},  // cut at 40 leaves a "-" to drop
      {"ÁGUA  Fria_2", "agua-fria-2"},
      {"日本 x", "x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(worktree_slug(in), out) << in;
}

TEST(WorktreeAvailability, CodesAndMembers) {
  Env e;
  auto answer = [&](const std::string& project) { return e.p.ok("worktree_availability", {{"project", project}}); };

  // The spaces and the line break around the path must be trimmed before the folder is looked up.
  auto ok = answer("  " + e.p.root + "\n");
  EXPECT_EQ(ok["available"], true);
  EXPECT_EQ(ok["baseBranch"], "main");
  // git prints the hash followed by a line break; taking 40 characters keeps the full SHA-1 hash
  // and drops the break.
  EXPECT_EQ(ok["head"], e.p.git("git rev-parse HEAD").substr(0, 40));
  EXPECT_FALSE(ok.contains("code") || ok.contains("reason"));

  // "inner" is a plain folder inside the repository. git run from there would find the parent's
  // repository, yet the expected answer is "sem-git": a project has to be the top of its own
  // repository.
  std::string plain = e.p.t.at("plain"), inner = e.p.root + "/inner", empty = e.p.t.at("empty");
  fs::create_directories(plain);
  fs::create_directories(inner);
  // After init the branch main has a name but no commit, so there is nothing a copy could start
  // from.
  sh(e.p.t.str(), "git init -q -b main empty");
  struct Case {
    std::string project;
    std::string code;
    std::string reason;
  };
  const Case cases[] = {
      {plain, "sem-git", "Worktree indisponível: o projeto não é um repositório git."},
      {inner, "sem-git", "Worktree indisponível: o projeto não é um repositório git."},
      {e.p.t.at("missing"), "sem-git", "Worktree indisponível: o projeto não é um repositório git."},
      {empty, "sem-commit", "Worktree indisponível: o repositório ainda não tem commit."},
  };
  for (const auto& c : cases) {
    auto a = answer(c.project);
    // Comparing the whole text also proves that no other member, such as a base branch, is written
    // beside an obstacle.
    EXPECT_EQ(a.dump(), Json({{"available", false}, {"code", c.code}, {"reason", c.reason}}).dump()) << c.project;
  }

  // A detached HEAD names no branch, so a copy made now would have no base branch to be merged
  // back into. The probe answers with a code, while creation turns the same obstacle into a
  // refusal.
  e.p.git("git checkout -q --detach");
  EXPECT_EQ(answer(e.p.root)["code"], "head-destacado");
  EXPECT_EQ(e.p.err("worktree_create", {{"project", e.p.root}, {"kind", "session"}, {"slug", "chat"}}),
            "Worktree indisponível: HEAD destacado — faça checkout de um branch.");
  e.p.git("git checkout -q main");

  // The value is copied because the text getenv points to may change at the next setenv. PATH
  // belongs to the whole process, so it is pointed at an empty folder for one request only and
  // restored before the checks; later git commands depend on it.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", plain.c_str(), 1);
  auto missing = answer(e.p.root);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing["code"], "git-ausente");
  EXPECT_EQ(missing["reason"], "Worktree indisponível: git não encontrado no PATH.");

  // A ".git" file that points to a missing folder gets past the test for having a repository, but
  // git itself fails on it. That separates "repo-invalido" from "sem-git".
  write_at(e.p.t.at("broken/.git"), "gitdir: /nowhere\n");
  auto broken = answer(e.p.t.at("broken"));
  EXPECT_EQ(broken["code"], "repo-invalido");
  // Only the start is compared, since the text in the parentheses varies.
  EXPECT_EQ(std::string(broken["reason"]).rfind("Worktree indisponível: repositório git inválido (", 0), 0u)
      << broken.dump();
}

TEST(WorktreeCreate, Refusals) {
  Env e;
  // Present on disk but never committed, so the last case passes the check on being inside the
  // project and fails only on the HEAD check.
  e.p.write("draft/PHASES.md", "x");
  const std::string outside_tail =
      "` está fora da pasta do projeto; use um documento dentro do projeto, commitado em HEAD, para executar em "
      "worktree.";
  struct Case {
    Json args;
    std::string error;
  };
  // The kind is case-sensitive, so "Run" is refused. A blank document counts as a missing one.
  // "./." names the project folder itself and is refused as outside, because the document must lie
  // strictly below it. The outside refusals quote the path as given, while the HEAD refusal shows
  // it cleaned: "./draft/PHASES.md" becomes "draft/PHASES.md".
  const Case cases[] = {
      {{{"kind", "Run"}, {"slug", "x"}}, "tipo de execução inválido: `Run`"},
      {{{"kind", "session"}, {"slug", "review"}}, "comando de sessão desconhecido: review"},
      {{{"kind", "run"}, {"slug", "x"}, {"doc", " "}}, "Informe o documento de fases para executar em worktree."},
      {{{"kind", "run"}, {"slug", "x"}}, "Informe o documento de fases para executar em worktree."},
      {{{"kind", "run"}, {"slug", "x"}, {"doc", "../outro/PHASES.md"}},
       "O documento de fases `../outro/PHASES.md" + outside_tail},
      {{{"kind", "run"}, {"slug", "x"}, {"doc", "/tmp/PHASES.md"}}, "O documento de fases `/tmp/PHASES.md" + outside_tail},
      {{{"kind", "run"}, {"slug", "x"}, {"doc", "./."}}, "O documento de fases `./." + outside_tail},
      {{{"kind", "run"}, {"slug", "x"}, {"doc", "./draft/PHASES.md"}},
       "O documento de fases `draft/PHASES.md` não está commitado em HEAD; faça commit dele antes de executar em "
       "worktree."},
  };
  for (auto c : cases) {
    c.args["project"] = e.p.root;
    EXPECT_EQ(e.p.err("worktree_create", c.args), c.error) << c.args.dump();
  }
  // Every refusal has to come before anything is made: no row stored and no branch left behind.
  EXPECT_TRUE(worktree_list_rows(*e.store, e.p.root).value->empty());
  EXPECT_EQ(e.p.git("git branch --list 'norvane/*'"), "");
}

TEST(WorktreeCreate, MakesBranchFolderRowAndMarksInUse) {
  Env e;
  // The trailing slash on the project and the "/./" in an absolute document path are both
  // accepted; the record then holds the project without the slash.
  auto rec = e.p.ok("worktree_create", {{"project", e.p.root + "/"},
                                        {"kind", "run"},
                                        {"slug", "Correção do Login!!"},
                                        {"doc", e.p.root + "/./PHASES.md"}});
  const std::string path = rec["path"], branch = rec["branch"], id = rec["id"];
  // The folder name is the stamp from which the branch and the id are also built. A folder
  // "1214-093005" goes with the branch "norvane/correcao-do-login-1214-093005" and an id made of
  // the project's short key, "-" and the same stamp.
  const std::string stamp = fs::path(path).filename().string();
  EXPECT_EQ(fs::path(path).parent_path().string(), e.folder());
  EXPECT_EQ(branch, "norvane/correcao-do-login-" + stamp);
  EXPECT_EQ(id, project_key_short(e.p.root) + "-" + stamp);
  EXPECT_EQ(rec["project"], e.p.root);
  EXPECT_EQ(rec["baseBranch"], "main");
  EXPECT_EQ(rec["baseCommit"], e.p.git("git rev-parse HEAD").substr(0, 40));
  EXPECT_EQ(rec["status"], "ativa");
  EXPECT_EQ(rec["command"], nullptr);
  // Pins the number of members in a record. Unlike the availability answer, a record writes a
  // member without a value as null, as "command" shows for a run.
  EXPECT_EQ(rec.size(), 16u);
  EXPECT_TRUE(fs::exists(fs::path(path) / "PHASES.md"));
  EXPECT_EQ(sh(path, "git symbolic-ref --short HEAD"), branch + "\n");
  // The copy is marked in use at creation, before any run starts. Without the mark, a listing made
  // in between would take the "ativa" row for a leftover and make it an orphan.
  EXPECT_EQ(e.registry->snapshot().count(path), 1u);

  // A second copy in the same second gets a suffixed stamp; a session keeps its command.
  auto second = e.p.ok("worktree_create", {{"project", e.p.root}, {"kind", " session "}, {"slug", "chat"}});
  EXPECT_NE(second["path"], rec["path"]);
  EXPECT_EQ(second["kind"], "session");
  EXPECT_EQ(second["command"], "chat");
  EXPECT_EQ(std::string(second["branch"]).rfind("norvane/chat-", 0), 0u);

  // Created and not started: the listing leaves both alone.
  for (const auto& r : e.list()) {
    EXPECT_EQ(r["status"], "ativa");
    EXPECT_EQ(r["orphanCause"], nullptr);
  }
}

TEST(WorktreeLife, RunIntegrateConflictKeepDiscard) {
  Env e;
  // A run that commits in its copy, then integration merges it into main.
  auto a = e.create_run("login");
  // Committing inside the copy moves only its own branch, which is why the listing below counts
  // one commit ahead and no uncommitted files.
  sh(a["path"], "printf 'novo\\n' > login.txt && git add login.txt && git commit -qm login");
  e.run_in(a, "r-1", "ok");
  auto listed = e.listed(a["id"]);
  EXPECT_EQ(listed["status"], "concluida");
  EXPECT_EQ(listed["outcome"], "ok");
  EXPECT_EQ(listed["executionId"], "r-1");
  EXPECT_EQ(listed["endedAt"], 1700000000);
  EXPECT_EQ(listed["commitsAhead"], 1);
  EXPECT_EQ(listed["dirtyFiles"], 0);

  auto merged = e.p.ok("worktree_integrate", {{"id", a["id"]}, {"commitPending", false}});
  EXPECT_EQ(merged["status"], "merged");
  // HEAD of the main tree is read after the merge, so the answer must carry the new position in
  // git's short form.
  EXPECT_EQ(merged["head"].get<std::string>() + "\n", e.p.git("git rev-parse --short HEAD"));
  EXPECT_EQ(merged["conflicts"], Json::array());
  // Nothing was pending in the copy, so integration made no commit there before merging.
  EXPECT_EQ(merged["commit"], nullptr);
  EXPECT_EQ(e.p.read("login.txt"), "novo\n");
  EXPECT_EQ(e.row(a["id"]).status, "integrada");
  EXPECT_EQ(e.p.err("worktree_integrate", {{"id", a["id"]}, {"commitPending", false}}),
            "A worktree `" + a["branch"].get<std::string>() +
                "` já foi integrada; só é possível ver as alterações ou descartá-la.");

  // A copy that changes a.txt while main changed it too: the merge is aborted, main is
  // left clean and the pending change committed before the merge stays on the branch.
  auto b = e.create_run("conflito");
  // The spaces around the id are deliberate: the commit message checked further down must hold it
  // trimmed. The outcome "falha" does not block integration, because the status is "concluida" all
  // the same.
  e.run_in(b, " r-42 ", "falha");
  std::ofstream(fs::path(b["path"].get<std::string>()) / "a.txt") << "da copia\n";
  std::ofstream(fs::path(b["path"].get<std::string>()) / "extra.txt") << "x\n";
  // Both sides now change a.txt from the same base commit, which guarantees the conflict. The
  // copy's version is still uncommitted at this point.
  e.p.write("a.txt", "do main\n");
  e.p.git("git commit -qam main");
  // The count of 2 is one changed tracked file, a.txt, plus one untracked file, extra.txt.
  EXPECT_EQ(e.p.err("worktree_integrate", {{"id", b["id"]}, {"commitPending", false}}),
            "A worktree tem 2 arquivo(s) não commitado(s); confirme o commit das alterações para integrar.");
  // A conflict is a normal answer, not an error. The order matters: the pending files are
  // committed in the copy first, then the merge is tried in the main tree and undone, so the work
  // survives on the copy's branch.
  auto conflict = e.p.ok("worktree_integrate", {{"id", b["id"]}, {"commitPending", true}});
  EXPECT_EQ(conflict["status"], "conflict_aborted");
  EXPECT_EQ(conflict["conflicts"], Json::array({"a.txt"}));
  EXPECT_EQ(conflict["commit"], sh(b["path"], "git rev-parse HEAD").substr(0, 40));
  EXPECT_EQ(sh(b["path"], "git log -1 --format=%s"), "norvane: run r-42\n");
  // An empty status also shows that extra.txt, which merged without conflict, did not stay behind
  // in the main tree.
  EXPECT_EQ(e.p.git("git status --porcelain"), "");
  EXPECT_FALSE(fs::exists(e.p.root + "/.git/MERGE_HEAD"));
  // The status does not move after an aborted merge, so the copy can still be integrated, kept or
  // discarded.
  EXPECT_EQ(e.row(b["id"]).status, "concluida");

  // Kept, then thrown away with its folder and branch.
  auto kept = e.p.ok("worktree_keep", {{"id", b["id"]}});
  EXPECT_EQ(kept["status"], "mantida");
  // The run itself committed nothing; the one commit ahead is the one integration made from the
  // pending files.
  EXPECT_EQ(kept["commitsAhead"], 1);
  EXPECT_EQ(e.p.err("worktree_keep", {{"id", b["id"]}}),
            "Só uma worktree concluída pode ser mantida; `" + b["branch"].get<std::string>() +
                "` está com status `mantida`.");
  // Discarding does not require the work to be merged: the branch is deleted even though its
  // commit exists nowhere on main.
  EXPECT_EQ(e.p.ok("worktree_discard", {{"id", b["id"]}}), nullptr);
  EXPECT_FALSE(fs::exists(b["path"].get<std::string>()));
  EXPECT_EQ(e.p.git("git branch --list " + b["branch"].get<std::string>()), "");
  // The line break in the searched text makes the match exact, so a path that merely begins with
  // this one, such as a suffixed stamp, is not mistaken for it.
  EXPECT_EQ(e.p.git("git worktree list --porcelain").find("worktree " + b["path"].get<std::string>() + "\n"), std::string::npos);
  EXPECT_FALSE(*worktree_get(*e.store, b["id"]).value);
  EXPECT_EQ(e.p.err("worktree_keep", {{"id", b["id"]}}), "Worktree `" + b["id"].get<std::string>() + "` não encontrada.");

  // An integrated copy is discarded the same way; nothing of the app is left.
  e.p.ok("worktree_discard", {{"id", a["id"]}});
  EXPECT_EQ(e.list(), Json::array());
  EXPECT_EQ(e.p.git("git branch --list 'norvane/*'"), "");
}

TEST(WorktreeIntegrate, Refusals) {
  Env e;
  auto w = e.create_run("x");
  const std::string id = w["id"], branch = w["branch"];
  // Each refusal must leave the copy as it was, since the same one goes through the whole sequence
  // of obstacles and is integrated at the end.
  auto integrate = [&](bool commit = false) { return e.p.err("worktree_integrate", {{"id", id}, {"commitPending", commit}}); };
  EXPECT_EQ(integrate(), "Aguarde o fim da execução nesta worktree.");  // created, in use
  e.run_in(w, "r-1", "ok");

  // dev points to the same commit as main, yet integration is refused: the base is compared by
  // branch name, not by commit.
  e.p.git("git checkout -q -b dev");
  EXPECT_EQ(integrate(), "A árvore principal está na branch `dev`, mas a worktree foi criada a partir de `main`; "
                         "faça checkout de `main` para integrar.");
  e.p.git("git checkout -q --detach main");
  EXPECT_EQ(integrate(), "A árvore principal está com HEAD destacado, mas a worktree foi criada a partir de `main`; "
                         "faça checkout de `main` para integrar.");
  e.p.git("git checkout -q main");

  e.p.write("a.txt", "mudado\n");
  EXPECT_EQ(integrate(), "A árvore principal tem alterações não commitadas em arquivos rastreados; faça commit "
                         "delas antes de integrar.");
  e.p.git("git checkout -q -- a.txt");
  // Stays in the main tree for the rest of the test, so the successful integration further down
  // proves that untracked files do not block.
  e.p.write("solto.txt", "untracked files do not block\n");

  // the refusal names the work that holds the main tree and how to end it
  const std::string run_label = "developer.sh (run r-1) em " + e.p.root;
  e.active->runs.lock()->emplace(e.p.root, nv::app::ActiveWorkEntry{run_label, e.p.root, std::nullopt, "run"});
  EXPECT_EQ(integrate(), "Há um run em execução na árvore principal (" + run_label +
                             "); aguarde o fim ou pare-o no Construir antes de integrar.");
  // Emptied so that the next refusal can come only from the session.
  e.active->runs.lock()->clear();
  const std::string chat_label = "/chat em " + e.p.root;
  e.active->sessions.lock()->emplace("s-1", nv::app::ActiveWorkEntry{chat_label, e.p.root, "s-1", "sessão"});
  EXPECT_EQ(integrate(), "Há uma sessão em execução na árvore principal (" + chat_label +
                             "); encerre-a com Parar, na conversa, antes de integrar.");
  e.active->sessions.lock()->clear();

  // With HEAD detached in the copy, a commit of y.txt would land on no branch and the merge would
  // miss it. The refusal has to come before that commit is made.
  sh(w["path"], "git checkout -q --detach && echo y > y.txt");
  EXPECT_EQ(integrate(true), "A worktree não está na branch `" + branch + "`; o commit das alterações foi recusado.");
  sh(w["path"], "rm y.txt && git checkout -q " + branch);

  // This copy never committed anything, so its branch holds nothing main lacks: the answer is
  // "up_to_date" and no commit is reported.
  auto up = e.p.ok("worktree_integrate", {{"id", id}, {"commitPending", false}});
  EXPECT_EQ(up["status"], "up_to_date");
  EXPECT_EQ(up["commit"], nullptr);

  auto orphan = e.create_run("y");
  // Releasing the mark imitates a crash. The listing on the next line is called for its effect,
  // which is to store the status "orfa".
  e.registry->release(orphan["path"]);
  e.list();
  EXPECT_EQ(e.p.err("worktree_integrate", {{"id", orphan["id"]}, {"commitPending", false}}),
            "A worktree `" + orphan["branch"].get<std::string>() + "` está com status `orfa` e não pode ser integrada.");
  EXPECT_EQ(e.p.err("worktree_integrate", {{"id", "nada"}, {"commitPending", false}}), "Worktree `nada` não encontrada.");
}

TEST(WorktreeDiscard, RefusesWhatTheAppDidNotMake) {
  Env e;
  auto w = e.create_run("x");
  EXPECT_EQ(e.p.err("worktree_discard", {{"id", w["id"]}}), "Aguarde o fim da execução nesta worktree.");
  // Clearing the mark does not touch the stored status; only a listing turns the row into an
  // orphan, so the discard is still refused.
  e.registry->release(w["path"]);
  EXPECT_EQ(e.p.err("worktree_discard", {{"id", w["id"]}}), "Aguarde o fim da execução nesta worktree.");  // still ativa

  const std::string F = e.folder();
  // Plants rows straight into the store, already "orfa", so a discard gets past the status check
  // and reaches the checks on path and branch.
  auto stored = [&](const std::string& id, const std::string& path, const std::string& branch) {
    WorktreeRow r;
    r.id = id;
    r.project_path = e.p.root;
    r.path = path;
    r.branch = branch;
    r.kind = "run";
    r.status = "orfa";
    ASSERT_EQ(worktree_insert(*e.store, r), "");
  };
  fs::create_directories(e.p.t.at("elsewhere"));
  // As text this path is a proper child of the project's folder, but the link leads outside it.
  // Removal has to judge the place the path leads to.
  fs::create_symlink(e.p.t.at("elsewhere"), F + "/0101-000003");
  // Copies are direct children of the project's folder, so one level deeper is refused. The
  // "dotdot" path would lead back into that same folder and is refused for holding "..". The
  // "link" row has an empty branch, so only its path can cause the refusal.
  stored("deep", F + "/sub/1214-093005", "norvane/x");
  stored("dotdot", F + "/../" + fs::path(F).filename().string() + "/0101-000001", "norvane/x");
  stored("feature", F + "/0101-000002", "feature/x");
  stored("link", F + "/0101-000003", "");
  const std::pair<std::string, std::string> cases[] = {
      {"deep", "Recusado: `" + F + "/sub/1214-093005` não está sob `" + F +
                   "`; o app só remove worktrees que ele criou."},
      {"dotdot", "Recusado: `" + F + "/../" + fs::path(F).filename().string() + "/0101-000001` não está sob `" + F +
                     "`; o app só remove worktrees que ele criou."},
      {"feature", "Recusado: a branch `feature/x` não é uma branch `norvane/*` criada pelo app."},
      {"link", "Recusado: `" + F + "/0101-000003` não está sob `" + F + "`; o app só remove worktrees que ele criou."},
  };
  for (const auto& [id, error] : cases) EXPECT_EQ(e.p.err("worktree_discard", {{"id", id}}), error) << id;
  EXPECT_TRUE(fs::exists(e.p.t.at("elsewhere")));

  // A copy whose folder was deleted by hand loses its git registration through a prune,
  // but only while every registration a prune would drop belongs to the app.
  auto gone = e.create_run("gone");
  e.run_in(gone, "r-2", "ok");
  // The run has ended but git still holds a registration for the missing folder, and that would
  // keep the branch from being deleted.
  fs::remove_all(gone["path"].get<std::string>());
  EXPECT_EQ(e.p.ok("worktree_discard", {{"id", gone["id"]}}), nullptr);
  EXPECT_EQ(e.p.git("git worktree list --porcelain").find("worktree " + gone["path"].get<std::string>() + "\n"), std::string::npos);
  EXPECT_EQ(e.p.git("git branch --list " + gone["branch"].get<std::string>()), "");

  auto other = e.create_run("other");
  e.run_in(other, "r-3", "ok");
  fs::remove_all(other["path"].get<std::string>());
  const std::string foreign = e.p.t.at("foreign");
  // Creates a second stale registration that the app did not make. `git worktree prune` cannot be
  // limited to one path, so it would drop this one together with the app's own.
  e.p.git("git worktree add -q -b foreign " + foreign + " && rm -rf " + foreign);
  EXPECT_EQ(e.p.err("worktree_discard", {{"id", other["id"]}}),
            "Recusado: `git worktree prune` também removeria `" + foreign +
                "`, que não é uma worktree do app; remova-a manualmente.");
  // The refusal comes before any change: the registration and the branch of the app's copy are
  // both still there.
  EXPECT_NE(e.p.git("git worktree list --porcelain").find("worktree " + other["path"].get<std::string>() + "\n"), std::string::npos);
  EXPECT_NE(e.p.git("git branch --list " + other["branch"].get<std::string>()), "");
}

TEST(WorktreeDiscard, ProjectFolderGoneRemovesFolderAndRowWithoutGit) {
  Env e;
  auto w = e.create_run("x");
  e.run_in(w, "r", "ok");
  // The repository goes with the project folder, so no git command can run for it. The copy
  // survives because it lives in the data folder, not in the project.
  fs::remove_all(e.p.root);
  EXPECT_EQ(e.p.ok("worktree_discard", {{"id", w["id"]}}), nullptr);
  EXPECT_FALSE(fs::exists(w["path"].get<std::string>()));
  EXPECT_FALSE(*worktree_get(*e.store, w["id"]).value);
}

TEST(WorktreeList, RestartReconcilesEachOrphanCause) {
  Env e;
  auto running = e.create_run("running");    // its run still goes on in this process
  auto crashed = e.create_run("crashed");    // "ativa" from before a restart
  auto vanished = e.create_run("vanished");  // folder deleted by hand
  auto kept = e.create_run("kept");          // finished and kept, untouched
  // Both end as "concluida", so neither is "ativa" when the registry is emptied. What happens to
  // them later depends on their folders alone.
  for (auto* w : {&vanished, &kept}) e.run_in(*w, "r", "ok");
  e.p.ok("worktree_keep", {{"id", kept["id"]}});
  fs::remove_all(vanished["path"].get<std::string>());
  // A folder whose name has the form of a stamp, but with no row in the store and no registration
  // in git.
  const std::string hand = e.folder() + "/1214-093005";
  fs::create_directories(hand);
  // The modification time is taken before the listing, because it is the creation time expected
  // for a folder that has no record.
  struct stat st {};
  ::stat(hand.c_str(), &st);

  // A restart empties the registry: only the running copy is seen again.
  e.registry->clear();
  e.registry->insert(running["path"]);

  auto list = e.list();
  struct Case {
    std::string id;
    std::string status;
    Json cause;
  };
  const std::string hand_id = project_key_short(e.p.root) + "-1214-093005";
  // Being absent from the registry matters only for an "ativa" row: "crashed" becomes an orphan,
  // while "kept" stays "mantida" though it is not marked either. "vanished" had finished normally
  // and becomes an orphan because its folder is missing.
  const Case cases[] = {
      {running["id"], "ativa", nullptr},
      {crashed["id"], "orfa", "sem-execucao"},
      {vanished["id"], "orfa", "pasta-ausente"},
      {kept["id"], "mantida", nullptr},
      {hand_id, "orfa", "nao-registrada"},
  };
  ASSERT_EQ(list.size(), 5u) << list.dump(1);
  for (const auto& c : cases) {
    // Each lookup reconciles again, so the statuses and causes must also hold when the listing is
    // repeated.
    auto r = e.listed(c.id);
    EXPECT_EQ(r["status"], c.status) << c.id;
    EXPECT_EQ(r["orphanCause"], c.cause) << c.id;
  }
  auto h = e.listed(hand_id);
  EXPECT_EQ(h["kind"], "run");
  EXPECT_EQ(h["branch"], "");
  EXPECT_EQ(h["baseCommit"], "");
  EXPECT_EQ(h["createdAt"], static_cast<std::int64_t>(st.st_mtime));
  // The copies made in quick succession can share a creation second, so equal times are ordered by
  // id, descending, to keep the order stable.
  for (std::size_t i = 1; i < list.size(); ++i)
    EXPECT_TRUE(list[i - 1]["createdAt"] > list[i]["createdAt"] ||
                (list[i - 1]["createdAt"] == list[i]["createdAt"] && list[i - 1]["id"] > list[i]["id"]));

  // The hand-made folder and the vanished copy are discarded like any orphan.
  e.p.ok("worktree_discard", {{"id", hand_id}});
  e.p.ok("worktree_discard", {{"id", vanished["id"]}});
  EXPECT_FALSE(fs::exists(hand));
  EXPECT_EQ(e.p.git("git worktree list --porcelain").find("worktree " + vanished["path"].get<std::string>() + "\n"), std::string::npos);
}

TEST(WorktreeList, GitFailureStopsWithoutMarkingOrphans) {
  Env e;
  auto kept = e.create_run("kept");
  e.run_in(kept, "r", "ok");
  e.p.ok("worktree_keep", {{"id", kept["id"]}});
  // With a broken ".git" file in place the project still looks like a repository, but git cannot
  // list its worktrees.
  fs::rename(e.p.root + "/.git", e.p.root + "/.git-away");
  write_at(e.p.root + "/.git", "gitdir: /nowhere\n");
  auto error = e.p.err("worktree_list", {{"project", e.p.root}});
  EXPECT_NE(error.find("git worktree list --porcelain"), std::string::npos) << error;
  // If the failed command were read as an empty list, this kept copy would be turned into an
  // orphan. A failure must stop the reconciliation before anything is written.
  EXPECT_EQ(e.row(kept["id"]).status, "mantida");
  EXPECT_EQ(worktree_list_rows(*e.store, e.p.root).value->size(), 1u);

  // Without any ".git" the rows are listed without git; a folder without a row still counts.
  fs::remove(e.p.root + "/.git");
  fs::create_directories(e.folder() + "/0101-000000");
  auto list = e.list();
  ASSERT_EQ(list.size(), 2u);
  // With no list from git, nothing vouches for the copy although its folder and row exist, so it
  // gets the cause for unregistered folders.
  EXPECT_EQ(e.listed(kept["id"])["orphanCause"], "nao-registrada");
}

TEST(WorktreeList, BackgroundScanWhenAWindowShowsTheProject) {
  Env e;
  auto crashed = e.create_run("crashed");
  e.registry->clear();  // a restart
  nv_worktree_orphans_spawn(e.p.d.states(), e.p.root);
  // The scan runs on its own thread; wait for its write, with a generous limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls the stored row instead of calling list(), since a listing would mark the orphan itself
  // and hide a scan that never ran.
  while (e.row(crashed["id"]).status != "orfa" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(e.row(crashed["id"]).status, "orfa");
}

TEST(WorktreeList, EntriesParse) {
  // Covers the forms an entry can take: a branch loses "refs/heads/" but keeps its own slashes, a
  // detached entry has no branch, "prunable" counts whatever reason follows it, and "HEAD" and
  // "locked" lines are skipped. The last entry has no blank line after it and must still be
  // returned.
  auto entries = worktree_entries_parse(
      "worktree /p\nHEAD abc\nbranch refs/heads/main\n\nworktree /d/x\nHEAD def\ndetached\nprunable gitdir file "
      "points to non-existent location\n\nworktree /d/y\nbranch refs/heads/norvane/y\nlocked\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/p");
  EXPECT_EQ(entries[0].branch, "main");
  EXPECT_FALSE(entries[0].prunable);
  EXPECT_EQ(entries[1].branch, std::nullopt);
  EXPECT_TRUE(entries[1].prunable);
  EXPECT_EQ(entries[2].branch, "norvane/y");
}

// At a window's close or the application's end, the copies still in use finish as
// cancelled in the store; one whose run already ended keeps its outcome.
TEST(WorktreeShutdown, CopiesInUseFinishAsCancelled) {
  Env e;
  auto busy = e.create_run("busy");
  auto done = e.create_run("done");
  // This copy has an execution but no finish, as when the application closes in the middle of a
  // run.
  e.registry->insert(busy["path"]);
  ASSERT_EQ(worktree_set_execution(*e.store, busy["id"], "r-9", std::nullopt), "");
  e.run_in(done, "r-8", "ok");

  StoreWorktreeRows rows(e.store);
  std::vector<std::string> logs;
  // The snapshot holds only "busy", since finishing "done" already released it. The later end time
  // tells this pass apart from the 1700000000 that run_in stores.
  worktrees_finish_cancelled(rows, *e.registry, e.registry->snapshot(), 1800000000,
                             [&](const std::string& line) { logs.push_back(line); });

  auto b = e.row(busy["id"]);
  EXPECT_EQ(b.status, "concluida");
  EXPECT_EQ(b.outcome, "cancelada");
  EXPECT_EQ(b.ended_at, 1800000000);
  EXPECT_EQ(e.row(done["id"]).outcome, "ok");
  // Finishing a copy as cancelled also has to release its mark, or it would still count as in use.
  EXPECT_TRUE(e.registry->snapshot().empty());
  EXPECT_TRUE(logs.empty());
}
