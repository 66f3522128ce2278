// A project folder that came as an archive or a copy carries its own .git/config, and
// that configuration can name programs. The application's own reads (status, branches,
// history, diffs, the worktree list) must start none of them; the files' filters stay
// as git runs them, and the commands the user asks for keep git's configuration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/fs.h"
#include "src/bus/active_work.h"
#include "src/git/commands.h"
#include "src/git/frame.h"
#include "src/git/runner.h"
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

// A project on main with a committed file changed in the work tree, another staged,
// one untracked, a run's worktree beside it, the store and the page's commands.
struct Hostile : WorktreeProject {
  std::string marker = p.t.at("ran");
  std::string script = p.t.at("prog.sh");

  Hostile() {
    // The program writes its name and arguments, then prints the file it is given (a
    // textconv's or filter's answer is read by git); it never waits on its input.
    EXPECT_EQ(nv::write_file_atomic(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\n"
                                            "[ -f \"$1\" ] && cat \"$1\"\nexit 0\n", 0755),
              "");
    p.write("PHASES.md", "## Phase 1: a\n");
    p.write("b.txt", "b\n");
    p.git("git add PHASES.md b.txt && git commit -qm mais");
    worktree = p.ok("worktree_create", {{"project", p.root}, {"kind", "run"}, {"slug", "x"}, {"doc", "PHASES.md"}});
    p.write("a.txt", "mudou\n");
    p.write("b.txt", "preparado\n");
    p.git("git add b.txt");
    p.write("novo.txt", "novo\n");
    EXPECT_EQ(nv::write_file_atomic(std::string(worktree["path"]) + "/a.txt", "na copia\n"), "");
  }
  Json worktree;

  bool ran() { return fs::exists(marker); }
  void forget() { fs::remove(marker); }

  // Every read the window makes on its own when it shows the project, and refreshes.
  void read_everything() {
    const std::string head = p.git("git rev-parse HEAD").substr(0, 40);
    p.ok("git_status", {{"root", p.root}});
    p.ok("git_branches", {{"root", p.root}});
    p.ok("git_log", {{"root", p.root}});
    p.ok("git_commit_files", {{"root", p.root}, {"hash", head}});
    p.ok("git_commit_diff", {{"root", p.root}, {"hash", head}, {"path", "b.txt"}, {"old_path", nullptr}});
    p.ok("git_diff", {{"root", p.root}, {"path", "a.txt"}, {"mode", "unstaged"}});
    p.ok("git_diff", {{"root", p.root}, {"path", "b.txt"}, {"mode", "staged"}});
    p.ok("git_diff", {{"root", p.root}, {"path", "novo.txt"}, {"mode", "untracked"}});
    p.ok("worktree_availability", {{"project", p.root}});
    p.ok("worktree_list", {{"project", p.root}});
  }
};

}  // namespace

TEST(ForeignGitConfig, TheApplicationsReadsStartNoProgramItNames) {
  struct Case {
    const char* key;
    std::string setup;    // shell in the project, "$P" the program
    std::string control;  // what makes plain git start it, when a read alone can
  } cases[] = {
      {"core.fsmonitor", "git config core.fsmonitor \"$P\"", "git status"},
      {"core.pager", "git config core.pager \"$P\" && git config pager.status \"$P\" && git config pager.log \"$P\"", ""},
      {"diff.external", "git config diff.external \"$P\"", "git diff"},
      {"diff.<drv>.textconv",
       "printf '* diff=nv\\n' > .gitattributes && git config diff.nv.textconv \"$P\"", "git diff"},
      {"diff.<drv>.command", "printf '* diff=nv\\n' > .gitattributes && git config diff.nv.command \"$P\"", "git diff"},
      {"core.sshCommand",
       "git config core.sshCommand \"$P\" && git remote add far ssh://example.invalid/x.git", ""},
      {"core.hooksPath",
       "mkdir hooks && for h in post-index-change reference-transaction post-checkout pre-commit fsmonitor-watchman "
       "pre-auto-gc post-rewrite; do ln -s \"$P\" hooks/$h; done && git config core.hooksPath \"$PWD/hooks\"",
       ""},
      {"core.editor", "git config core.editor \"$P\" && git config sequence.editor \"$P\"", ""},
      {"gpg.program",
       // A commit that carries a signature, and git told to show signatures.
       "git config gpg.program \"$P\" && git config log.showSignature true && "
       "c=$(git cat-file commit HEAD | sed '/^committer /a gpgsig -----BEGIN PGP SIGNATURE-----\\n "
       "x\\n -----END PGP SIGNATURE-----' | git hash-object -t commit -w --stdin) && git update-ref HEAD $c",
       "git log -1"},
      {"core.askPass", "git config core.askPass \"$P\" && git remote add far https://example.invalid/x.git", ""},
      {"credential.helper",
       "git config credential.helper \"!$P\" && git remote add far https://example.invalid/x.git", ""},
      {"core.alternateRefsCommand",
       "git init -q --bare ../alt.git && echo \"$(cd ../alt.git && pwd)/objects\" >> .git/objects/info/alternates && "
       "git config core.alternateRefsCommand \"$P\"",
       ""},
      {"remote.<r>.uploadpack",
       "git init -q --bare ../up.git && git remote add far ../up.git && git config remote.far.uploadpack \"$P\"",
       "git ls-remote far"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Hostile h;
    sh(h.p.root, "P='" + h.script + "' && " + c.setup);
    if (!c.control.empty()) {
      // The fixture is real: git left to itself starts the program.
      nv::ProcessSpec s;
      s.argv = {"sh", "-c", c.control};
      s.cwd = h.p.root;
      nv::run_process(s);
      EXPECT_TRUE(h.ran()) << "plain `" << c.control << "` did not start it";
      h.forget();
    }
    h.read_everything();
    EXPECT_FALSE(h.ran()) << nv::read_file(h.marker).value_or("");
  }
}

TEST(ForeignGitConfig, FiltersAndTheUsersOwnCommandsKeepGitsConfiguration) {
  // A clean filter is how a large-file store reads its files: the diff of a changed
  // file still goes through it.
  Hostile filtered;
  sh(filtered.p.root, "printf 'a.txt filter=nv\\n' > .gitattributes && git config filter.nv.clean '" +
                          filtered.script + " %f'");
  filtered.p.ok("git_diff", {{"root", filtered.p.root}, {"path", "a.txt"}, {"mode", "unstaged"}});
  EXPECT_TRUE(filtered.ran());

  // The user's commit runs as git runs it when typed: its fsmonitor and hooks too.
  Hostile user;
  sh(user.p.root, "mkdir hooks && ln -s '" + user.script + "' hooks/pre-commit && git config core.hooksPath \"$PWD/hooks\" && "
                  "git config core.fsmonitor '" + user.script + "'");
  EXPECT_TRUE(user.p.ok("git_commit", {{"root", user.p.root}, {"message", "do usuário"}}).is_string());
  auto ran = nv::read_file(user.marker).value_or("");
  EXPECT_NE(ran.find("pre-commit"), std::string::npos) << ran;
  EXPECT_NE(ran.find("prog.sh 2"), std::string::npos) << ran;  // the fsmonitor hook's version argument
}

TEST(ForeignGitConfig, OnlyTheUsersCommandsKeepTheConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> line;
  } cases[] = {
      {{"status", "-z"}, {"-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "status", "-z"}},
      {{"-c", "log.showRoot=true", "show", "--format=", "x"},
       {"-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "-c", "log.showRoot=true", "show",
        "--no-ext-diff", "--no-textconv", "--format=", "x"}},
      {{"diff", "--cached"},
       {"-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "diff", "--no-ext-diff", "--no-textconv",
        "--cached"}},
      {{"stash", "show", "-p"},
       {"-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "stash", "show", "--no-ext-diff",
        "--no-textconv", "-p"}},
      {{"stash", "list"}, {"-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "stash", "list"}},
      {{"commit", "-m", "x"}, {"commit", "-m", "x"}},
      {{"stash", "push", "-m", "x"}, {"stash", "push", "-m", "x"}},
      {{"switch", "--end-of-options", "b"}, {"switch", "--end-of-options", "b"}},
      {{"-c", "alias.x=!true", "push"}, {"-c", "alias.x=!true", "push"}},
  };
  for (const auto& c : cases) EXPECT_EQ(git_command_line(c.args), c.line) << git_command_text(c.args);
}
