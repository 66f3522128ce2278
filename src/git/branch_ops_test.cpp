// Switching, creating, merging, rebasing, previewing and deleting branches.
#include <gtest/gtest.h>

#include "src/git/branch_ops.h"
#include "src/git/test_repo.h"

using namespace nv::git;
using nv::git::testing::Project;
using nv::git::testing::sh;

// One table goes through checkout, merge, preview and delete, so the four commands must answer a
// bad name with the same text. `ghost` is well formed and fails for not existing; `main` fails for
// being the current branch.
TEST(GitBranchNames, OptionLikeAndMalformedNamesAreRefusedBeforeGit) {
  Project p;
  struct Case {
    std::string name, error;
  } cases[] = {
      {"  ", "nome de branch vazio"},
      {"--orphan=x", "branch `--orphan=x` inválido: nome não pode começar por `-`"},
      {"a b", "branch `a b` inválido: nome não pode conter espaço"},
      {"a\nb", "branch `a\nb` inválido: nome não pode conter espaço"},
      {"a..b", "branch `a..b` inválido: nome não pode conter `..`"},
      {"a:b", "branch `a:b` inválido: nome não pode conter `:`"},
      {"ghost", "branch `ghost` não existe"},
      {"main", "branch `main` já é o atual"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.err("git_checkout", {{"root", p.root}, {"branch", c.name}}), c.error) << c.name;
    EXPECT_EQ(p.err("git_merge", {{"root", p.root}, {"branch", c.name}}), c.error) << c.name;
    // `main` is left out here because delete refuses it with texts of its own, checked in
    // PreviewAndEveryStep.
    if (c.name != "main") {
      EXPECT_EQ(p.err("git_branch_preview", {{"root", p.root}, {"branch", c.name}}), c.error) << c.name;
      EXPECT_EQ(p.err("git_delete_branch", {{"root", p.root}, {"branch", c.name}, {"force", true}, {"step", "local"}}),
                c.error) << c.name;
    }
  }
  EXPECT_EQ(p.git("git branch --format='%(refname:short)'"), "main\n") << "nothing was created";
  // The step is checked while the arguments are read, so this text wins over the refusal that
  // deleting `main` would otherwise get.
  EXPECT_EQ(p.err("git_delete_branch", {{"root", p.root}, {"branch", "main"}, {"force", true}, {"step", "tudo"}}),
            "invalid args `step` for command `git_delete_branch`: unknown variant `tudo`, expected one of `remote`, `local`, `all`");
}

TEST(GitCreateAndCheckout, CreatesSwitchesAndTracksRemoteBranches) {
  Project p;
  struct Case {
    std::string name;
    nv::Json want;
  } cases[] = {
      {" novo ", {{"status", "created"}, {"branch", "novo"}}},
      {"novo", {{"status", "invalid"}, {"reason", "exists"}, {"branch", "novo"}}},
      {"a..b", {{"status", "invalid"}, {"reason", "format"}, {"branch", "a..b"}}},
      {"com espaço", {{"status", "invalid"}, {"reason", "format"}, {"branch", "com espaço"}}},
      {"-d", {{"status", "invalid"}, {"reason", "format"}, {"branch", "-d"}}},
      {"", {{"status", "invalid"}, {"reason", "format"}, {"branch", ""}}},
  };
  // Rows run in order: ` novo ` is trimmed and created, so `novo` then answers `exists`. An
  // unusable name is a normal answer with status `invalid`, whereas the checkout commands raise an
  // error for it.
  for (const auto& c : cases) EXPECT_EQ(p.ok("git_create_branch", {{"root", p.root}, {"name", c.name}}), c.want) << c.name;
  EXPECT_EQ(p.git("git branch --show-current"), "novo\n");
  EXPECT_EQ(p.ok("git_checkout", {{"root", p.root}, {"branch", " main"}}), nullptr);
  EXPECT_EQ(p.git("git branch --show-current"), "main\n");
  p.git("git checkout -q --detach && git checkout -q main");

  // Sets up names that a plain prefix match would confuse. `team` stores its branches under
  // `refs/remotes/equipe`, so it does not claim `refs/remotes/team/eu/feature`; `origin-mirror`
  // begins with `origin`, but no slash follows, so `origin` must not match it.
  p.git("git remote add team ../remote.git && git config remote.team.fetch '+refs/heads/*:refs/remotes/equipe/*' && "
        "git remote add team/eu ../remote.git && git remote add origin-mirror ../remote.git && "
        "git push -q origin main:feature main:feat2 2>/dev/null && git fetch -q --all 2>/dev/null");
  // `team/eu/feature` could be read as `eu/feature` on `team` or `feature` on `team/eu`. The local
  // name `feature` shows that the longer remote was taken.
  EXPECT_EQ(p.ok("git_checkout_remote", {{"root", p.root}, {"remoteBranch", " team/eu/feature "}}), (nv::Json{{"branch", "feature"}}));
  EXPECT_EQ(p.git("git rev-parse --abbrev-ref feature@{upstream}"), "team/eu/feature\n");
  EXPECT_EQ(p.ok("git_checkout_remote", {{"root", p.root}, {"remoteBranch", "origin-mirror/feat2"}}), (nv::Json{{"branch", "feat2"}}));
  EXPECT_EQ(p.git("git rev-parse --abbrev-ref feat2@{upstream}"), "origin-mirror/feat2\n");
  struct Refusal {
    std::string text, error;
  } refusals[] = {
      {"--track", "branch remoto `--track` inválido: nome não pode ser vazio nem começar por `-`"},
      {" ", "branch remoto `` inválido: nome não pode ser vazio nem começar por `-`"},
      {"origin/", "branch remoto `origin/` não pertence a nenhum remoto configurado"},
      {"outro/x", "branch remoto `outro/x` não pertence a nenhum remoto configurado"},
      {"origin/nada", "branch remoto `origin/nada` não existe"},
      {"origin/feature", "branch local `feature` já existe: troque para ele"},
      {"origin/-x", "branch `-x` inválido: nome não pode começar por `-`"},
      {"origin/a..b", "branch `a..b` inválido: nome não pode conter `..`"},
  };
  // The rows fail at different points: the text itself, the remote that owns it, the branch on
  // that remote, or the local name left once the remote is cut off. `origin/` has no branch part
  // and counts as belonging to no remote. `origin/feature` collides with the local `feature` made
  // above.
  for (const auto& r : refusals) EXPECT_EQ(p.err("git_checkout_remote", {{"root", p.root}, {"remoteBranch", r.text}}), r.error) << r.text;
  p.write("a.txt", "sujo\n");
  p.git("git checkout -q main && git checkout -q -b lado && printf 'l\\n' > a.txt && git commit -qam lado && git checkout -q main");
  // `a.txt` now differs from both `main` and `lado`, whose committed versions differ too, so git
  // cannot carry the edit across and refuses the switch.
  p.write("a.txt", "sujo\n");
  auto e = p.err("git_checkout", {{"root", p.root}, {"branch", "lado"}});
  // `rfind` with position 0 matches at the start alone, which pins the command and exit status but
  // leaves the rest of git's message free.
  EXPECT_EQ(e.rfind("`git switch --end-of-options lado` falhou (exit status: 1): error: Your local changes", 0), 0u) << e;
}

// Remotes `team` and `team/eu` both with git's usual fetch lines: `team`'s line also maps
// "refs/remotes/team/eu/feature", so git alone cannot tell which remote the branch
// tracks. The longest remote name is the one meant, and a checkout that fails leaves no
// half-made local branch behind.
TEST(GitCreateAndCheckout, ANestedRemoteNameTracksTheLongestRemote) {
  Project p;
  sh(p.t.str(), "git init -q --bare -b main team.git && git init -q --bare -b main eu.git");
  // `feature` and `outra` end up on `team/eu` with `a.txt` holding `f`, and the local `feature` is
  // removed so that the checkout has to make it again. `-D` is needed because its commit is not in
  // `main`.
  p.git("git remote add team ../team.git && git remote add team/eu ../eu.git && git push -q team main && "
        "git checkout -q -b feature && printf 'f\\n' > a.txt && git commit -qam feature && "
        "git push -q team/eu feature && git push -q team/eu feature:outra && git checkout -q main && git branch -qD feature && "
        "git fetch -q team 2>/dev/null && git fetch -q team/eu 2>/dev/null");

  EXPECT_EQ(p.ok("git_checkout_remote", {{"root", p.root}, {"remoteBranch", "team/eu/feature"}}), (nv::Json{{"branch", "feature"}}));
  EXPECT_EQ(p.git("git branch --show-current"), "feature\n");
  EXPECT_EQ(p.git("git rev-parse --abbrev-ref feature@{upstream}"), "team/eu/feature\n");
  // The settings are read one by one because `team` with `refs/heads/eu/feature` would resolve to
  // the same tracking ref, yet pull from the wrong repository.
  EXPECT_EQ(p.git("git config branch.feature.remote; git config branch.feature.merge"), "team/eu\nrefs/heads/feature\n");
  EXPECT_EQ(p.read("a.txt"), "f\n");

  // The switch refuses (a local change the other branch would overwrite): nothing is left.
  p.git("git checkout -q main");
  p.write("a.txt", "sujo\n");
  auto e = p.err("git_checkout_remote", {{"root", p.root}, {"remoteBranch", "team/eu/outra"}});
  EXPECT_NE(e.find("falhou (exit status: 1)"), std::string::npos) << e;
  EXPECT_EQ(p.git("git branch --list outra"), "");
  // `git config --get-regexp` exits 1 when no key matches, which is the wanted result here; `||
  // true` turns that into success. A leftover section would give a later branch of the same name a
  // stale upstream.
  EXPECT_EQ(p.git("git config --get-regexp '^branch[.]outra[.]' || true"), "");
  EXPECT_EQ(p.git("git branch --show-current"), "main\n");
  EXPECT_EQ(p.read("a.txt"), "sujo\n");
}

TEST(GitMerge, MergedUpToDateConflictAndInProgress) {
  Project p;
  p.git("git checkout -q -b ff && printf 'f\\n' > f.txt && git add f.txt && git commit -qm ff && git checkout -q main");
  auto merged = p.ok("git_merge", {{"root", p.root}, {"branch", " ff "}});
  // The expected head is read after the merge, so it is the new tip. Cutting at 7 drops the
  // newline and relies on git's usual seven-character short hash in a small repository.
  EXPECT_EQ(merged, (nv::Json{{"status", "merged"}, {"conflicts", nv::Json::array()}, {"head", p.git("git rev-parse --short HEAD").substr(0, 7)}}));
  EXPECT_EQ(p.ok("git_merge", {{"root", p.root}, {"branch", "ff"}})["status"], "up_to_date");
  // `c1` and `main` both rewrite `a.txt`, which forces the conflict. `c2` sits on `main`'s tip
  // with nothing to bring in, so a failure to merge it below comes from the open merge and not
  // from its content.
  p.git("git checkout -q -b c1 && printf 'c1\\n' > a.txt && git commit -qam c1 && git checkout -q main && "
        "printf 'main\\n' > a.txt && git commit -qam m && git checkout -q -b c2 && git checkout -q main");
  std::string before = p.git("git rev-parse --short HEAD").substr(0, 7);
  auto conflict = p.ok("git_merge", {{"root", p.root}, {"branch", "c1"}});
  EXPECT_EQ(conflict, (nv::Json{{"status", "conflict"}, {"conflicts", {"a.txt"}}, {"head", before}}));
  EXPECT_TRUE(p.ok("git_branches", {{"root", p.root}})["mergeInProgress"]);
  EXPECT_EQ(p.err("git_rebase", {{"root", p.root}}), "já há um merge ou rebase em curso: conclua-o no terminal");
  // Rebase refuses an open merge with its own text, while here the failure is git's, passed on
  // with the command and exit status 128.
  auto again = p.err("git_merge", {{"root", p.root}, {"branch", "c2"}});
  EXPECT_EQ(again.rfind("`git merge --end-of-options c2` falhou (exit status: 128): ", 0), 0u) << again;

  Project unborn(false);
  // `--orphan` points HEAD at a branch without commits while `main` keeps its own, so the refusal
  // depends on HEAD and not on the repository being empty.
  unborn.git("git checkout -q --orphan vazio && git rm -q --cached a.txt");
  EXPECT_EQ(unborn.err("git_merge", {{"root", unborn.root}, {"branch", "main"}}),
            "o repositório ainda não tem commit: nada em que mesclar");
}

TEST(GitRebase, RebasesOntoTheRemoteDefaultAndRefuses) {
  Project p;
  EXPECT_EQ(p.err("git_rebase", {{"root", p.root}}), "branch `main` é a própria base `origin/main`: nada a reaplicar");
  // `tema` and `main` each gain a commit in a different file, and `main` is pushed so that
  // `origin/main` moves ahead. The rebase then has work to do and no conflict.
  p.git("git checkout -q -b tema && printf 't\\n' > t.txt && git add t.txt && git commit -qm tema && git checkout -q main && "
        "printf 'm\\n' > m.txt && git add m.txt && git commit -qm m && git push -q 2>/dev/null && git checkout -q tema");
  auto r = p.ok("git_rebase", {{"root", p.root}});
  EXPECT_EQ(r, (nv::Json{{"status", "rebased"}, {"base", "origin/main"}, {"conflicts", nv::Json::array()}}));
  EXPECT_EQ(p.ok("git_rebase", {{"root", p.root}})["status"], "up_to_date");

  // `tema` was pushed with one commit that `origin/main` lacks, hence the count of 1; `x` is
  // unpublished and not counted. `tema` already sits on top of `origin/main`, so this refusal
  // comes ahead of `up_to_date`.
  p.git("git push -q -u origin tema 2>/dev/null && printf 'x\\n' > x.txt && git add x.txt && git commit -qm x");
  EXPECT_EQ(p.err("git_rebase", {{"root", p.root}}),
            "branch `tema` tem 1 commit(s) já publicados no upstream: o rebase exigiria push forçado");

  // Starting from `origin/main` makes git set it as the upstream. Unsetting that leaves origin's
  // default as the one source for the base, and the pushed change to the same `a.txt` forces a
  // conflict.
  p.git("git checkout -q -b briga origin/main && git branch --unset-upstream && printf 'b\\n' > a.txt && git commit -qam b && "
        "git checkout -q main && printf 'c\\n' > a.txt && git commit -qam c && git push -q 2>/dev/null && git checkout -q briga");
  auto c = p.ok("git_rebase", {{"root", p.root}});
  EXPECT_EQ(c, (nv::Json{{"status", "conflict"}, {"base", "origin/main"}, {"conflicts", {"a.txt"}}}));
  EXPECT_TRUE(p.ok("git_branches", {{"root", p.root}})["rebaseInProgress"]);
  EXPECT_EQ(p.err("git_rebase", {{"root", p.root}}), "já há um merge ou rebase em curso: conclua-o no terminal");
  // HEAD is detached during a rebase too, and the line above shows the in-progress refusal
  // winning, so the rebase is aborted before the detached case is tried.
  p.git("git rebase --abort && git checkout -q --detach");
  EXPECT_EQ(p.err("git_rebase", {{"root", p.root}}), "HEAD desanexado: faça o rebase a partir de um branch");

  Project solo(false);
  EXPECT_EQ(solo.err("git_rebase", {{"root", solo.root}}), "branch `main` sem base de rebase (sem origin/HEAD e sem upstream)");
}

TEST(GitBranchDeletion, PreviewAndEveryStep) {
  Project p;
  p.git("git checkout -q -b feature && printf '1\\n' > f1 && git add f1 && git commit -qm f1 && "
        "printf '2\\n' > f2 && git add f2 && git commit -qm f2 && git checkout -q main");
  EXPECT_EQ(p.ok("git_branch_preview", {{"root", p.root}, {"branch", " feature "}}),
            (nv::Json{{"branch", "feature"}, {"mergeCount", 2}, {"unintegrated", 2}, {"remote", nullptr}}));
  p.git("git push -q -u origin feature 2>/dev/null");
  EXPECT_EQ(p.ok("git_branch_preview", {{"root", p.root}, {"branch", "feature"}}),
            (nv::Json{{"branch", "feature"}, {"mergeCount", 2}, {"unintegrated", 2}, {"remote", "origin/feature"}}))
      << "its own remote copy does not count as integration";
  // Refused before either side is touched: the remote step further down still finds the remote
  // copy to delete.
  EXPECT_EQ(p.err("git_delete_branch", {{"root", p.root}, {"branch", "feature"}, {"force", false}, {"step", "all"}}),
            "branch `feature` tem 2 commit(s) não integrados: confirme a exclusão forçada");
  EXPECT_EQ(p.err("git_delete_branch", {{"root", p.root}, {"branch", "main"}, {"force", true}, {"step", "local"}}),
            "branch `main` é o branch padrão do projeto: não pode ser excluído");
  p.git("git checkout -q feature");
  EXPECT_EQ(p.err("git_delete_branch", {{"root", p.root}, {"branch", "feature"}, {"force", true}, {"step", "local"}}),
            "branch `feature` é o atual: troque de branch antes de excluí-lo localmente");
  // Being the current branch blocks the local deletion alone; the remote copy can go while
  // `feature` is checked out.
  EXPECT_EQ(p.ok("git_delete_branch", {{"root", p.root}, {"branch", "feature"}, {"force", true}, {"step", "remote"}}),
            (nv::Json{{"remoteDeleted", true}, {"localDeleted", false}}));
  EXPECT_EQ(p.git("git ls-remote --heads ../remote.git feature"), "");
  p.git("git checkout -q main");
  // For step `local` without force the verdict is left to `git branch -d`, so the text is git's
  // and not the commit count given for step `all`.
  auto e = p.err("git_delete_branch", {{"root", p.root}, {"branch", "feature"}, {"force", false}, {"step", "local"}});
  EXPECT_EQ(e.rfind("`git branch -d feature` falhou (exit status: 1): error: ", 0), 0u) << e;
  EXPECT_EQ(p.ok("git_delete_branch", {{"root", p.root}, {"branch", "feature"}, {"force", true}, {"step", "local"}}),
            (nv::Json{{"remoteDeleted", false}, {"localDeleted", true}}));
  // With `feature` gone, `main` is the last local branch, and that refusal now comes before the
  // default-branch one, even for step `remote`.
  EXPECT_EQ(p.err("git_delete_branch", {{"root", p.root}, {"branch", "main"}, {"force", true}, {"step", "remote"}}),
            "branch `main` é o único branch local: crie outro antes de excluí-lo");

  p.git("git checkout -q -b junto && printf 'j\\n' > j && git add j && git commit -qm j && git push -q -u origin junto 2>/dev/null && "
        "git checkout -q main && git merge -q junto");
  EXPECT_EQ(p.ok("git_branch_preview", {{"root", p.root}, {"branch", "junto"}})["unintegrated"], 0);
  EXPECT_EQ(p.ok("git_delete_branch", {{"root", p.root}, {"branch", "junto"}, {"force", false}, {"step", "all"}}),
            (nv::Json{{"remoteDeleted", true}, {"localDeleted", true}}));

  // `set-head` makes `dev` origin's default in this clone, which moves the protection from `main`
  // to `dev`. `main` can then be deleted once it is no longer current.
  p.git("git checkout -q -b dev && git push -q origin dev 2>/dev/null && git remote set-head origin dev && git checkout -q main");
  EXPECT_EQ(p.err("git_delete_branch", {{"root", p.root}, {"branch", "dev"}, {"force", true}, {"step", "all"}}),
            "branch `dev` é o branch padrão do projeto: não pode ser excluído");
  p.git("git checkout -q dev");
  EXPECT_EQ(p.ok("git_delete_branch", {{"root", p.root}, {"branch", "main"}, {"force", true}, {"step", "local"}}),
            (nv::Json{{"remoteDeleted", false}, {"localDeleted", true}}));
}

TEST(GitDefaultBranch, FromTheRemoteDefaultOrMainOrMaster) {
  struct Case {
    std::vector<std::string> branches;
    std::optional<std::string> remote_default, want;
  } cases[] = {
      {{"feature", "main"}, std::nullopt, "main"},
      {{"master", "x"}, std::nullopt, "master"},
      {{"x"}, std::nullopt, std::nullopt},
      {{"develop", "main"}, "origin/develop", "develop"},
      {{"main"}, "origin/develop", std::nullopt},
  };
  // The result is a local name, so `origin/develop` becomes `develop`. When origin's default is
  // not local the result is empty: in the last row `main` does not step in for it.
  for (const auto& c : cases) {
    BranchesInfo info;
    info.branches = c.branches;
    info.remote_default = c.remote_default;
    EXPECT_EQ(git_default_branch(info), c.want);
  }
}
