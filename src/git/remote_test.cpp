// Fetch, pull, push, sync and publish against a bare repository on disk, and a remote
// whose transport never answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "src/git/frame.h"
#include "src/git/remote.h"
#include "src/git/test_repo.h"

using namespace nv::git;
using nv::git::testing::Project;

namespace {

// Gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  // Linux removes this file with the process, so failing to open or read it means that the process
  // is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter is two places after the command name's closing parenthesis. The name may hold
  // parentheses itself, so the last one is taken: in "123 (sleep) Z 1" it is at 10 and the state
  // at 12.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

template <class F>
bool eventually(F cond) {
  // 2000 tries with 5 ms between them wait at least 10 s before giving up, and a condition that is
  // met early returns at once.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Only GitError becomes text; another exception goes through and fails the test, so it can't pass
// for a refusal.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const GitError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(GitRemote, FetchPullPushSyncAgainstABareRemote) {
  Project p;
  // A second clone pushes one commit, so the project's own view of origin is out of date until it
  // fetches.
  nv::git::testing::sh(p.t.str(), "git clone -q remote.git outro && cd outro && printf 'o\\n' > o.txt && git add o.txt && "
                                  "git commit -qm outro && git push -q 2>/dev/null");
  auto fetched = p.ok("git_fetch", {{"root", " " + p.root}});
  EXPECT_EQ(fetched["branch"], "main");
  EXPECT_EQ(fetched["upstream"], "origin/main");
  EXPECT_NE(fetched["output"].get<std::string>().find("main"), std::string::npos) << fetched.dump();
  // Fetch moves origin/main and leaves main alone, hence one commit behind. The pull that follows
  // brings in the file itself.
  EXPECT_EQ(p.ok("git_branches", {{"root", p.root}})["behind"], 1);
  auto pulled = p.ok("git_pull", {{"root", p.root}});
  EXPECT_EQ(pulled["branch"], "main");
  EXPECT_TRUE(std::filesystem::exists(p.root + "/o.txt"));
  p.git("git commit -q --allow-empty -m local");
  auto pushed = p.ok("git_push", {{"root", p.root}});
  EXPECT_EQ((nv::Json{pushed["branch"], pushed["upstream"]}), (nv::Json{"main", "origin/main"}));
  EXPECT_EQ(p.git("git rev-parse HEAD"), p.git("git rev-parse origin/main"));
  p.git("git commit -q --allow-empty -m sync");
  auto synced = p.ok("git_sync", {{"root", p.root}});
  EXPECT_EQ(synced["branch"], "main");
  EXPECT_TRUE(synced.contains("pull") && synced.contains("push"));
  // Compared with the branch in the bare repository and not with origin/main, so it shows that the
  // commit really arrived.
  EXPECT_EQ(p.git("git rev-parse HEAD"), p.git("git --git-dir=../remote.git rev-parse main"));

  p.git("git checkout -q -b solto");
  EXPECT_EQ(p.err("git_fetch", {{"root", p.root}}), "branch `solto` sem upstream: nada a buscar");
  EXPECT_EQ(p.err("git_push", {{"root", p.root}}), "branch `solto` sem upstream: use Publicar branch");
  // The new branch has no upstream, which pull leaves to git to report. Sync starts with the same
  // pull, so its error must be the same text.
  auto pull = p.err("git_pull", {{"root", p.root}});
  EXPECT_EQ(pull.rfind("`git pull` falhou (exit status: 1): ", 0), 0u) << pull;
  EXPECT_EQ(p.err("git_sync", {{"root", p.root}}), pull) << "a failed pull pushes nothing";
  // Makes main track a local branch. It then has an upstream, so fetch passes its first check and
  // is refused because that upstream belongs to no configured remote.
  p.git("git checkout -q main && git branch -q -u solto");
  EXPECT_EQ(p.err("git_fetch", {{"root", p.root}}), "upstream `solto` não aponta para um remoto configurado");
}

TEST(GitRemote, DetachedAndUnbornRefusals) {
  Project p;
  p.git("git checkout -q --detach");
  // Fetch is the odd one when unborn: it has no commit check, so the missing upstream is what it
  // reports.
  struct Case {
    const char* cmd;
    std::string detached, unborn;
  } cases[] = {
      {"git_fetch", "HEAD desanexado: busque o remoto a partir de um branch", "branch `vazio` sem upstream: nada a buscar"},
      {"git_pull", "HEAD desanexado: baixe do remoto a partir de um branch", "branch `vazio` ainda não tem commit: nada a baixar"},
      {"git_push", "HEAD desanexado: faça push a partir de um branch", "branch `vazio` ainda não tem commit: nada a enviar"},
      {"git_sync", "HEAD desanexado: sincronize a partir de um branch", "branch `vazio` ainda não tem commit: nada a sincronizar"},
      {"git_publish", "HEAD desanexado: publique a partir de um branch", "branch `vazio` ainda não tem commit: nada a publicar"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.err(c.cmd, {{"root", p.root}}), c.detached) << c.cmd;
  // The same repository moves from a detached HEAD to a branch without commits, so each command is
  // tried in both states.
  p.git("git checkout -q --orphan vazio");
  for (const auto& c : cases) EXPECT_EQ(p.err(c.cmd, {{"root", p.root}}), c.unborn) << c.cmd;
  // The folder around the project exists but has no .git, and that refusal comes before those
  // about branches.
  for (const auto& c : cases) EXPECT_EQ(p.err(c.cmd, {{"root", p.t.str()}}), "sem-git") << c.cmd;
}

TEST(GitPublish, ChoosesTheRemoteAndTracksIt) {
  Project p;
  EXPECT_EQ(p.err("git_publish", {{"root", p.root}}), "branch `main` já tem upstream (origin/main)");
  nv::git::testing::sh(p.t.str(), "git init -q --bare backup.git && git init -q --bare alpha.git && git init -q --bare beta.git");
  p.git("git remote add backup ../backup.git && git checkout -q -b um");
  // With two remotes and no remote.pushDefault, origin is chosen. Once the setting names backup
  // below, it wins over origin.
  auto r = p.ok("git_publish", {{"root", p.root}});
  EXPECT_EQ(r["branch"], "um");
  EXPECT_EQ(r["remote"], "origin");
  EXPECT_EQ(r["upstream"], "origin/um");
  EXPECT_EQ(p.git("git rev-parse --abbrev-ref um@{upstream}"), "origin/um\n");
  p.git("git config remote.pushDefault backup && git checkout -q -b dois");
  EXPECT_EQ(p.ok("git_publish", {{"root", p.root}})["upstream"], "backup/dois");

  Project q(false);
  EXPECT_EQ(q.err("git_publish", {{"root", q.root}}), "nenhum remoto configurado");
  // The second project lives in a temporary folder of its own, so the path climbs two levels and
  // goes down into the first one's. The setting names beta, which isn't a remote here, and the
  // single remote is used instead.
  q.git("git remote add alpha ../../" + p.t.path.filename().string() + "/alpha.git && git config remote.pushDefault beta");
  EXPECT_EQ(q.ok("git_publish", {{"root", q.root}})["remote"], "alpha") << "the only remote wins";
  // With two remotes, neither of them origin, and a setting that names neither, no choice is left
  // and publish refuses.
  q.git("git remote add beta2 ../x && git checkout -q -b tres");
  EXPECT_EQ(q.err("git_publish", {{"root", q.root}}), "sem remoto de destino: defina remote.pushDefault ou crie origin");
}

// A remote whose transport never answers: the command gives up at its limit and the
// transport helper (a grandchild of git) dies with git.
TEST(GitRemote, HungRemoteIsKilledWholeAtTheLimit) {
  Project p;
  std::string pidfile = p.t.at("helper.pid");
  std::string helper = p.t.at("hang.sh");
  // exec replaces the shell without changing its process number, so the number written is that of
  // the process that sleeps.
  std::ofstream(helper) << "#!/bin/sh\necho $$ > " << pidfile << "\nexec sleep 600\n";
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  // The script stands in for ssh, so no network is touched. The tracking ref is made by hand
  // because a fetch from this remote would never finish, and setting the upstream needs that ref.
  p.git("git remote add hang ssh://nv-hang.invalid/r.git && git config core.sshCommand " + helper +
        " && git update-ref refs/remotes/hang/main HEAD && git branch -q -u hang/main");
  NetLimits quick{1, 1};
  struct Case {
    std::function<void()> run;
    std::string error;
  } cases[] = {
      {[&] { git_fetch(p.root, quick); }, "`git fetch --end-of-options hang` excedeu o tempo limite (1 s) e foi encerrado"},
      {[&] { git_push(p.root, quick); }, "`git push` excedeu o tempo limite (1 s) e foi encerrado"},
      {[&] { git_sync(p.root, quick); }, "`git pull` excedeu o tempo limite (1 s) e foi encerrado"},
  };
  for (const auto& c : cases) {
    // Removed before each run, so a number left by the case before can't pass as proof that the
    // helper started.
    std::filesystem::remove(pidfile);
    EXPECT_EQ(error_of(c.run), c.error);
    std::string pid;
    std::ifstream(pidfile) >> pid;
    ASSERT_FALSE(pid.empty()) << "the helper ran";
    // A killed process may take a moment to vanish, so its end is waited for and not tested once.
    EXPECT_TRUE(eventually([&] { return process_gone(std::stoi(pid)); })) << "helper " << pid << " outlived git";
  }
}
