// A copied project whose git works in another folder: a `core.worktree` naming it, or a
// `.git` file or link leading to another repository. Every git command refuses before
// it starts, naming both folders, and nothing there is staged, committed, restored or
// discarded. A linked worktree and a submodule are their own folders' repositories.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "src/bus/active_work.h"
#include "src/git/commands.h"
#include "src/git/repo_state.h"
#include "src/git/test_worktrees.h"
#include "src/git/worktree_ops.h"
#include "src/store/store.h"

using namespace nv::git;
using nv::Json;
using nv::git::testing::Project;
using nv::git::testing::WorktreeProject;
using nv::git::testing::sh;
namespace fs = std::filesystem;

namespace {

// The project "work" and, beside it, "casa": a folder with private files that is also
// a repository of its own ("casa/.git", branch main, one commit).
struct Elsewhere : WorktreeProject {
  std::string home = p.t.at("casa");

  Elsewhere() {
    sh(p.t.str(), "git init -q -b main casa && cd casa && mkdir .ssh && printf 'segredo\\n' > .ssh/id_ed25519 && "
                  "printf 'alias x=y\\n' > .bashrc && git add .bashrc && git commit -qm casa && "
                  "printf 'mudou\\n' > .bashrc");
    p.write("a.txt", "alterado\n");
  }
  // What "casa" holds, its index and its branch: none of it may change.
  std::string home_picture() {
    return sh(home, "find . -path ./.git -prune -o -type f -print | sort | xargs cat; git ls-files -s; "
                    "git status --porcelain; git log --format=%H%n%s");
  }
};

}  // namespace

TEST(ForeignWorkTree, GitThatWorksInAnotherFolderIsRefusedEverywhere) {
  struct Case {
    const char* name;
    std::string setup;  // shell in the project
    std::string refusal;
  } cases[] = {
      {"core.worktree", "git config core.worktree \"$(cd ../casa && pwd)\"", "recusado: o git de `{W}` trabalha em outra pasta, `{C}`"},
      {".git file", "rm -rf .git && printf 'gitdir: ../casa/.git\\n' > .git",
       "recusado: o .git de `{W}` leva ao repositório de outra pasta, `{C}`"},
      {".git link", "rm -rf .git && ln -s ../casa/.git .git",
       "recusado: o .git de `{W}` leva ao repositório de outra pasta, `{C}`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Elsewhere e;
    sh(e.p.root, c.setup);
    const std::string before = e.home_picture();
    std::string want = c.refusal;
    want.replace(want.find("{W}"), 3, e.p.root);
    want.replace(want.find("{C}"), 3, e.home);
    want += "; o Norvane só usa o git na pasta do projeto";
    EXPECT_EQ(git_work_tree_check(e.p.root), want);
    const Json root = e.p.root;
    std::pair<const char*, Json> calls[] = {
        {"git_status", {{"root", root}}},
        {"git_branches", {{"root", root}}},
        {"git_log", {{"root", root}}},
        {"git_diff", {{"root", root}, {"path", ".bashrc"}, {"mode", "unstaged"}}},
        {"git_add", {{"root", root}, {"paths", {".bashrc", ".ssh/id_ed25519"}}}},
        {"git_unstage", {{"root", root}, {"paths", {".bashrc"}}}},
        {"git_commit", {{"root", root}, {"message", "salvar"}}},
        {"git_restore_worktree", {{"root", root}, {"paths", {".bashrc"}}}},
        {"git_remove_untracked", {{"root", root}, {"paths", {".ssh/id_ed25519"}}}},
        {"git_stash", {{"root", root}}},
        {"git_checkout", {{"root", root}, {"branch", "outra"}}},
        {"worktree_list", {{"project", root}}},
    };
    for (const auto& [name, args] : calls) EXPECT_EQ(e.p.err(name, args), want) << name;
    EXPECT_EQ(e.p.ok("worktree_availability", {{"project", root}}),
              (Json{{"available", false}, {"code", "repo-invalido"}, {"reason", "Worktree indisponível: " + want + "."}}));
    EXPECT_EQ(e.home_picture(), before);
  }
}

TEST(ForeignWorkTree, ALinkedWorktreeAndASubmoduleAreTheirOwn) {
  Elsewhere e;
  // A linked worktree beside the project, and a submodule inside it.
  sh(e.p.t.str(), "git init -q --bare -b main sub.git && git clone -q sub.git sub-src 2>/dev/null && cd sub-src && "
                  "printf 's\\n' > s.txt && git add s.txt && git commit -qm s && git push -q origin main 2>/dev/null");
  e.p.git("git commit -qam base2 && git worktree add -q -b lado ../lado && "
          "git -c protocol.file.allow=always submodule --quiet add '" + e.p.t.at("sub.git") + "' sub && git commit -qm sub");
  const std::string linked = e.p.t.at("lado"), sub = e.p.root + "/sub";
  ASSERT_TRUE(fs::is_regular_file(linked + "/.git"));
  ASSERT_TRUE(fs::is_regular_file(sub + "/.git"));
  for (const auto& folder : {e.p.root, linked, sub}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(git_work_tree_check(folder), "");
    ASSERT_EQ(nv::write_file_atomic(folder + "/novo.txt", "novo\n"), "");
    EXPECT_EQ(e.p.ok("git_add", {{"root", folder}, {"paths", {"novo.txt"}}}), nullptr);
    EXPECT_TRUE(e.p.ok("git_commit", {{"root", folder}, {"message", "novo"}}).is_string());
    EXPECT_EQ(sh(folder, "git log -1 --format=%s; git status --porcelain"), "novo\n");
  }

  // A linked worktree's git folder that links back to another folder is not this one's.
  sh(e.p.t.str(), "cp -r lado copia");
  EXPECT_EQ(git_work_tree_check(e.p.t.at("copia")),
            "recusado: o .git de `" + e.p.t.at("copia") + "` leva ao repositório de outra pasta, `" + linked +
                "`; o Norvane só usa o git na pasta do projeto");
}

// Folder names are bytes: one that ends in a line feed or is not UTF-8 is still its own
// repository, and still refused when its git works elsewhere.
TEST(ForeignWorkTree, OddFolderNamesAreReadWhole) {
  nv::testing::TempDir t;
  for (const std::string name : {"proj\n", "proj \n\n", "proj\xff"}) {
    const std::string dir = t.at(name), home = t.at("casa");
    fs::create_directories(dir);
    fs::create_directories(home);
    sh(dir, "git init -q .");
    EXPECT_EQ(git_work_tree_check(dir), "") << name;
    sh(dir, "git config core.worktree '" + home + "'");
    EXPECT_EQ(git_work_tree_check(dir), "recusado: o git de `" + nv::utf8_sanitize(dir) + "` trabalha em outra pasta, `" +
                                            home + "`; o Norvane só usa o git na pasta do projeto")
        << name;
  }
}

// The check answers the usual project without asking git. Each of these folders looks
// like one at a glance, and the answer must still be git's: a ".git" folder that git does
// not take as a repository sends git to the folders above, and a config may move the work
// tree (or, through an included file, might).
TEST(ForeignWorkTree, AnsweredWithoutGitOnlyWhereGitWouldAgree) {
  nv::testing::TempDir t;
  const std::string outer = t.at("fora"), home = t.at("casa");
  fs::create_directories(home);
  sh(t.str(), "git init -q -b main fora && cd fora && git commit -q --allow-empty -m base");
  const std::string refused_outer = "recusado: o git de `" + outer + "/p` trabalha em outra pasta, `" + outer +
                                    "`; o Norvane só usa o git na pasta do projeto";
  const std::string refused_home = "recusado: o git de `" + outer + "/p` trabalha em outra pasta, `" + home +
                                   "`; o Norvane só usa o git na pasta do projeto";
  struct Case {
    const char* name;
    std::string setup;  // shell in fora/p, a folder inside the outer repository
    std::string want;
  } cases[] = {
      {"its own repository", "git init -q .", ""},
      {"detached HEAD", "git init -q . && git commit -q --allow-empty -m x && git checkout -q --detach", ""},
      {"empty .git folder", "mkdir .git", refused_outer},
      {".git without objects", "git init -q . && rm -rf .git/objects", refused_outer},
      {".git without refs", "git init -q . && rm -rf .git/refs", refused_outer},
      {".git with a HEAD git does not read", "git init -q . && printf 'lixo\\n' > .git/HEAD", refused_outer},
      {"core.worktree", "git init -q . && git config core.worktree '" + home + "'", refused_home},
      {"core.worktree in capitals", "git init -q . && printf '[CORE]\\n\\tWorkTree = " + home + "\\n' >> .git/config", refused_home},
      {"an included file", "git init -q . && printf '[core]\\n\\tworktree = " + home + "\\n' > ../inc.cfg && "
                           "git config include.path '" + outer + "/inc.cfg'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = outer + "/p";
    fs::remove_all(p);
    fs::create_directories(p);
    sh(p, c.setup);
    EXPECT_EQ(git_work_tree_check(p), c.want);
  }
}
