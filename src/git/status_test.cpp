/*
 * Checks the status reader at three levels: hand-written records through the parser, real
 * repositories built by shell commands in temporary folders, and the `git_status` command called
 * through the dispatcher. Results are mostly compared as JSON, so the kind words and the list
 * order are tested along with the parsing.
 */
#include "src/git/status.h"

#include <gtest/gtest.h>

#include "src/bus/dispatcher.h"
#include "src/git/commands.h"
#include "src/git/test_repo.h"

using namespace nv::git;
using nv::git::testing::sh;
using nv::git::testing::TempDir;

namespace {

std::string rec(std::initializer_list<std::string> records) {
  std::string out;
  for (const auto& r : records) {
    out += r;
    // Each record gets its own terminator, the last included, as git writes them with -z. An empty
    // string in the list therefore yields two NULs in a row, which the parser has to step over.
    out.push_back('\0');
  }
  return out;
}

}  // namespace

// Each case feeds one output and states all four lists, so an entry landing in a wrong list fails
// too. In the rename case the old path is itself a well-formed record for x.c: it must be
// swallowed, and the entry after it must still be read.
TEST(GitStatusParse, RecordsBecomeTheFourLists) {
  struct Case {
    const char* name;
    std::string out;
    nv::Json want;
  } cases[] = {
      {"staged modification", rec({"1 M. N... 100644 100644 100644 h1 h2 src/a.c"}),
       {{"staged", {{{"path", "src/a.c"}, {"kind", "modificado"}}}}, {"unstaged", nv::Json::array()},
        {"untracked", nv::Json::array()}, {"conflicts", nv::Json::array()}}},
      {"unstaged deletion", rec({"1 .D N... 100644 100644 000000 h1 h1 velho.c"}),
       {{"staged", nv::Json::array()}, {"unstaged", {{{"path", "velho.c"}, {"kind", "removido"}}}},
        {"untracked", nv::Json::array()}, {"conflicts", nv::Json::array()}}},
      {"added then modified", rec({"1 AM N... 000000 100644 100644 h0 h1 novo.c"}),
       {{"staged", {{{"path", "novo.c"}, {"kind", "novo"}}}}, {"unstaged", {{{"path", "novo.c"}, {"kind", "modificado"}}}},
        {"untracked", nv::Json::array()}, {"conflicts", nv::Json::array()}}},
      {"rename keeps the new path only, even when the old one looks like a record",
       rec({"2 R. N... 100644 100644 100644 h1 h1 R100 novo nome.txt", "1 M. N... 100644 100644 100644 h1 h2 x.c",
            "2 C. N... 100644 100644 100644 h1 h1 C75 copia.txt", "? y.txt"}),
       {{"staged", {{{"path", "novo nome.txt"}, {"kind", "renomeado"}}, {{"path", "copia.txt"}, {"kind", "renomeado"}}}},
        {"unstaged", nv::Json::array()}, {"untracked", nv::Json::array()}, {"conflicts", nv::Json::array()}}},
      {"conflict is unstaged and never staged", rec({"u UU N... 100644 100644 100644 100644 h1 h2 h3 conflito.c"}),
       {{"staged", nv::Json::array()}, {"unstaged", {{{"path", "conflito.c"}, {"kind", "modificado"}}}},
        {"untracked", nv::Json::array()}, {"conflicts", {"conflito.c"}}}},
      {"untracked with blanks, type change, headers and ignored skipped",
       rec({"# branch.oid abc", "? meu arquivo.txt", "! build/", "1 .T N... 100644 120000 120000 h1 h1 link",
            "", "12 xx", "1 M. N... 100644 100644", "1 M. N... 100644 100644 100644 h1 h2 "}),
       {{"staged", nv::Json::array()}, {"unstaged", {{{"path", "link"}, {"kind", "modificado"}}}},
        {"untracked", {"meu arquivo.txt"}}, {"conflicts", nv::Json::array()}}},
      {"invalid bytes are replaced", std::string("? a\xff.txt") + '\0',
       {{"staged", nv::Json::array()}, {"unstaged", nv::Json::array()}, {"untracked", {"a\xEF\xBF\xBD.txt"}},
        {"conflicts", nv::Json::array()}}},
  };
  // The case name is added to the message because the loop shares one line for all cases.
  for (const auto& c : cases) EXPECT_EQ(git_status_json(git_status_records_parse(c.out)), c.want) << c.name;
}

TEST(GitStatusParse, RealRepositoryCountsEveryKindOfChange) {
  TempDir t;
  std::string r = t.str();
  sh(r, "git init -q -b main && printf 'a\\n' > a.txt && printf 'b\\n' > b.txt && printf 'c\\n' > 'meu arquivo.txt' "
        "&& git add . && git commit -qm base");
  // Right after a commit git prints no records, so this covers empty output: success with four
  // empty lists, not an error.
  auto clean = git_status_parse(r);
  ASSERT_TRUE(clean.ok()) << clean.error;
  EXPECT_EQ(git_status_json(*clean.status),
            (nv::Json{{"staged", nv::Json::array()}, {"unstaged", nv::Json::array()}, {"untracked", nv::Json::array()},
                      {"conflicts", nv::Json::array()}}));

  // Each file gets a different history: a.txt is only renamed, b.txt is changed but not staged,
  // while 'meu arquivo.txt' and novo.c are staged and then changed again, so both must appear in
  // two lists. The solto folder is never added.
  sh(r, "git mv a.txt renomeado.txt && printf 'b2\\n' > b.txt && printf 'x\\n' > 'meu arquivo.txt' && "
        "git add 'meu arquivo.txt' && printf 'y\\n' >> 'meu arquivo.txt' && mkdir -p solto/sub && "
        "touch solto/1 solto/2 solto/sub/3 && printf 'n\\n' > novo.c && git add novo.c && printf 'm\\n' >> novo.c");
  auto st = git_status_parse(r);
  ASSERT_TRUE(st.ok()) << st.error;
  nv::Json j = git_status_json(*st.status);
  // The comparison depends on order, here git's own order by path. The old name a.txt must not
  // show up: it arrives as the separate record after the rename.
  EXPECT_EQ(j["staged"], (nv::Json{{{"path", "meu arquivo.txt"}, {"kind", "modificado"}},
                                   {{"path", "novo.c"}, {"kind", "novo"}},
                                   {{"path", "renomeado.txt"}, {"kind", "renomeado"}}}));
  EXPECT_EQ(j["unstaged"], (nv::Json{{{"path", "b.txt"}, {"kind", "modificado"}},
                                     {{"path", "meu arquivo.txt"}, {"kind", "modificado"}},
                                     {{"path", "novo.c"}, {"kind", "modificado"}}}));
  // Single files, the nested one included, show that --untracked-files=all is in force; git's
  // default would report just the folder "solto/".
  EXPECT_EQ(j["untracked"], (nv::Json{"solto/1", "solto/2", "solto/sub/3"}));
  EXPECT_EQ(j["conflicts"], nv::Json::array());
}

TEST(GitStatusParse, ConflictedMergeAndRefusals) {
  TempDir t;
  std::string r = t.str();
  // Both branches rewrite the only line of f.c, so the merge has to conflict. The merge then exits
  // non-zero, and `|| true` keeps that expected failure from failing the whole command.
  sh(r, "git init -q -b main && echo base > f.c && git add f.c && git commit -qm base && "
        "git checkout -qb outro && echo outro > f.c && git commit -qam outro && git checkout -q main && "
        "echo main > f.c && git commit -qam main && (git merge -q outro >/dev/null 2>&1 || true)");
  auto st = git_status_parse(r);
  ASSERT_TRUE(st.ok()) << st.error;
  nv::Json j = git_status_json(*st.status);
  // One conflicted file appears in two lists, `conflicts` and `unstaged`, and must stay out of
  // `staged`.
  EXPECT_EQ(j["conflicts"], nv::Json{"f.c"});
  EXPECT_EQ(j["unstaged"], (nv::Json{{{"path", "f.c"}, {"kind", "modificado"}}}));
  EXPECT_EQ(j["staged"], nv::Json::array());

  // The folder "sem" lies inside the repository made above, where git itself would find the
  // parent's .git. The expected "sem-git" shows that the check asks about the folder itself and
  // runs before git.
  sh(t.str(), "mkdir -p sem");
  struct Case {
    std::string folder, error;
  } refusals[] = {{t.at("sem"), "sem-git"}, {t.at("nada"), "pasta `" + t.at("nada") + "` não existe"}};
  for (const auto& c : refusals) EXPECT_EQ(git_status_parse(c.folder).error, c.error) << c.folder;
}

TEST(GitStatusCommand, AnswersThroughTheDispatcher) {
  TempDir t;
  // Nothing is committed here, so the status must also work on a branch that has no commit yet.
  sh(t.str(), "git init -q -b main && touch novo.txt");
  nv::app::Dispatcher d(std::make_shared<nv::app::StateRegistry>(), nv::app::make_inline_executor());
  // The command has to be registered before call_now can find it by name.
  register_state_commands(d);
  nv::app::Invocation inv;
  inv.name = "git_status";
  inv.payload = {{"root", t.str()}};
  auto [ok, text] = d.call_now(inv);
  ASSERT_TRUE(ok) << text;
  // Compared as text, so the order of the keys and the absence of blanks are part of what is
  // checked, unlike in the JSON comparisons above.
  EXPECT_EQ(text, R"({"staged":[],"unstaged":[],"untracked":["novo.txt"],"conflicts":[]})");
  // Only the payload changes; the same command is called again with a folder that was never
  // created. The refusal must reach the caller word for word, with the first value false.
  inv.payload = {{"root", t.at("x")}};
  auto [ok2, err] = d.call_now(inv);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(err, "pasta `" + t.at("x") + "` não existe");
}
