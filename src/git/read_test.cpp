// Diffs, history and commit files on scripted repositories.
#include <gtest/gtest.h>

#include "src/git/diff.h"
#include "src/git/history.h"
#include "src/git/test_repo.h"

using namespace nv::git;
using nv::git::testing::Project;

namespace {
// What a commit without trailers reports: the three keys stay present with null, so a whole object
// can be compared at once.
const nv::Json kNoTrailers = {{"phase", nullptr}, {"card", nullptr}, {"spec", nullptr}};
}

// Each candidate is trimmed before it is judged empty, so "  \x1d 4 " passes over the first value
// and gives "4", while blanks alone give no value.
TEST(GitTrailers, FirstNonEmptyValueWins) {
  // The literals are split after \x1d because a hex escape takes every hex digit that follows it:
  // written together, "\x1d4" would be one escape and not a separator and a 4.
  struct Case {
    std::string field;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"3", "3"},
      {"3\x1d" "4", "3"},
      {"  \x1d 4 ", "4"},
      {" \x1d\x1d ", std::nullopt},
      {"\n2-auth\n", "2-auth"},
      {"card 1\x1d" "card 2", "card 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(trailer_value(c.field), c.want) << c.field;
}

// Output order doesn't depend on the field's order: local refs come first, then remotes, then
// tags, by name within a kind and without repeats. A remote's HEAD, refs/stash and a prefix with
// no name after it are dropped.
TEST(GitLogParse, RefsAreOrderedAndHeadIsRead) {
  struct Case {
    std::string field;
    bool head;
    std::vector<CommitRef> refs;
  } cases[] = {
      {"HEAD -> refs/heads/main, tag: refs/tags/v1, refs/remotes/origin/main, refs/remotes/origin/HEAD", true,
       {{"main", 0}, {"origin/main", 1}, {"v1", 2}}},
      {"HEAD, refs/heads/x", true, {{"x", 0}}},
      {"refs/heads/b, refs/heads/a, refs/heads/a, refs/stash", false, {{"a", 0}, {"b", 0}}},
      {"refs/remotes/up/HEAD -> refs/remotes/up/main", false, {}},
      {"refs/remotes/HEAD, refs/heads/", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    // Starts false for each case, so a true from the case before can't satisfy this one.
    bool head = false;
    EXPECT_EQ(refs_parse(c.field, &head), c.refs) << c.field;
    EXPECT_EQ(head, c.head) << c.field;
  }
}

TEST(GitLogParse, RecordsWithMissingFieldsAndBlanks) {
  // Each U+001F ends a field and U+001E ends the record, in the order hash, message, author, date,
  // refs, parents, phase, card, spec. The second record stops after its message, so the fields
  // after that must come out empty instead of the record being lost.
  std::string out = "abc\x1f" "\x1f" "ana\x1f" "2024-01-01T00:00:00Z\x1f\x1f" "def ghi\x1f" "7\x1f\x1f\x1e\n"
                    "def\x1fsó o título\x1e\n";
  auto list = log_records_parse(out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(commit_entry_json(list[0]),
            (nv::Json{{"hash", "abc"}, {"message", ""}, {"author", "ana"}, {"date", "2024-01-01T00:00:00Z"},
                      {"refs", nv::Json::array()}, {"head", false}, {"parents", {"def", "ghi"}},
                      {"trailers", {{"phase", "7"}, {"card", nullptr}, {"spec", nullptr}}}, {"inUpstream", false}}));
  EXPECT_EQ(list[1].message, "só o título");
  EXPECT_EQ(list[1].author, "");
}

// The default Project has an origin and starts with one pushed commit, "base". The two commits
// added below stay local until the push further down.
TEST(GitLog, PagesReferencesTrailersAndPushedState) {
  Project p;
  EXPECT_EQ(p.ok("git_log", {{"root", "  " + p.root + "\n"}}).size(), 1u);
  // Each -m makes a paragraph of its own, and git reads trailers only from the last one. Phase 2
  // stands in an earlier paragraph and is ignored, and of 3 and 4 in the last paragraph the first
  // wins, so the log must say "3".
  p.git("git tag v1 && printf 'b\\n' > b.txt && git add b.txt && "
        "git commit -qm 'feat: b' -m 'Norvane-Phase: 2' -m 'Norvane-Phase: 3\nNorvane-Phase: 4\nNorvane-Card: c-9\nNorvane-Spec: docs/x.md' && "
        "git commit -q --allow-empty -m local");
  auto log = p.ok("git_log", {{"root", p.root}});
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["message"], "local");
  EXPECT_TRUE(log[0]["head"]);
  EXPECT_EQ(log[0]["refs"], (nv::Json{{{"name", "main"}, {"kind", "local"}}}));
  EXPECT_FALSE(log[0]["inUpstream"]);
  EXPECT_EQ(log[0]["trailers"], kNoTrailers);
  EXPECT_EQ(log[1]["message"], "feat: b");
  EXPECT_EQ(log[1]["trailers"], (nv::Json{{"phase", "3"}, {"card", "c-9"}, {"spec", "docs/x.md"}}));
  EXPECT_FALSE(log[1]["inUpstream"]);
  // Three refs sit near this commit's history, but main has moved on, so only the tracking branch
  // and the tag still point here, remote before tag.
  EXPECT_EQ(log[2]["refs"], (nv::Json{{{"name", "origin/main"}, {"kind", "remote"}}, {{"name", "v1"}, {"kind", "tag"}}}));
  EXPECT_TRUE(log[2]["inUpstream"]);
  EXPECT_EQ(log[2]["parents"], nv::Json::array());
  EXPECT_EQ(log[1]["parents"], nv::Json{log[2]["hash"]});

  // A limit of 0 still gives one commit, a null limit counts as absent, and a skip past the end
  // gives an empty list and no error.
  struct Page {
    nv::Json args;
    std::vector<std::string> messages;
  } pages[] = {
      {{{"limit", 0}}, {"local"}},
      {{{"limit", 2}, {"skip", 1}}, {"feat: b", "base"}},
      {{{"skip", 0}, {"limit", nullptr}}, {"local", "feat: b", "base"}},
      {{{"skip", 5}}, {}},
  };
  for (auto& pg : pages) {
    pg.args["root"] = p.root;
    std::vector<std::string> got;
    for (const auto& c : p.ok("git_log", pg.args)) got.push_back(c["message"]);
    EXPECT_EQ(got, pg.messages) << pg.args.dump();
  }

  // The push moves origin/main up to main, so the two commits that were false above must now be
  // true.
  p.git("git push -q 2>/dev/null");
  for (const auto& c : p.ok("git_log", {{"root", p.root}})) EXPECT_TRUE(c["inUpstream"]) << c.dump();
  // HEAD~1 is "feat: b", which no branch or tag names, so refs is empty although head is true. It
  // has been pushed, yet inUpstream is false because the flag depends on the current branch's
  // upstream.
  p.git("git checkout -q --detach HEAD~1");
  auto detached = p.ok("git_log", {{"root", p.root}, {"limit", 1}});
  EXPECT_TRUE(detached[0]["head"]);
  EXPECT_EQ(detached[0]["refs"], nv::Json::array());
  EXPECT_FALSE(detached[0]["inUpstream"]) << "no branch, no upstream";
  // A negative limit is refused while the arguments are read. Only the start of the message is
  // compared, so the wording after it may change.
  EXPECT_EQ(p.err("git_log", {{"root", p.root}, {"limit", -1}}).rfind("invalid args `limit` for command `git_log`", 0), 0u);
}

TEST(GitLog, UnbornRepositoryAndRefusals) {
  Project p(false);
  // An orphan branch leaves HEAD naming a branch that has no commit yet. The log of such a
  // repository is an empty list, not an error.
  p.git("git checkout -q --orphan novo && git rm -q --cached a.txt");
  EXPECT_EQ(p.ok("git_log", {{"root", p.root}}), nv::Json::array());
  // The message quotes the path after trimming, without the space passed in. The temporary folder
  // in the next check exists but has no .git, which gives the other refusal.
  EXPECT_EQ(p.err("git_log", {{"root", p.t.at("nada") + " "}}), "pasta `" + p.t.at("nada") + "` não existe");
  EXPECT_EQ(p.err("git_log", {{"root", p.t.str()}}), "sem-git");
}

TEST(GitCommitFiles, KindsRenamesMergesAndRootCommits) {
  Project p(false);
  // Builds base, "dois" and "tres" on main, then "lado" on a branch and "m" on main, and merges
  // them. So HEAD is the merge, HEAD~1 is "m", HEAD^2 is "lado" and HEAD^2~1 is "tres".
  p.git("printf 'um\\ndois\\ntres\\nquatro\\n' > velho.txt && printf 'x\\n' > some.txt && git add . && git commit -qm dois && "
        "git mv velho.txt novo.txt && git rm -q some.txt && printf 'b\\n' >> a.txt && printf 'n\\n' > 'com espaço.txt' && "
        "ln -s a.txt link && git add -A && git commit -qm tres && "
        "git checkout -qb lado && printf 'l\\n' > lado.txt && git add . && git commit -qm lado && git checkout -q main && "
        "printf 'm\\n' > m.txt && git add . && git commit -qm m && git merge -q --no-edit lado");
  // The hash argument may be any revision expression, and blanks around it are trimmed.
  auto files = p.ok("git_commit_files", {{"root", p.root}, {"hash", " HEAD~1 "}});
  EXPECT_EQ(files, (nv::Json{{{"path", "m.txt"}, {"kind", "novo"}}}));
  EXPECT_EQ(p.ok("git_commit_files", {{"root", p.root}, {"hash", "HEAD"}}),
            (nv::Json{{{"path", "lado.txt"}, {"kind", "novo"}}}))
      << "a merge lists its changes against the first parent";
  auto tres = p.ok("git_commit_files", {{"root", p.root}, {"hash", "HEAD^2~1"}});
  // velho.txt moved without an edit, so it is one rename entry that carries old_path, not a
  // removal plus an addition. The new symbolic link counts as an added file, and a name with a
  // space and an accent comes through unquoted.
  EXPECT_EQ(tres, (nv::Json{{{"path", "a.txt"}, {"kind", "modificado"}},
                            {{"path", "com espaço.txt"}, {"kind", "novo"}},
                            {{"path", "link"}, {"kind", "novo"}},
                            {{"path", "novo.txt"}, {"kind", "renomeado"}, {"old_path", "velho.txt"}},
                            {{"path", "some.txt"}, {"kind", "removido"}}}));
  // The first commit has no parent to compare with, so its files must be listed as new. Seven
  // digits of the hash are enough to name it.
  auto root_commit = p.git("git rev-list --max-parents=0 HEAD");
  EXPECT_EQ(p.ok("git_commit_files", {{"root", p.root}, {"hash", root_commit.substr(0, 7)}}),
            (nv::Json{{{"path", "a.txt"}, {"kind", "novo"}}}));
  EXPECT_EQ(commit_files_parse(std::string("T\0x\0U\0y\0R100\0solo\0", 20)).size(), 2u);

  EXPECT_EQ(p.err("git_commit_files", {{"root", p.root}, {"hash", "  "}}), "hash do commit vazio");
  // The command appends ^{commit} to what it is given. HEAD:a.txt names a file's content, which
  // can't be turned into a commit, so git exits with 128 instead of showing the file.
  EXPECT_EQ(p.err("git_commit_files", {{"root", p.root}, {"hash", "HEAD:a.txt"}}).rfind(
                "`git -c log.showRoot=true show --format= --no-color -m --first-parent -M --name-status -z "
                "--end-of-options HEAD:a.txt^{commit}` falhou (exit status: 128): ", 0), 0u);
}

TEST(GitDiff, WorkingIndexAndUntrackedTexts) {
  Project p(false);
  p.write("a.txt", "a\nmudou\n");
  // Unstaged compares the index with the working file: before is the committed "a\n", which the
  // index still holds, and after is the text just written.
  auto un = p.ok("git_diff", {{"root", p.root}, {"path", " a.txt "}, {"mode", "unstaged"}});
  EXPECT_EQ(un["before"], "a\n");
  EXPECT_EQ(un["after"], "a\nmudou\n");
  EXPECT_NE(un["patch"].get<std::string>().find("+mudou\n"), std::string::npos);
  // Leaves a.txt changed in the index but gone from disk, so the two modes must differ: staged
  // still sees the new text, unstaged sees a deletion with an empty after.
  p.git("git add a.txt && printf 'novo\\n' > n.txt && git add n.txt && rm a.txt");
  auto st = p.ok("git_diff", {{"root", p.root}, {"path", "a.txt"}, {"mode", "staged"}});
  EXPECT_EQ(st["before"], "a\n");
  EXPECT_EQ(st["after"], "a\nmudou\n");
  auto deleted = p.ok("git_diff", {{"root", p.root}, {"path", "a.txt"}, {"mode", "unstaged"}});
  EXPECT_EQ(deleted["after"], "");
  EXPECT_NE(deleted["patch"].get<std::string>().find("deleted file"), std::string::npos);
  auto added = p.ok("git_diff", {{"root", p.root}, {"path", "n.txt"}, {"mode", "staged"}});
  EXPECT_EQ(added["before"], "");
  EXPECT_EQ(added["after"], "novo\n");

  // An untracked file has no earlier version, so its expected patch is this fixed header plus one
  // hunk that adds every line.
  const std::string head = "diff --git a/u.txt b/u.txt\nnew file mode 100644\n--- /dev/null\n+++ b/u.txt\n";
  // "a\nb" counts two lines and needs the no-newline marker, while an empty file has a header and
  // no hunk. The count is written even when it is 1, and a carriage return stays part of its line.
  struct Case {
    std::string text, patch;
  } cases[] = {
      {"a\nb\n", head + "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"a\nb", head + "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n"},
      {"", head},
      {"\n", head + "@@ -0,0 +1,1 @@\n+\n"},
      {"x\r\n", head + "@@ -0,0 +1,1 @@\n+x\r\n"},
  };
  for (const auto& c : cases) {
    p.write("u.txt", c.text);
    auto d = p.ok("git_diff", {{"root", p.root}, {"path", "u.txt"}, {"mode", "untracked"}});
    EXPECT_EQ(d, (nv::Json{{"patch", c.patch}, {"before", ""}, {"after", c.text}})) << c.text;
  }
  // A folder passed as an untracked path gives an empty text and no error.
  p.git("mkdir pasta");
  EXPECT_EQ(p.ok("git_diff", {{"root", p.root}, {"path", "pasta"}, {"mode", "untracked"}})["after"], "");
  EXPECT_EQ(p.err("git_diff", {{"root", p.root}, {"path", "a.txt"}, {"mode", "tudo"}}),
            "invalid args `mode` for command `git_diff`: unknown variant `tudo`, expected one of `unstaged`, `staged`, `untracked`");
}

TEST(GitDiff, PathsThatLeaveTheProjectAreRefused) {
  Project p(false);
  // Two links made inside the project lead out of it, one to a folder and one to a file, so a
  // check of the text alone would accept them.
  p.git("ln -s /etc fora && ln -s /etc/hostname fora.txt");
  // The paths cover a leading "..", an absolute path, a ".." in the middle that climbs above the
  // root, and both links. Each mode must refuse all of them with the path as given.
  for (std::string path : {"../x", "/etc/passwd", "sub/../../x", "fora/hostname", "fora.txt"})
    for (std::string mode : {"unstaged", "untracked", "staged"})
      EXPECT_EQ(p.err("git_diff", {{"root", p.root}, {"path", path}, {"mode", mode}}),
                "caminho `" + path + "` fora do projeto") << path << " " << mode;
  EXPECT_EQ(p.err("git_diff", {{"root", p.root}, {"path", " "}, {"mode", "staged"}}), "caminho do arquivo vazio");
}

TEST(GitCommitDiff, RenamesRootCommitsDeletionsAndBinaries) {
  Project p(false);
  // Newest first, the history is "bin" at HEAD, "remove" at HEAD~1, "renomeia" at HEAD~2, then "v"
  // and the first commit.
  p.git("printf 'um\\ndois\\ntres\\nquatro\\n' > velho.txt && git add . && git commit -qm v && "
        "git mv velho.txt novo.txt && git commit -qm renomeia && git rm -q a.txt && git commit -qm remove && "
        "printf '\\000\\001' > bin && git add bin && git commit -qm bin");
  // With old_path given, before is read under the old name in the parent. The rename changed no
  // line, so both texts are equal.
  auto renamed = p.ok("git_commit_diff", {{"root", p.root}, {"hash", " HEAD~2 "}, {"path", "novo.txt"}, {"old_path", "velho.txt"}});
  EXPECT_EQ(renamed["before"], "um\ndois\ntres\nquatro\n");
  EXPECT_EQ(renamed["after"], renamed["before"]);
  EXPECT_NE(renamed["patch"].get<std::string>().find("rename from velho.txt"), std::string::npos);
  // A blank old_path counts as none. The same commit then shows novo.txt as a new file, because
  // the parent has nothing under that name.
  auto plain = p.ok("git_commit_diff", {{"root", p.root}, {"hash", "HEAD~2"}, {"path", "novo.txt"}, {"old_path", "  "}});
  EXPECT_EQ(plain["before"], "");
  EXPECT_NE(plain["patch"].get<std::string>().find("new file"), std::string::npos);
  auto removed = p.ok("git_commit_diff", {{"root", p.root}, {"hash", "HEAD~1"}, {"path", "a.txt"}, {"old_path", nullptr}});
  EXPECT_EQ(removed["before"], "a\n");
  EXPECT_EQ(removed["after"], "");
  // A commit without a parent takes an empty before, and its patch still adds the file's lines.
  auto first = p.git("git rev-list --max-parents=0 HEAD").substr(0, 10);
  auto root = p.ok("git_commit_diff", {{"root", p.root}, {"hash", first}, {"path", "a.txt"}});
  EXPECT_EQ(root["before"], "");
  EXPECT_EQ(root["after"], "a\n");
  EXPECT_NE(root["patch"].get<std::string>().find("+a"), std::string::npos);

  // The file holds a NUL byte, so it is refused rather than returned as text. The message repeats
  // the revision as the caller wrote it.
  EXPECT_EQ(p.err("git_commit_diff", {{"root", p.root}, {"hash", "HEAD"}, {"path", "bin"}}), "arquivo binário: bin em HEAD");
  EXPECT_EQ(p.err("git_commit_diff", {{"root", p.root}, {"hash", "HEAD"}, {"path", "nada"}}),
            "arquivo `nada` não existe em HEAD nem no pai");
  EXPECT_EQ(p.err("git_commit_diff", {{"root", p.root}, {"hash", ""}, {"path", "a"}}), "hash do commit vazio");
  EXPECT_EQ(p.err("git_commit_diff", {{"root", p.root}, {"hash", "HEAD"}, {"path", ""}}), "caminho do arquivo vazio");
}

// Names that begin with "-" reach git only as names: never as options.
TEST(GitReadCommands, OptionLookingNamesStayNames) {
  Project p(false);
  p.write("-p", "x\n");
  // Each of these is a real option of git show or git log. The error must show the text after
  // --end-of-options, which proves that git took it as a revision name and failed to find it.
  for (std::string hash : {"--output=/tmp/nv-injected", "-n1", "--all"}) {
    auto e = p.err("git_commit_files", {{"root", p.root}, {"hash", hash}});
    EXPECT_NE(e.find("--end-of-options " + hash + "^{commit}` falhou"), std::string::npos) << e;
    e = p.err("git_commit_diff", {{"root", p.root}, {"hash", hash}, {"path", "a.txt"}});
    EXPECT_NE(e.find("--end-of-options " + hash + "` falhou"), std::string::npos) << e;
  }
  // Had --output been read as an option, git would have created this file.
  EXPECT_FALSE(std::filesystem::exists("/tmp/nv-injected"));
  auto d = p.ok("git_diff", {{"root", p.root}, {"path", "-p"}, {"mode", "untracked"}});
  EXPECT_EQ(d["after"], "x\n");
  p.git("git add -- -p && printf 'y\\n' >> -p");
  EXPECT_NE(p.ok("git_diff", {{"root", p.root}, {"path", "-p"}, {"mode", "unstaged"}})["patch"].get<std::string>().find("+y"),
            std::string::npos);
  p.git("mkdir -p sub && printf 'z\\n' > 'sub/*' && printf 'w\\n' > sub/w && git add sub && printf 'm\\n' >> sub/w");
  EXPECT_EQ(p.ok("git_diff", {{"root", p.root}, {"path", "sub/*"}, {"mode", "unstaged"}})["patch"], "")
      << "a glob names one file, not every file";
}

TEST(GitFrame, RootIsTrimmedOnceForStatusAndBranches) {
  Project p(false);
  for (std::string cmd : {"git_status", "git_branches", "git_log"}) {
    // The first member of the result is the success flag. The folder is padded on both sides here,
    // and the error below must quote it without the padding.
    EXPECT_TRUE(p.call(cmd, {{"root", " " + p.root + " \t\n"}}).first) << cmd;
    EXPECT_EQ(p.err(cmd, {{"root", " " + p.t.at("nada") + " "}}), "pasta `" + p.t.at("nada") + "` não existe") << cmd;
  }
}

TEST(GitFrame, WorktreeWhoseGitIsAFile) {
  Project p(false);
  // A linked worktree has a .git file in place of a folder, so a check that accepts only folders
  // would refuse it.
  p.git("git worktree add -q ../wt -b wtb");
  std::string wt = p.t.at("wt");
  // The new branch starts at main's commit, so both names are listed on it, in name order.
  EXPECT_EQ(p.ok("git_log", {{"root", wt}, {"limit", 1}})[0]["refs"],
            (nv::Json{{{"name", "main"}, {"kind", "local"}}, {{"name", "wtb"}, {"kind", "local"}}}));
  EXPECT_TRUE(p.call("git_status", {{"root", wt}}).first);
}
