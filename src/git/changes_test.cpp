// Staging, commits, hunk revert and the stash on scripted repositories.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "src/git/changes.h"
#include "src/git/test_repo.h"

using namespace nv::git;
using nv::git::testing::Project;

namespace {
// Builds hashes in the case git does not print, for inputs the code must fold. The unsigned char
// cast is needed because toupper is undefined for negative values.
std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}
}  // namespace

TEST(GitPaths, StageUnstageRestoreTable) {
  Project p(false);
  p.write("a.txt", "a\nmudou\n");
  // The three new names hold a space, a leading dash and a glob character, so option parsing or
  // globbing would show up as wrong counts.
  p.write("com espaço.txt", "e\n");
  p.write("-v", "opcao\n");
  p.write("*", "estrela\n");
  // Padded entries are trimmed and the blank one is dropped, so four inputs stage three files and
  // leave only `*` untracked.
  EXPECT_EQ(p.ok("git_add", {{"root", p.root}, {"paths", {" a.txt", "", "com espaço.txt ", "-v"}}}), nullptr);
  auto st = p.ok("git_status", {{"root", p.root}});
  EXPECT_EQ(st["staged"].size(), 3u) << st.dump();
  EXPECT_EQ(st["untracked"], nv::Json{"*"});
  EXPECT_EQ(p.ok("git_add", {{"root", p.root}, {"paths", {"*"}}}), nullptr);
  // Four files are staged at this point; taking out a.txt and the literal `*` leaves two, while a
  // glob would have left none.
  EXPECT_EQ(p.ok("git_unstage", {{"root", p.root}, {"paths", {"a.txt", "*"}}}), nullptr);
  st = p.ok("git_status", {{"root", p.root}});
  EXPECT_EQ(st["staged"].size(), 2u) << "the glob unstaged the file named *, not everything: " << st.dump();
  // After the unstage the index holds the committed a.txt again, so restoring from it brings back
  // "a\n".
  EXPECT_EQ(p.ok("git_restore_worktree", {{"root", p.root}, {"paths", {"a.txt"}}}), nullptr);
  EXPECT_EQ(p.read("a.txt"), "a\n");

  // The second row has both a missing folder and a blank list, which fixes the order: the folder
  // is reported first. `../fora` shows that a path git itself refuses comes back with the command
  // line, exit status and stderr.
  struct Refusal {
    std::string cmd;
    nv::Json args;
    std::string error;
  } refusals[] = {
      {"git_add", {{"root", p.root}, {"paths", {" ", ""}}}, "nenhum arquivo informado"},
      {"git_add", {{"root", p.t.at("nada")}, {"paths", {" "}}}, "pasta `" + p.t.at("nada") + "` não existe"},
      {"git_unstage", {{"root", p.root}, {"paths", nv::Json::array()}}, "nenhum arquivo informado"},
      {"git_add", {{"root", p.root}, {"paths", "a.txt"}}, "invalid args `paths` for command `git_add`: invalid type: string \"a.txt\", expected a sequence"},
      {"git_restore_worktree", {{"root", p.root}, {"paths", {"../fora"}}}, "`git restore -- ../fora` falhou (exit status: 128): fatal: ../fora: '../fora' is outside repository at '" + p.root + "'"},
  };
  for (const auto& r : refusals) EXPECT_EQ(p.err(r.cmd, r.args), r.error) << r.args.dump();
}

TEST(GitRemoveUntracked, OnlyUntrackedRegularFilesInsideTheProject) {
  Project p(false);
  // Sets up untracked solto.txt, `-rf` and d/b.txt, ignored ign.txt, and two untracked links: elo
  // to a file inside the project and fuga to one outside it.
  p.git("printf 'x\\n' > solto.txt && printf 'y\\n' > '-rf' && mkdir d && printf 'z\\n' > d/b.txt && "
        "printf 'ign.txt\\n' > .gitignore && git add .gitignore && git commit -qm ign && touch ign.txt && "
        "ln -s a.txt elo && ln -s /etc/hostname fuga");
  // elo resolves inside the project and is listed as untracked, so only the regular file check
  // stops it; fuga is stopped earlier because its target lies outside. `./solto.txt` names an
  // existing untracked file but not in git's spelling.
  struct Case {
    std::string path, error;
  } refusals[] = {
      {"a.txt", "`a.txt` não é um arquivo não rastreado (tracked, ignorado ou inexistente)"},
      {"ign.txt", "`ign.txt` não é um arquivo não rastreado (tracked, ignorado ou inexistente)"},
      {"./solto.txt", "`./solto.txt` não é um arquivo não rastreado (tracked, ignorado ou inexistente)"},
      {"nada.txt", "arquivo `nada.txt` inacessível: No such file or directory"},
      {"../work/solto.txt", "caminho `../work/solto.txt` fora do projeto"},
      {p.root + "/solto.txt", "caminho `" + p.root + "/solto.txt` fora do projeto"},
      {"elo", "`elo` não é um arquivo regular"},
      {"fuga", "caminho `fuga` fora do projeto"},
  };
  for (const auto& c : refusals) {
    // The valid path stands first in the list, so deleting while still checking would remove it
    // and fail the next expectation.
    EXPECT_EQ(p.err("git_remove_untracked", {{"root", p.root}, {"paths", {"solto.txt", c.path}}}), c.error) << c.path;
    EXPECT_TRUE(std::filesystem::exists(p.root + "/solto.txt")) << "nothing is deleted when one path is refused";
  }
  EXPECT_EQ(p.ok("git_remove_untracked", {{"root", p.root}, {"paths", {"solto.txt", "-rf", "d/b.txt"}}}), nullptr);
  for (auto gone : {"solto.txt", "-rf", "d/b.txt"}) EXPECT_FALSE(std::filesystem::exists(p.root + "/" + gone)) << gone;
  EXPECT_TRUE(std::filesystem::exists(p.root + "/a.txt"));
}

TEST(GitCommit, CommitsAmendsAndRefuses) {
  Project p;
  EXPECT_EQ(p.err("git_commit", {{"root", p.root}, {"message", " \n "}}), "mensagem de commit vazia");
  EXPECT_EQ(p.err("git_commit", {{"root", p.root}, {"message", "nada"}}), "nenhum arquivo staged para commitar");
  p.write("b.txt", "b\n");
  p.git("git add b.txt");
  // After trimming, the message is exactly `--amend`. If git took it as an option, the commit
  // count below would stay at 1 instead of reaching 2.
  auto hash = p.ok("git_commit", {{"root", p.root}, {"message", "  --amend \n"}});
  EXPECT_EQ(hash, p.git("git rev-parse --short HEAD").substr(0, 7));
  EXPECT_EQ(p.git("git log -1 --format=%s"), "--amend\n");
  EXPECT_EQ(p.git("git rev-list --count HEAD"), "2\n");

  // The new commit is ahead of the upstream, so the ancestor test says no and the amend runs
  // without permission.
  auto amended = p.ok("git_commit_amend", {{"root", p.root}, {"message", "corrigido"}, {"allowPublished", false}});
  EXPECT_EQ(amended["status"], "amended");
  EXPECT_EQ(amended["hash"], p.git("git rev-parse --short HEAD").substr(0, 7));
  // Pushing makes origin/main contain HEAD, which turns the same request into a published answer;
  // HEAD must then stay where it was.
  p.git("git push -q 2>/dev/null");
  std::string pushed = p.git("git rev-parse HEAD");
  EXPECT_EQ(p.ok("git_commit_amend", {{"root", p.root}, {"message", "de novo"}, {"allowPublished", false}}),
            (nv::Json{{"status", "published"}, {"upstream", "origin/main"}}));
  EXPECT_EQ(p.git("git rev-parse HEAD"), pushed);
  EXPECT_EQ(p.ok("git_commit_amend", {{"root", p.root}, {"message", "de novo"}, {"allowPublished", true}})["status"], "amended");
  EXPECT_EQ(p.git("git log -1 --format=%s"), "de novo\n");

  // The hook refuses on stderr with exit 1, so the expected text proves that its own words reach
  // the caller.
  p.git("printf '#!/bin/sh\\necho gancho recusou >&2\\nexit 1\\n' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit && "
        "printf 'c\\n' > c.txt && git add c.txt");
  EXPECT_EQ(p.err("git_commit", {{"root", p.root}, {"message", "x"}}),
            "`git commit -m x` falhou (exit status: 1): gancho recusou");
}

TEST(GitCommit, FirstCommitOfAnUnbornBranch) {
  Project p(false);
  // checkout --orphan keeps the index, so a.txt is taken out of it to get a branch with neither a
  // commit nor a staged file. The file stays on disk for the later add.
  p.git("git checkout -q --orphan novo && git rm -q --cached a.txt");
  EXPECT_EQ(p.err("git_commit", {{"root", p.root}, {"message", "primeiro"}}), "nenhum arquivo staged para commitar");
  EXPECT_EQ(p.err("git_commit_amend", {{"root", p.root}, {"message", "x"}, {"allowPublished", true}}), "nenhum commit para corrigir");
  p.git("git add a.txt");
  EXPECT_TRUE(p.call("git_commit", {{"root", p.root}, {"message", "primeiro"}}).first);
  EXPECT_EQ(p.git("git rev-list --count HEAD"), "1\n");
}

TEST(GitRevertHunk, ContentCheckedRangesAndTexts) {
  Project p(false);
  p.write("f.txt", "1\n2\n3\n4\n");
  p.git("git add f.txt && git commit -qm f");
  auto hunk = [](std::uint64_t fa, std::uint64_t ta, std::uint64_t fb, std::uint64_t tb, std::string sha) {
    return nv::Json{{"from_a", fa}, {"to_a", ta}, {"from_b", fb}, {"to_b", tb}, {"expected_sha256", sha}};
  };
  struct Case {
    const char* name;
    std::string work;
    nv::Json hunk;
    std::string want;  // file after; or the error
    bool ok;
  } cases[] = {
      {"changed line back", "1\nDOIS\n3\n4\n", hunk(1, 2, 1, 2, nv::sha256_hex("DOIS\n")), "1\n2\n3\n4\n", true},
      {"upper-case hash", "1\nDOIS\n3\n4\n", hunk(1, 2, 1, 2, upper(nv::sha256_hex("DOIS\n"))), "1\n2\n3\n4\n", true},
      {"pure insertion removed", "1\nnovo\n2\n3\n4\n", hunk(1, 1, 1, 2, nv::sha256_hex("novo\n")), "1\n2\n3\n4\n", true},
      {"pure deletion restored", "1\n4\n", hunk(1, 3, 1, 1, nv::sha256_hex("")), "1\n2\n3\n4\n", true},
      {"last line without newline", "1\n2\n3\nx", hunk(3, 4, 3, 4, nv::sha256_hex("x")), "1\n2\n3\n4\n", true},
      {"edited after the diff", "1\nDOIS\n3\n4\n", hunk(1, 2, 1, 2, nv::sha256_hex("dois\n")), "arquivo mudou: f.txt", false},
      {"beyond the file", "1\n2\n", hunk(0, 1, 1, 3, nv::sha256_hex("")),
       "trecho inválido em f.txt: índice [0, 1) de 4 linhas, working tree [1, 3) de 2 linhas", false},
      {"reversed range", "1\n2\n", hunk(2, 1, 0, 0, nv::sha256_hex("")),
       "trecho inválido em f.txt: índice [2, 1) de 4 linhas, working tree [0, 0) de 2 linhas", false},
      {"63 digits", "1\n", hunk(0, 0, 0, 0, std::string(63, 'a')), "trecho inválido em f.txt: expected_sha256 não é sha256 em hex", false},
      {"65 digits", "1\n", hunk(0, 0, 0, 0, std::string(65, 'a')), "trecho inválido em f.txt: expected_sha256 não é sha256 em hex", false},
      {"not hex", "1\n", hunk(0, 0, 0, 0, std::string(63, 'a') + "g"), "trecho inválido em f.txt: expected_sha256 não é sha256 em hex", false},
      {"binary working file", std::string("1\n\0\n", 4), hunk(0, 0, 0, 0, nv::sha256_hex("")), "arquivo binário: f.txt", false},
  };
  for (auto& c : cases) {
    p.write("f.txt", c.work);
    // The path is padded on purpose: it must be trimmed before it is resolved.
    auto [good, text] = p.call("git_revert_hunk", {{"root", p.root}, {"path", " f.txt "}, {"hunk", c.hunk}});
    EXPECT_EQ(good, c.ok) << c.name << ": " << text;
    if (c.ok) EXPECT_EQ(p.read("f.txt"), c.want) << c.name;
    else {
      EXPECT_EQ(text, c.want) << c.name;
      EXPECT_EQ(p.read("f.txt"), c.work) << c.name << ": a refused revert leaves the file untouched";
    }
  }
  p.write("solto.txt", "x\n");
  p.git("ln -s /etc/hostname fora && mkdir d");
  // The hunk sent with these is empty and well formed, so the path alone causes each refusal. fora
  // and d both exist: one is a link leading outside, the other a directory inside.
  struct Refusal {
    std::string path, error;
  } refusals[] = {
      {"solto.txt", "`solto.txt` não está no índice (não rastreado ou em conflito)"},
      {"../f.txt", "caminho `../f.txt` fora do projeto"},
      {"fora", "caminho `fora` fora do projeto"},
      {"d", "`d` não é um arquivo regular"},
      {"nada", "arquivo `nada` inacessível: No such file or directory"},
      {"", "caminho do arquivo vazio"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(p.err("git_revert_hunk", {{"root", p.root}, {"path", r.path}, {"hunk", hunk(0, 0, 0, 0, nv::sha256_hex(""))}}),
              r.error) << r.path;
  // Fields are checked in the order kHunkSpec lists them, so to_a is the first one missing. The
  // refusal comes from reading the arguments, before git_revert_hunk runs.
  EXPECT_EQ(p.err("git_revert_hunk", {{"root", p.root}, {"path", "f.txt"}, {"hunk", {{"from_a", 0}}}}),
            "invalid args `hunk` for command `git_revert_hunk`: missing field `to_a`");
}

// The revert saves as the editor does: a file with a second name is rewritten in place,
// so both names see the reverted text.
TEST(GitRevertHunk, KeepsTheFilesOtherNames) {
  Project p(false);
  p.write("f.txt", "1\n2\n");
  p.git("git add f.txt && git commit -qm f");
  p.write("f.txt", "1\nDOIS\n");
  // Both names share one inode. Saving through a temporary file and a rename would give f.txt a
  // new inode and leave vinculo.txt with DOIS.
  p.git("ln f.txt vinculo.txt");
  nv::Json hunk{{"from_a", 1}, {"to_a", 2}, {"from_b", 1}, {"to_b", 2}, {"expected_sha256", nv::sha256_hex("DOIS\n")}};
  auto [good, text] = p.call("git_revert_hunk", {{"root", p.root}, {"path", "f.txt"}, {"hunk", hunk}});
  ASSERT_TRUE(good) << text;
  EXPECT_EQ(p.read("f.txt"), "1\n2\n");
  EXPECT_EQ(p.read("vinculo.txt"), "1\n2\n");
}

TEST(GitStash, PushPopAnyEntryAndConflicts) {
  Project p(false);
  EXPECT_EQ(p.err("git_stash", {{"root", p.root}}), "nenhuma alteração: nada a guardar");
  p.write("a.txt", "um\n");
  p.write("novo.txt", "n\n");
  auto first = p.ok("git_stash", {{"root", p.root}});
  EXPECT_EQ(first["files"], 2);
  EXPECT_EQ(first["stash"].get<std::string>().size(), 40u);
  // git adds `On main: ` itself; the rest is the message git_stash passes, ending in the branch
  // name.
  EXPECT_EQ(p.git("git stash list --format=%s"), "On main: norvane: main\n");
  p.write("a.txt", "dois\n");
  auto second = p.ok("git_stash", {{"root", p.root}});
  EXPECT_NE(first["stash"], second["stash"]);
  // The first entry has moved to stash@{1} since the second push, so this pops by hash an entry
  // that is not on top, with padding and upper case to be normalised.
  EXPECT_EQ(p.ok("git_stash_pop", {{"root", p.root}, {"stash", " " + upper(first["stash"]) + " "}}), nullptr);
  EXPECT_EQ(p.read("a.txt"), "um\n") << "the older entry came back";
  EXPECT_EQ(p.read("novo.txt"), "n\n");
  EXPECT_EQ(p.err("git_stash_pop", {{"root", p.root}, {"stash", first["stash"]}}),
            "stash `" + first["stash"].get<std::string>() + "` não encontrado");
  // The second entry changes a.txt from "a\n" to "dois\n"; committing "outro\n" makes its pop
  // conflict. The entry must survive that, as the list below confirms.
  p.git("git add -A && git commit -qm base2 && printf 'outro\\n' > a.txt && git commit -qam outro");
  std::string c2 = p.err("git_stash_pop", {{"root", p.root}, {"stash", second["stash"]}});
  EXPECT_EQ(c2.rfind("stash-conflict: `git stash pop stash@{0}` falhou (exit status: 1): ", 0), 0u) << c2;
  EXPECT_EQ(p.git("git stash list --format=%H"), second["stash"].get<std::string>() + "\n");

  // One digit short, one non-hex character at the right length, and an option: the shape check
  // refuses them before git sees them.
  for (std::string bad : {std::string(39, 'a'), std::string(39, 'a') + "z", std::string("--all")})
    EXPECT_EQ(p.err("git_stash_pop", {{"root", p.root}, {"stash", bad}}),
              "stash `" + bad + "` inválido: esperado hash de 40 caracteres hexadecimais");
  // The reset clears the conflict, and the detached HEAD makes git_stash fall back to the short
  // hash as its label.
  p.git("git reset -q --hard && git checkout -q --detach && printf 'd\\n' > a.txt");
  p.ok("git_stash", {{"root", p.root}});
  EXPECT_EQ(p.git("git stash list -1 --format=%s"), "On (no branch): norvane: " + p.git("git rev-parse --short HEAD"));
}
