/*
 * Exercises the git layer from folder keys and running git to repository checks and the worktree
 * model. Tests that need a repository build one in a temporary folder through sh, so a real git
 * and shell must be installed; the worktree model tests use literal rows, an in-memory registry
 * and a fake table instead. Many expectations compare complete messages, so a change of wording
 * breaks them. One test changes the current folder and another the environment of the whole
 * process, so running tests in parallel threads would let them disturb each other.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/hash.h"
#include "base/process.h"
#include "src/git/project_key.h"
#include "src/git/repo_state.h"
#include "src/git/runner.h"
#include "src/git/worktree_registry.h"
#include "src/git/worktree_store.h"
#include "tests/support/env_var.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace nv::git;

namespace {

using nv::testing::TempDir;

// Runs a setup script with a fixed author and committer, so commits work on a machine without a
// configured git identity. ASSERT_EQ returns only from this helper: after a failed script the test
// is marked failed, but its remaining lines still run.
void sh(const std::string& cwd, const std::string& script) {
  nv::ProcessSpec s;
  s.argv = {"sh", "-c", script};
  s.cwd = cwd;
  s.env_set = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@t"}, {"GIT_COMMITTER_NAME", "t"},
               {"GIT_COMMITTER_EMAIL", "t@t"}};
  auto r = nv::run_process(s);
  ASSERT_EQ(r.exit_code, 0) << script << "\n" << r.out << r.err;
}

using nv::testing::EnvVar;

}  // namespace

TEST(ProjectKey, SpellingsOfOneFolderShareAKey) {
  TempDir t;
  fs::create_directories(t.path / "p");
  // The folder x has to exist, because "/x/../p" is resolved on disk and a missing component would
  // stop that.
  fs::create_directories(t.path / "x");
  fs::create_symlink(t.path / "p", t.path / "link");
  std::string base = project_key((t.path / "p").string());
  // Holds only while the temporary folder's own path is canonical, with no symlink in it.
  EXPECT_EQ(base, nv::sha256_hex((t.path / "p").string()));
  for (auto spelling : {t.str() + "/p/", t.str() + "/x/../p", t.str() + "//p", t.str() + "/link"})
    EXPECT_EQ(project_key(spelling), base) << spelling;
}

// A path that cannot be resolved is hashed by its spelling, so a trailing slash changes the key of
// a missing folder, though not of an existing one. The bytes are decoded first: the invalid byte
// FF is hashed as U+FFFD, which is EF BF BD.
TEST(ProjectKey, PathsThatCannotBeCanonicalAreHashedAsWritten) {
  struct Case {
    std::string path;
    std::string hashed;
  } cases[] = {
      {"/tmp/nv-ausente-zz", "/tmp/nv-ausente-zz"},
      {"/tmp/nv-ausente-zz/", "/tmp/nv-ausente-zz/"},
      {"rel/nao/existe", "rel/nao/existe"},
      {"", ""},
      {std::string("/tmp/nv-\xff-x"), "/tmp/nv-\xEF\xBF\xBD-x"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(project_key(c.path), nv::sha256_hex(c.hashed)) << c.path;
    // A SHA-256 digest has 32 bytes, hence 64 hex digits; the short key is the first 16 of them.
    EXPECT_EQ(project_key(c.path).size(), 64u);
    EXPECT_EQ(project_key_short(c.path), project_key(c.path).substr(0, 16));
  }
  EXPECT_NE(project_key("/tmp/nv-ausente-zz"), project_key("/tmp/nv-ausente-zz/"));
  EXPECT_EQ(project_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ProjectKey, RelativePathOfExistingFolderBecomesAbsolute) {
  TempDir t;
  fs::create_directories(t.path / "rel");
  auto old = fs::current_path();
  fs::current_path(t.path);
  // An ASSERT here would return on failure before the old folder is restored, and later tests
  // would start in the temporary one.
  EXPECT_EQ(project_key("rel"), nv::sha256_hex((t.path / "rel").string()));
  fs::current_path(old);
}

TEST(GitRunner, InheritedRepositoryVariablesNeverReachGit) {
  TempDir t;
  TempDir other;
  // Both repositories are built before the variables below are set, so the setup itself cannot be
  // misdirected by them.
  sh(t.str(), "git init -q . && git commit -q --allow-empty -m one");
  sh(other.str(), "git init -q .");
  // Each of these would make git act on another repository or fail outright.
  EnvVar a("GIT_DIR", other.str() + "/.git"), b("GIT_WORK_TREE", other.str()),
      c("GIT_INDEX_FILE", "/nonexistent/index"), d("GIT_OBJECT_DIRECTORY", "/nonexistent/objects"),
      e("GIT_COMMON_DIR", other.str() + "/.git"), f("GIT_NAMESPACE", "ns"), g("GIT_PAGER", "false"),
      h("LC_ALL", "pt_BR.UTF-8");
  auto r = git_run_checked(t.str(), {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(r.ok()) << r.error;
  // GIT_DIR and GIT_WORK_TREE point at the other repository, so getting this folder back shows
  // that git saw neither.
  EXPECT_EQ(trim_ws(decode(r.output->out)), t.str());
  auto env = git_environment(true);
  for (auto k : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR",
                 "GIT_NAMESPACE"})
    EXPECT_EQ(env.count(k), 0u) << k;
  // The pager and the locale were set to other values above, so this shows that inherited values
  // are replaced, not just filled in when absent.
  EXPECT_EQ(env["GIT_PAGER"], "cat");
  EXPECT_EQ(env["LC_ALL"], "C");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(env["GIT_OPTIONAL_LOCKS"], "0");
  // The argument decides whether GIT_OPTIONAL_LOCKS is set: true gives "0", false leaves it out.
  EXPECT_EQ(git_environment(false).count("GIT_OPTIONAL_LOCKS"), 0u);
}

TEST(GitRunner, FailureTexts) {
  TempDir t;
  sh(t.str(), "git init -q .");
  auto missing = git_run_output("/tmp/nada-nv-x", {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  EXPECT_FALSE(missing.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // system's own error text follows.
  EXPECT_EQ(missing.error.rfind("não foi possível executar `git status --porcelain=v2 -z --untracked-files=all` em "
                                "`/tmp/nada-nv-x`: ",
                                0),
            0u)
      << missing.error;
  // Error 2 is ENOENT: the working folder does not exist, so git could not be run there.
  EXPECT_NE(missing.error.find("(os error 2)"), std::string::npos);

  // An argument with blanks is one argument, shown unquoted.
  auto commit = git_run_checked(t.str(), {"commit", "-m", "corrige o teste"});
  // Nothing is staged in the new repository, so git refuses the commit and exits with 1.
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error.rfind("`git commit -m corrige o teste` falhou (exit status: 1): ", 0), 0u) << commit.error;

  // Both streams empty: the text ends with "): ".
  auto quiet = git_run_checked(t.str(), {"rev-parse", "--verify", "-q", "nope"});
  // The -q flag keeps git silent about the unknown name, which leaves no output to append.
  EXPECT_EQ(quiet.error, "`git rev-parse --verify -q nope` falhou (exit status: 1): ");
}

// Each stream is trimmed at its end and a newline joins them only when both have text: "abc\n" and
// "  erro  \n" give "abc\nerro", while an empty stream adds no blank line.
TEST(GitRunner, OutputTextAndStatusRendering) {
  struct Case {
    std::string out, err, text;
  } cases[] = {{"abc\n", "  erro  \n", "abc\nerro"}, {"", " e ", "e"}, {"o", "", "o"}, {"\n", "\t", ""}};
  for (auto& c : cases) EXPECT_EQ(git_output_text(GitOutput{c.out, c.err, {}}), c.text);
  // The values stand for exited normally, exit code, signal and core dumped. A normal exit shows
  // the code, otherwise the signal is shown.
  EXPECT_EQ(exit_status_text({true, 1, 0, false}), "exit status: 1");
  EXPECT_EQ(exit_status_text({false, 0, 9, false}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text({false, 0, 11, true}), "signal: 11 (SIGSEGV) (core dumped)");
  // Unicode white space is trimmed too; invalid bytes become U+FFFD.
  EXPECT_EQ(trim_ws("\xC2\xA0 x \xE3\x80\x80"), "x");
  EXPECT_EQ(decode("a\xff"), "a\xEF\xBF\xBD");
}

// A git that dies with a core dump is described as the platform words it. Whether the
// kernel writes the core is its own choice, so the same script run plainly says which
// answer to expect.
TEST(GitRunner, AGitThatDumpedCoreSaysSo) {
  TempDir t;
  const std::string fake = t.at("git");
  // In the script $$ is the shell's own process id, so it aborts itself. The empty text returned
  // by the write means success.
  ASSERT_EQ(nv::write_file_atomic(fake, "#!/bin/sh\nulimit -c unlimited 2>/dev/null\nkill -ABRT $$\n"), "");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  nv::ProcessSpec plain;
  plain.argv = {fake};
  plain.cwd = t.str();
  const auto control = nv::run_process(plain);
  // The control run must really die of SIGABRT, otherwise its core flag would say nothing about
  // the run compared below.
  ASSERT_EQ(control.signal, SIGABRT);

  auto p = git_probe_run(fake, t.str(), {"status"});
  ASSERT_TRUE(p.output) << p.error_text;
  EXPECT_EQ(p.output->status.core_dumped, control.core_dumped);
  EXPECT_EQ(exit_status_text(p.output->status),
            std::string("signal: 6 (SIGABRT)") + (control.core_dumped ? " (core dumped)" : ""));
}

TEST(GitRunner, InvalidUtf8OutputNeverFailsTheRun) {
  TempDir t;
  // The shell's printf turns \377 into the single byte FF, so the file name is not valid UTF-8.
  // The file system has to accept such names.
  sh(t.str(), "git init -q . && printf x > \"$(printf 'f\\377')\"");
  // With -z git writes names as raw bytes instead of quoted escapes, so the invalid byte really
  // reaches decode.
  auto r = git_run_checked(t.str(), {"-c", "core.quotepath=false", "status", "--porcelain", "-z"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_NE(decode(r.output->out).find("f\xEF\xBF\xBD"), std::string::npos);
}

TEST(GitRunner, ProbeTellsMissingProgramApart) {
  TempDir t;
  // The program name is a parameter of the probe, so a missing git can be tried without changing
  // PATH.
  auto p = git_probe_run("nv-no-such-git", t.str(), {"--version"});
  EXPECT_TRUE(p.not_found());
  EXPECT_FALSE(git_probe("git", t.str(), {"--version"}) == std::nullopt);
  // Exit 0 with only white space: nothing.
  EXPECT_EQ(git_probe("git", t.str(), {"config", "--global", "--get-regexp", "^nv-nothing$"}), std::nullopt);
}

TEST(GitRunner, TimedRunKillsAtTheLimit) {
  TempDir t;
  sh(t.str(), "git init -q .");
  // An alias to a shell command that never ends stands in for a hung remote.
  auto r = git_run_timeout(t.str(), {"-c", "alias.hang=!sleep 30", "hang"}, 1);
  // The sleep would last 30 s, well past the limit of 1 s, so the run ends by the limit, and the
  // message names that limit.
  EXPECT_EQ(r.error, "`git -c alias.hang=!sleep 30 hang` excedeu o tempo limite (1 s) e foi encerrado");
}

TEST(RepoChecks, FolderAndGitPresence) {
  TempDir t;
  fs::create_directories(t.path / "plain");
  // An empty .git folder passes, as does the .git file of a linked worktree below: the check asks
  // only whether .git is there and does not validate its content. A plain file given as the folder
  // is reported as a folder that does not exist.
  fs::create_directories(t.path / "emptygit/.git");
  fs::create_directories(t.path / "wt");
  std::ofstream(t.path / "wt/.git") << "gitdir: /somewhere\n";
  std::ofstream(t.path / "file") << "x";
  struct Case {
    std::string folder, error;
  } cases[] = {
      {t.str() + "/missing", "pasta `" + t.str() + "/missing` não existe"},
      {t.str() + "/file", "pasta `" + t.str() + "/file` não existe"},
      {t.str() + "/plain", "sem-git"},
      {t.str() + "/emptygit", ""},
      {t.str() + "/wt", ""},
  };
  for (auto& c : cases) EXPECT_EQ(git_repo_check(c.folder), c.error) << c.folder;
}

// Names are trimmed before the rules apply, and the message quotes the trimmed name. With several
// bad characters one is reported: "a:b*" names the colon. The literal with the no-break space is
// split because "b" is a hex digit and would otherwise be read as part of the \xA0 escape.
TEST(RepoChecks, BranchNameRules) {
  struct Case {
    std::string name, result, error;
  } cases[] = {
      {"  feature/x  ", "feature/x", ""},
      {"   ", "", "nome de branch vazio"},
      {"-x", "", "branch `-x` inválido: nome não pode começar por `-`"},
      {"a b", "", "branch `a b` inválido: nome não pode conter espaço"},
      {"a\xC2\xA0"
       "b",
       "", "branch `a\xC2\xA0"
           "b` inválido: nome não pode conter espaço"},
      {"a..b", "", "branch `a..b` inválido: nome não pode conter `..`"},
      {"a~1", "", "branch `a~1` inválido: nome não pode conter `~`"},
      {"a:b*", "", "branch `a:b*` inválido: nome não pode conter `:`"},
      {"x\\y", "", "branch `x\\y` inválido: nome não pode conter `\\`"},
  };
  for (auto& c : cases) {
    auto r = branch_name_check(c.name);
    // A refused name carries no text, so value_or turns it into the empty result of the table.
    EXPECT_EQ(r.text.value_or(""), c.result) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(RepoChecks, BranchesHeadAndState) {
  TempDir t;
  sh(t.str(), "git init -q -b main .");
  // An unborn branch: named, but without a commit.
  EXPECT_EQ(git_current_branch(t.str()).branch.value_or(""), "main");
  // HEAD already names main here, but no commit exists until the next script.
  EXPECT_FALSE(git_head_has_commit(t.str()).value);
  sh(t.str(), "echo a > f && git add f && git commit -q -m one && git branch other");
  EXPECT_TRUE(git_head_has_commit(t.str()).value);
  EXPECT_TRUE(git_branch_exists(t.str(), "other").value);
  EXPECT_FALSE(git_branch_exists(t.str(), "nope").value);
  EXPECT_TRUE(git_branch_name_valid(t.str(), "feature/x").value);
  EXPECT_FALSE(git_branch_name_valid(t.str(), "a..b").value);
  EXPECT_FALSE(git_branch_name_valid(t.str(), "@{-1}").value);  // accepted by git, printed differently
  EXPECT_FALSE(git_head_short(t.str()).text.value_or("").empty());
  auto clean = repo_state(t.str());
  ASSERT_TRUE(clean.ok()) << clean.error;
  EXPECT_FALSE(clean.state->merge_in_progress);
  EXPECT_FALSE(clean.state->rebase_in_progress);

  // Both branches change the same line of f, so the merge stops on a conflict and stays in
  // progress. The "|| true" keeps the script's exit code at 0 despite that expected failure.
  sh(t.str(),
     "git checkout -q other && echo b > f && git commit -q -am two && git checkout -q main && echo c > f && "
     "git commit -q -am three && (git merge other >/dev/null 2>&1 || true)");
  auto merging = repo_state(t.str());
  ASSERT_TRUE(merging.ok()) << merging.error;
  EXPECT_TRUE(merging.state->merge_in_progress);
  EXPECT_NE(merging.state->merge_message.value_or("").find("Merge branch 'other'"), std::string::npos);
  EXPECT_TRUE(git_merge_head_exists(t.str()).value);
  // The merge has to be aborted first, since git refuses to switch branches in the middle of one.
  sh(t.str(), "git merge --abort");

  // Replaying the commit of other onto main hits the same conflict, which leaves the rebase
  // unfinished.
  sh(t.str(), "git checkout -q other && (git rebase main >/dev/null 2>&1 || true)");
  auto rebasing = repo_state(t.str());
  ASSERT_TRUE(rebasing.ok());
  EXPECT_TRUE(rebasing.state->rebase_in_progress);
  sh(t.str(), "git rebase --abort && git checkout -q --detach HEAD");
  // A detached HEAD has no branch name, which comes back as nullopt rather than as empty text.
  EXPECT_EQ(git_current_branch(t.str()).branch, std::nullopt);
}

// A linked worktree has a .git file pointing into the main repository. Its branch must come out as
// side, not as the main repository's main, and its state must be readable through that file.
TEST(RepoChecks, WorktreeFolderAddressesItsOwnTree) {
  TempDir t;
  sh(t.str(), "git init -q -b main repo && cd repo && git commit -q --allow-empty -m one && "
              "git worktree add -q -b side ../wt");
  EXPECT_EQ(git_repo_check(t.str() + "/wt"), "");
  EXPECT_EQ(git_current_branch(t.str() + "/wt").branch.value_or(""), "side");
  auto st = repo_state(t.str() + "/wt");
  ASSERT_TRUE(st.ok()) << st.error;
  EXPECT_FALSE(st.state->merge_in_progress);
}

// A stamp is month and day, then the UTC time, without the year. Second -1 falls just before 1970
// and gives "1231-235959", so negative times work. The optional suffix is four lowercase hex
// digits padded with zeros: 0x00af becomes "00af".
TEST(WorktreeModel, StampsIdsAndOutcomes) {
  EXPECT_EQ(worktree_stamp(0, std::nullopt), "0101-000000");
  EXPECT_EQ(worktree_stamp(-1, std::nullopt), "1231-235959");
  EXPECT_EQ(worktree_stamp(0, 0x00af), "0101-000000-00af");
  EXPECT_EQ(worktree_stamp(0, 0xABCD), "0101-000000-abcd");
  EXPECT_EQ(worktree_stamp(1765704605, std::nullopt), "1214-093005");  // 2025-12-14 09:30:05
  EXPECT_EQ(worktree_id_for("0123456789abcdef", "1214-093005"), "0123456789abcdef-1214-093005");
  EXPECT_EQ(worktree_outcome_from_status("finished"), "ok");
  EXPECT_EQ(worktree_outcome_from_status("failed"), "falha");
  EXPECT_EQ(worktree_outcome_from_status("cancelado"), "cancelada");
  // An unknown status has no outcome; it is not mapped to a default.
  EXPECT_EQ(worktree_outcome_from_status("other"), std::nullopt);
  EXPECT_EQ(worktree_project_folder("/d", "/nv-missing-project"),
            "/d/worktrees/" + project_key_short("/nv-missing-project"));
}

TEST(WorktreeModel, RecordFromRow) {
  WorktreeRow row{"id1", "/p", "/d/w", "norvane/x-1", "main", "abc", "run", std::nullopt, std::nullopt, "ativa",
                  std::nullopt, 10, std::nullopt};
  auto r = worktree_record_from_row(row, std::nullopt, 2, 3);
  ASSERT_TRUE(r.record) << r.error;
  // The whole text is compared, so the order of the keys and the explicit nulls for absent values
  // are fixed here too.
  EXPECT_EQ(nv::json_dump(*r.record),
            R"({"id":"id1","project":"/p","path":"/d/w","branch":"norvane/x-1","baseBranch":"main","baseCommit":"abc",)"
            R"("kind":"run","command":null,"executionId":null,"status":"ativa","outcome":null,"orphanCause":null,)"
            R"("commitsAhead":2,"dirtyFiles":3,"createdAt":10,"endedAt":null})");
  struct Case {
    std::string kind, status;
    std::optional<std::string> outcome;
    std::string error;
  } bad[] = {
      {"Run", "ativa", std::nullopt, "tipo de worktree inválido: Run"},
      {"run", "ATIVA", std::nullopt, "status de worktree inválido: ATIVA"},
      {"run", "concluida", "bom", "desfecho de worktree inválido: bom"},
      {"x", "y", "z", "tipo de worktree inválido: x"},  // first failing check wins
  };
  // Every case starts from the row accepted above, so only the three replaced fields can cause the
  // error. Matching is case-sensitive: "Run" and "ATIVA" are refused.
  for (auto& c : bad) {
    auto b = row;
    b.kind = c.kind;
    b.status = c.status;
    b.outcome = c.outcome;
    EXPECT_EQ(worktree_record_from_row(b, std::nullopt, 0, 0).error, c.error);
  }
}

// The registry keeps two sets: snapshot shows the paths in use, contains answers for the cancelled
// ones. Extra and trailing slashes do not matter in either.
TEST(WorktreeModel, RegistryComparesPathsAsPaths) {
  WorktreeRegistry reg;
  reg.insert("/d/w/1/");
  EXPECT_EQ(reg.snapshot().count("/d/w/1"), 1u);
  reg.mark_cancelled("/d//w/2");
  EXPECT_TRUE(reg.contains("/d/w/2"));
  // Path 1 is in use but was not cancelled; path 2 was cancelled without ever being inserted.
  EXPECT_FALSE(reg.contains("/d/w/1"));
  reg.mark_all_in_use_cancelled();
  EXPECT_TRUE(reg.contains("/d/w/1/"));
  // Releasing clears both the use and the cancel mark. The snapshot is then empty, so cancelling
  // path 2 had not put it in use.
  reg.release("/d/w/1");
  EXPECT_TRUE(reg.snapshot().empty());
  EXPECT_FALSE(reg.contains("/d/w/1"));
  WorktreeRow row;
  row.path = "/d/w/3";
  row.status = "concluida";
  // A worktree is busy when its path is in use or its status is "ativa"; either is enough, as the
  // last check shows with an empty set.
  EXPECT_FALSE(worktree_is_busy(row, reg.snapshot()));
  reg.insert("/d/w/3");
  EXPECT_TRUE(worktree_is_busy(row, reg.snapshot()));
  row.status = "ativa";
  EXPECT_TRUE(worktree_is_busy(row, {}));
}

namespace {
// Records each mark_finished call as one string, such as "w falha 7" for id, outcome and time. The
// other overrides give empty answers, and an empty text means no error.
struct FakeRows : WorktreeRows {
  std::vector<std::string> calls;
  Found find_by_path(const std::string&) override { return {}; }
  std::string set_execution(const std::string&, const std::string&, const std::optional<std::string>&) override {
    return {};
  }
  std::string mark_finished(const std::string& id, const std::string& outcome, std::int64_t at) override {
    calls.push_back(id + " " + outcome + " " + std::to_string(at));
    return {};
  }
};
}  // namespace

TEST(WorktreeModel, FinishReleasesAndOnlyClosesActiveRows) {
  FakeRows rows;
  WorktreeRegistry reg;
  WorktreeRow row;
  row.id = "w";
  row.path = "/d/w";
  // A row that is no longer "ativa" must not be closed again, yet its path and cancel mark still
  // have to be released.
  row.status = "mantida";
  reg.insert("/d/w");
  reg.mark_cancelled("/d/w");
  EXPECT_EQ(worktree_finish(rows, &reg, row, "ok", 5), "");
  EXPECT_TRUE(rows.calls.empty());
  EXPECT_TRUE(reg.snapshot().empty());
  EXPECT_FALSE(reg.contains("/d/w"));
  // The path was released by the first call, so this also shows that finishing works for a path
  // that is not registered. Only this call reaches the table.
  row.status = "ativa";
  EXPECT_EQ(worktree_finish(rows, &reg, row, "falha", 7), "");
  EXPECT_EQ(rows.calls, std::vector<std::string>{"w falha 7"});
}
