// The upstream read from the repository's files, checked against git's own answer on
// scripted repositories, and the configuration parser under it.
#include <gtest/gtest.h>

#include "src/git/history.h"
#include "src/git/runner.h"
#include "src/git/test_repo.h"
#include "src/git/upstream.h"

using namespace nv::git;
using nv::git::testing::Project;
using Kind = UpstreamRead::Kind;

namespace {

// Turns the kind into a word so that a failed comparison prints "none" or "commit" in the test
// output instead of a bare enum value.
std::string kind_name(Kind k) {
  return k == Kind::unknown ? "unknown" : k == Kind::none ? "none" : "commit";
}

// What git itself says of the folder: the upstream's and HEAD's commits, empty when
// git has none.
struct GitAnswer {
  std::string upstream, head;
};
// Asks git twice through the runner, once per revision. With "--verify -q" a name that resolves to
// nothing ends in a failing status, and the lambda turns that into an empty string. The output is
// trimmed because the line end git prints would make it differ from the bare id that upstream_read
// returns.
GitAnswer git_answer(const std::string& dir) {
  auto rev = [&](const std::string& what) {
    auto r = nv::git::git_run_output(dir, {"rev-parse", "--verify", "-q", what});
    return r.ok() && r.output->status.success() ? trim_ws(r.output->out) : std::string();
  };
  // "@{upstream}" names no branch, so git resolves it for whatever is checked out in `dir`. A
  // linked worktree therefore answers for its own branch.
  return {rev("@{upstream}"), rev("HEAD")};
}

// A copy of one scripted project (see Project: "work" on main, pushed to the bare
// "remote.git" as origin), cheaper than scripting each anew.
struct ProjectCopy {
  // Must stay declared before `root`, whose initializer calls t.at().
  nv::git::testing::TempDir t;
  std::string root = t.at("work");
  // The "/." copies the folder's contents, so "work" and "remote.git" land directly under the new
  // folder. The origin URL is the relative "../remote.git", so a push from the copy reaches the
  // copy's own remote and leaves the original project untouched.
  explicit ProjectCopy(const Project& from) { nv::git::testing::sh(t.str(), "cp -a '" + from.t.str() + "'/. ."); }
  std::string git(const std::string& script) { return nv::git::testing::sh(root, script); }
};

}  // namespace

// Covers both what is kept and what is refused. In "k2 = a  \t b" the four blanks inside the value
// come back as four spaces, the tab included. In "um \", line end, " dois" the blank on each side
// of the continuation counts, giving two spaces. The blank before "; c" is dropped because no
// value character follows it.
TEST(GitConfigParse, ReadsValuesAsGitDoes) {
  using E = std::vector<ConfigEntry>;
  struct Case {
    std::string text;
    // nullopt means that the whole text must be refused. That differs from an empty list, which is
    // the right answer for a text holding nothing but comments and blank lines.
    std::optional<E> want;
  } cases[] = {
      {"[core]\n\tbare = false\n", E{{"core", std::nullopt, "bare", "false"}}},
      {"\xEF\xBB\xBF[Branch \"Feat/X\"]\r\n  REMOTE=  \"or\" igin ; c\r\n", E{{"branch", "Feat/X", "remote", "or igin"}}},
      {"[a \"s\\\"q\\\\\"] k = \"x ;y\"  # c\n", E{{"a", "s\"q\\", "k", "x ;y"}}},
      {"[a] k\n[b]k=v1\\tv2\\n\nk2 = a  \t b\n", E{{"a", std::nullopt, "k", std::nullopt},
                                                  {"b", std::nullopt, "k", "v1\tv2\n"},
                                                  {"b", std::nullopt, "k2", "a    b"}}},
      {"# só comentário\n; outro\n\n", E{}},
      {"[a]\nk = um \\\n dois\n", E{{"a", std::nullopt, "k", "um  dois"}}},
      {"[branch.main]\nremote = o", E{{"branch.main", std::nullopt, "remote", "o"}}},
      {"k = v\n", std::nullopt},
      {"[a]\nk = \"aberto\n", std::nullopt},
      {"[a]\nk = \\q\n", std::nullopt},
      {"[a \"sub]\n", std::nullopt},
      {"[a]\nk ; c\n", std::nullopt},
      {"[a]\n1k = v\n", std::nullopt},
      {"[a b]\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = config_parse(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference both optionals: a mismatch
    // has to end the test here.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    // The sizes must agree before the loop indexes both lists with the same `i`.
    ASSERT_EQ(got->size(), c.want->size()) << c.text;
    for (std::size_t i = 0; i < got->size(); ++i) {
      const auto &g = (*got)[i], &w = (*c.want)[i];
      EXPECT_EQ(g.section, w.section) << c.text;
      EXPECT_EQ(g.subsection, w.subsection) << c.text;
      EXPECT_EQ(g.key, w.key) << c.text;
      EXPECT_EQ(g.value, w.value) << c.text;
    }
  }
}

// Every case is a repository state made by git; where the reader answers, its answer
// must be git's own.
TEST(GitUpstreamRead, AgreesWithGitOrLeavesTheQuestionToIt) {
  struct Case {
    const char* name;
    std::string script;  // run in "work" after the push of main to origin
    // Pinned even where `unknown` would be a harmless answer, so that a state the reader should
    // settle from the files cannot slip back to asking git unnoticed.
    Kind want;
    // The worktree cases set this to "wt" or "wt2", folders their scripts create beside "work".
    // There ".git" is a file, which takes the reader through the "gitdir: " and "commondir" steps.
    std::string dir = "work";  // the folder read, under the project's temporary folder
  } cases[] = {
      {"upstream at HEAD, loose ref", "true", Kind::commit},
      {"upstream at HEAD, packed ref", "git pack-refs --all", Kind::commit},
      {"ahead of the upstream", "git commit -q --allow-empty -m x", Kind::commit},
      {"behind the upstream", "git commit -q --allow-empty -m x && git push -q && git reset -q --hard HEAD~1",
       Kind::commit},
      {"upstream unset", "git branch -q --unset-upstream", Kind::none},
      {"remote branch gone",
       "git checkout -q -b feat && git push -q -u origin feat 2>/dev/null && git push -q origin --delete feat 2>/dev/null",
       Kind::none},
      {"detached HEAD", "git checkout -q --detach", Kind::none},
      {"unborn branch", "git checkout -q --orphan novo", Kind::none},
      {"branch name with slashes",
       "git checkout -q -b feature/x/y && git push -q -u origin feature/x/y 2>/dev/null && git pack-refs --all && "
       "git commit -q --allow-empty -m y",
       Kind::commit},
      {"odd spacing, quoting and case",
       "git config --unset branch.main.remote && git config --unset branch.main.merge && "
       "printf '[BRANCH  \"main\"] ; lado\\r\\n  Remote=\"ori\"gin # c\\n\\tMERGE  =  refs/heads/main\\n' >> .git/config",
       Kind::commit},
      {"fetch refspec without a pattern",
       "git config remote.origin.fetch +refs/heads/main:refs/remotes/origin/principal && git fetch -q", Kind::commit},
      {"linked worktree",
       "git worktree add -q ../wt -b wtb && cd ../wt && git push -q -u origin wtb 2>/dev/null && "
       "git commit -q --allow-empty -m w",
       Kind::commit, "wt"},
      {"linked worktree without upstream", "git worktree add -q ../wt2 -b solta", Kind::none, "wt2"},
      {"include", "git config include.path extra.cfg", Kind::unknown},
      {"includeIf", "git config 'includeIf.gitdir:/x/.path' extra.cfg", Kind::unknown},
      {"old subsection spelling", "printf '[branch.outra]\\n\\tremote = origin\\n' >> .git/config", Kind::unknown},
      {"repository extension", "git config extensions.worktreeConfig true", Kind::unknown},
      {"local branch as upstream",
       "git checkout -q -b lado && git branch -q --set-upstream-to=main", Kind::unknown},
      {"two fetch refspecs", "git config --add remote.origin.fetch +refs/tags/*:refs/tags/*", Kind::unknown},
      {"remote without url", "git config --unset remote.origin.url", Kind::unknown},
      {"symbolic tracking ref",
       "git update-ref refs/remotes/origin/outro HEAD && "
       "git symbolic-ref refs/remotes/origin/main refs/remotes/origin/outro",
       Kind::unknown},
      {"upstream twice", "git config --add branch.main.merge refs/heads/main", Kind::unknown},
  };
  auto env = git_environment(true);
  // Scripted once and then copied for each case, since the scripts rewrite the configuration, move
  // refs and push to the remote.
  Project original;
  for (const auto& c : cases) {
    ProjectCopy p(original);
    p.git(c.script);
    std::string dir = p.t.at(c.dir);
    auto got = upstream_read(dir, env, {});
    EXPECT_EQ(kind_name(got.kind), kind_name(c.want)) << c.name;
    // Git is asked about the same folder after the script has run, so both answers describe one
    // state. For `unknown` there is nothing to compare beyond the kind.
    auto git = git_answer(dir);
    if (got.kind == Kind::commit) {
      EXPECT_EQ(got.upstream, git.upstream) << c.name;
      EXPECT_EQ(got.head, git.head) << c.name;
    } else if (got.kind == Kind::none) {
      // Either side may be the missing one: a detached HEAD has a commit but no upstream, and a
      // deleted remote branch leaves its settings in place while "@{upstream}" no longer resolves.
      EXPECT_TRUE(git.upstream.empty() || git.head.empty()) << c.name << ": git sees " << git.upstream;
    }
  }
}

// Settings from outside the repository are read by git too: when they touch branches
// or remotes, or hand git settings through the environment, the reader steps aside.
TEST(GitUpstreamRead, OutsideSettingsThatCouldMoveTheUpstream) {
  Project p;
  nv::git::testing::TempDir home;
  // Creates the parent folders, writes the file and returns its path for use in the cases. The
  // stream is a temporary, closed at the end of its statement, so the bytes are on disk before
  // anything reads them.
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(home.at(rel)).parent_path());
    std::ofstream(home.at(rel)) << text;
    return home.at(rel);
  };
  // Has "[branch]" and "[remote]" sections, but without a subsection. Such settings belong to no
  // particular branch or remote, so outer_config_plain accepts them.
  std::string plain = write("plain.cfg", "[user]\n\tname = x\n[branch]\n\tautoSetupMerge = always\n[remote]\n\tpushDefault = o\n");
  std::string branchy = write("branch.cfg", "[branch \"main\"]\n\tremote = origin\n");
  std::string remoty = write("remote.cfg", "[remote \"origin\"]\n\tfetch = +refs/heads/*:refs/remotes/x/*\n");
  std::string include = write("include.cfg", "[include]\n\tpath = /dev/null\n");
  std::string broken = write("broken.cfg", "[a\n");
  // The reader appends "/git/config" to XDG_CONFIG_HOME, so the file has to sit at this path under
  // "xdg".
  write("xdg/git/config", "[branch \"main\"]\n\tmerge = refs/heads/outra\n");

  auto base = git_environment(true);
  // These variables would override or switch off the lookups under test. Without them the reader
  // falls back to HOME and to the list of system files it is given.
  base.erase("GIT_CONFIG_GLOBAL");
  base.erase("GIT_CONFIG_NOSYSTEM");
  base.erase("XDG_CONFIG_HOME");
  // A folder that is never created: both configuration paths built from it are missing, and a
  // missing file counts as plain. That is why the first case can still expect `commit`.
  base["HOME"] = home.at("vazio");
  struct Case {
    const char* name;
    // Laid over `base`, so a case names just the variables it changes.
    std::map<std::string, std::string> env;
    // Handed to upstream_read as its system files. With GIT_CONFIG_NOSYSTEM true the list is
    // skipped, so that case expects `commit` although its file has a branch section.
    std::vector<std::string> system;
    Kind want;
  } cases[] = {
      {"nothing outside", {}, {}, Kind::commit},
      {"plain global and system", {{"GIT_CONFIG_GLOBAL", plain}}, {plain, home.at("falta.cfg")}, Kind::commit},
      {"global branch", {{"GIT_CONFIG_GLOBAL", branchy}}, {}, Kind::unknown},
      {"global remote", {{"GIT_CONFIG_GLOBAL", remoty}}, {}, Kind::unknown},
      {"system include", {}, {include}, Kind::unknown},
      {"system named by the environment", {{"GIT_CONFIG_SYSTEM", branchy}}, {}, Kind::unknown},
      {"system turned off", {{"GIT_CONFIG_NOSYSTEM", "true"}}, {branchy}, Kind::commit},
      {"unreadable system file", {}, {broken}, Kind::unknown},
      {"xdg file", {{"XDG_CONFIG_HOME", home.at("xdg")}}, {}, Kind::unknown},
      {"home file", {{"HOME", home.str()}}, {}, Kind::unknown},
      {"settings in the environment", {{"GIT_CONFIG_COUNT", "1"}}, {}, Kind::unknown},
      {"settings given to a parent git", {{"GIT_CONFIG_PARAMETERS", "'a.b'='c'"}}, {}, Kind::unknown},
      {"empty global name", {{"GIT_CONFIG_GLOBAL", ""}}, {}, Kind::unknown},
  };
  // Seen by the "home file" case alone, which points HOME at this folder; the others keep the
  // absent one. It has to exist before the loop starts.
  write(".gitconfig", "[includeIf \"onbranch:main\"]\n\tpath = x\n");
  for (const auto& c : cases) {
    // A fresh copy for each case, or one case's variables would leak into the next. The repository
    // itself is only read, so all of them can share it.
    auto env = base;
    for (const auto& [k, v] : c.env) env[k] = v;
    EXPECT_EQ(kind_name(upstream_read(p.root, env, c.system).kind), kind_name(c.want)) << c.name;
  }
  // With no git to be found on this PATH there is no install prefix to derive a second file from,
  // which leaves the fixed entry.
  EXPECT_EQ(system_config_files({{"PATH", home.at("nada")}}), std::vector<std::string>{"/etc/gitconfig"});
}

// The log's pushed marks are the same whichever road answered them.
TEST(GitLog, PushedMarksOnEveryRoad) {
  struct Case {
    const char* name;
    std::string script;  // main has "base" pushed; "dois" and "tres" follow it
    // One flag per log entry, newest first. With "tres", "dois" and "base" in the log and just
    // "base" pushed, that is false, false, true.
    std::vector<bool> want;
    // Page bounds, counted from the newest entry: skip 1 with limit 2 passes over "tres" and
    // returns "dois" and "base", hence false, true.
    std::optional<std::uint64_t> limit = std::nullopt, skip = std::nullopt;
  } cases[] = {
      {"ahead, read from files", "true", {false, false, true}},
      {"all pushed, read from files", "git push -q 2>/dev/null", {true, true, true}},
      {"ahead, asked of git", "git config include.path extra.cfg", {false, false, true}},
      {"all pushed, asked of git", "git push -q 2>/dev/null && git config include.path extra.cfg", {true, true, true}},
      {"no upstream, asked of git", "git branch -q --unset-upstream && git config include.path x", {false, false, false}},
      {"remote branch gone",
       "git checkout -q -b feat && git push -q -u origin feat 2>/dev/null && git push -q origin --delete feat 2>/dev/null",
       {false, false, false}},
      // Another message: the same one, in the same second, would make the very commit pushed.
      {"behind and diverged",
       "git push -q 2>/dev/null && git reset -q --hard HEAD~1 && git commit -q --allow-empty -m outro",
       {false, true, true}},
      {"behind, nothing to push", "git push -q 2>/dev/null && git reset -q --hard HEAD~1", {true, true}},
      {"ahead by a merge",
       "git checkout -q -b lado HEAD~1 && git commit -q --allow-empty -m lado && git checkout -q main && "
       "git merge -q --no-ff -m junta lado",
       {false, false, false, false, true}},
      {"more ahead than the page", "true", {false, false}, 2},
      {"ahead, a later page", "true", {false, true}, 2, 1},
  };
  Project original;
  // Committed without a push, so origin/main stays at "base" and each copy starts two commits
  // ahead.
  original.git("git commit -q --allow-empty -m dois && git commit -q --allow-empty -m tres");
  for (const auto& c : cases) {
    ProjectCopy p(original);
    p.git(c.script);
    std::vector<bool> got;
    for (const auto& e : git_log(p.root, c.limit, c.skip)) got.push_back(e["inUpstream"]);
    // Comparing whole vectors checks the number of entries and their order along with the flags.
    // The cases that add an include make upstream_read answer `unknown`, yet expect the same flags
    // as their counterparts read from files.
    EXPECT_EQ(got, c.want) << c.name;
  }
}
