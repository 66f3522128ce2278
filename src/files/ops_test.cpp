/*
 * Exercises creating, renaming and deleting on real folders, first by direct calls and then as
 * commands through a dispatcher. The direct tests compare returned paths, exact error texts and
 * what is left on disk, since a refusal has to leave the files alone. The command test adds a
 * scope object that is asked about the project root and records the question. Within a test the
 * steps build on one another, so their order matters.
 */
#include "src/files/ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::files;

namespace {

// Gives a test fresh folders: a project holding `src/a.txt` and `notes.md`, and a second folder
// that counts as outside. The folder objects are declared before the strings because members are
// initialised in that order and the strings read their paths.
struct Project {
  nv::testing::TempDir root_folder{"nv-ops"}, outside_folder{"nv-ops-out"};
  std::string root = root_folder.str(), outside = outside_folder.str();
  Project() {
    ::mkdir((root + "/src").c_str(), 0755);
    put("src/a.txt");
    put("notes.md");
  }
  void put(const std::string& rel) { EXPECT_EQ(write_file_atomic(root + "/" + rel, "x", 0644), ""); }
  // Uses `lstat`, which doesn't follow a final link, so a dangling link still counts as present.
  bool exists(const std::string& rel) const {
    struct stat st{};
    return ::lstat((root + "/" + rel).c_str(), &st) == 0;
  }
};

// An empty result means that `f` threw no `CommandError`. Other exception types pass through and
// fail the test.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const nv::app::CommandError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(FileOps, NamesAreCheckedFirst) {
  // The case with a NUL needs its length of 4, as a plain literal would end after `a`. Control
  // characters come back escaped in the message. Spaces around a name and a leading dot are
  // accepted.
  struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "nome inválido: vazio"},
      {"a/b", "nome inválido `a/b`: contém separador de caminho"},
      {"a\\b", "nome inválido `a\\b`: contém separador de caminho"},
      {"a\tb", "nome inválido `a\\tb`: contém caractere de controle"},
      {std::string("a\0b\x7f", 4), "nome inválido `a\\0b\\u{7f}`: contém caractere de controle"},
      {".", "nome inválido `.`"},
      {"..", "nome inválido `..`"},
      {" .oculto ", ""},
  };
  for (auto& c : cases) EXPECT_EQ(error_of([&] { entry_name_check(c.name); }), c.error) << c.name;
  // The name is refused before the bad root is noticed.
  EXPECT_EQ(error_of([] { fs_create_dir("relativo", "relativo", ""); }), "nome inválido: vazio");
}

TEST(FileOps, CreatesOnlyInsideTheProject) {
  Project p;
  EXPECT_EQ(fs_create_dir(p.root, p.root + "/src", "novo"), p.root + "/src/novo");
  EXPECT_TRUE(p.exists("src/novo"));
  EXPECT_EQ(fs_create_file(p.root, p.root + "/src/novo/", "x.ts"), p.root + "/src/novo/x.ts");
  // The welcome screen creates a project folder with the parent as its own root.
  EXPECT_EQ(fs_create_dir(p.outside, p.outside, "minha-loja"), p.outside + "/minha-loja");

  EXPECT_EQ(error_of([&] { fs_create_file(p.root, p.root + "/src", "a.txt"); }),
            "não foi possível criar o arquivo `a.txt`: File exists (os error 17)");
  EXPECT_EQ(error_of([&] { fs_create_dir(p.root, p.root + "/src", "novo"); }),
            "não foi possível criar a pasta `novo`: File exists (os error 17)");
  EXPECT_EQ(error_of([&] { fs_create_dir(p.root, p.root + "/notes.md", "x"); }), "`" + p.root + "/notes.md` não é uma pasta");
  EXPECT_EQ(error_of([&] { fs_create_dir(p.root, p.outside, "x"); }), "caminho `" + p.outside + "` fora do projeto");
  // `/src/../src` leads back into the project, but it is refused all the same instead of being
  // resolved.
  EXPECT_EQ(error_of([&] { fs_create_dir(p.root, p.root + "/src/../src", "x"); }),
            "caminho `" + p.root + "/src/../src` fora do projeto");
  // A dangling link already holds the name.
  ASSERT_EQ(::symlink("/nao/existe", (p.root + "/solto").c_str()), 0);
  EXPECT_NE(error_of([&] { fs_create_file(p.root, p.root, "solto"); }), "");
}

TEST(FileOps, RenameKeepsItsFolderAndNeverOverwrites) {
  Project p;
  EXPECT_EQ(fs_rename(p.root, p.root + "/notes.md", "notas.md"), p.root + "/notas.md");
  EXPECT_TRUE(p.exists("notas.md"));
  EXPECT_FALSE(p.exists("notes.md"));
  // Renaming an item to the name it already has succeeds; it isn't taken for a clash with itself.
  EXPECT_EQ(fs_rename(p.root, p.root + "/notas.md", "notas.md"), p.root + "/notas.md");
  EXPECT_EQ(error_of([&] { fs_rename(p.root, p.root + "/notas.md", "src"); }), "já existe um item chamado `src` nesta pasta");
  EXPECT_TRUE(p.exists("notas.md"));
  EXPECT_EQ(error_of([&] { fs_rename(p.root, p.root + "/falta.md", "x"); }),
            "item `" + p.root + "/falta.md` inacessível: No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { fs_rename(p.root, p.root, "outro"); }), "operação recusada na raiz do projeto `" + p.root + "`");
}

TEST(FileOps, DeleteRemovesTreesAndLinksButNeverTheRoot) {
  Project p;
  // Three spellings of the same folder, so the root has to be recognised by more than comparing
  // strings. The message repeats the path as it was given.
  for (const std::string& root_path : {p.root, p.root + "/.", p.root + "/"})
    EXPECT_EQ(error_of([&] { fs_delete(p.root, root_path); }), "operação recusada na raiz do projeto `" + root_path + "`");
  EXPECT_EQ(error_of([&] { fs_delete(p.root, p.outside); }), "caminho `" + p.outside + "` fora do projeto");

  // A link to a folder outside goes away as a link; what it pointed to stays.
  EXPECT_EQ(write_file_atomic(p.outside + "/guardado.txt", "x", 0644), "");
  ASSERT_EQ(::symlink(p.outside.c_str(), (p.root + "/src/fora").c_str()), 0);
  fs_delete(p.root, p.root + "/src/fora");
  EXPECT_FALSE(p.exists("src/fora"));
  struct stat st{};
  EXPECT_EQ(::stat((p.outside + "/guardado.txt").c_str(), &st), 0);

  // A folder goes with everything below it, links inside removed as links.
  ASSERT_EQ(::symlink(p.outside.c_str(), (p.root + "/src/elo").c_str()), 0);
  // A trailing `/.` is accepted for a folder below the root and stands for that folder, while the
  // same ending on the root was refused above.
  fs_delete(p.root, p.root + "/src/.");
  EXPECT_FALSE(p.exists("src"));
  EXPECT_EQ(::stat((p.outside + "/guardado.txt").c_str(), &st), 0);
  EXPECT_TRUE(p.exists("notes.md"));
}

namespace {

// Answers as the window process would for the roots it was told, and notes each question.
struct Scope : nv::files::PageScope {
  std::set<std::string> allowed;
  std::vector<std::pair<std::string, bool>> asked;
  bool may_change_under(const std::string& canonical_root, bool creating) override {
    asked.emplace_back(canonical_root, creating);
    return allowed.count(canonical_root) != 0;
  }
};

}  // namespace

// The page names the root of every operation, so the root itself is checked: each
// operation asks the window process's scope about the canonical form of the root it was
// given, saying whether it makes a new item; without a scope the page changes nothing.
TEST(FileOps, EveryOperationAsksTheScopeOfItsRoot) {
  Project p;
  // The canonical form is what the scope should be asked about, while error texts keep the
  // caller's spelling; the two differ below because `spelled` goes through a link.
  const std::string canon = canonical_path(p.root)->string();
  auto states = std::make_shared<nv::app::StateRegistry>();
  nv::app::Dispatcher d(states, nv::app::make_inline_executor());
  nv::files::register_ops_commands(d);
  auto call = [&](const std::string& cmd, nv::Json args) {
    nv::app::Invocation inv;
    inv.name = cmd;
    inv.payload = std::move(args);
    return d.call_now(inv);
  };
  // The root as the page may name it: through a link to the project.
  const std::string spelled = p.outside + "/atalho";
  ASSERT_EQ(::symlink(p.root.c_str(), spelled.c_str()), 0);
  EXPECT_EQ(call("fs_create_file", {{"root", spelled}, {"parent", p.root}, {"name", "x"}}),
            std::make_pair(false, "caminho `" + spelled + "` fora dos projetos abertos"));
  EXPECT_FALSE(p.exists("x"));

  auto scope = std::make_shared<Scope>();
  // The type is given explicitly so the object is registered as a `PageScope`, the interface, and
  // not as the test's own `Scope`.
  states->manage<nv::files::PageScope>(scope);
  struct Case {
    std::string cmd;
    nv::Json args;
    bool creating;
    std::string made;  // what exists afterwards
  } cases[] = {
      {"fs_create_file", {{"root", spelled}, {"parent", p.root + "/src"}, {"name", "novo.ts"}}, true, "src/novo.ts"},
      {"fs_create_dir", {{"root", spelled}, {"parent", p.root + "/src"}, {"name", "sub"}}, true, "src/sub"},
      {"fs_rename", {{"root", spelled}, {"path", p.root + "/notes.md"}, {"newName", "n.md"}}, false, "n.md"},
      {"fs_delete", {{"root", spelled}, {"path", p.root + "/n.md"}}, false, ""},
  };
  // The refusing round comes first: it changes nothing, so the allowing round starts from the same
  // files. In that round the cases depend on their order, as `fs_rename` makes the `n.md` that
  // `fs_delete` then removes.
  for (bool allowed : {false, true}) {
    scope->allowed = allowed ? std::set<std::string>{canon} : std::set<std::string>{};
    for (const auto& c : cases) {
      scope->asked.clear();
      auto [ok, text] = call(c.cmd, c.args);
      EXPECT_EQ(ok, allowed) << c.cmd << ": " << text;
      if (!allowed) EXPECT_EQ(text, "caminho `" + spelled + "` fora dos projetos abertos") << c.cmd;
      // Exactly one question per call, since `asked` was cleared just before it.
      EXPECT_EQ(scope->asked, (std::vector<std::pair<std::string, bool>>{{canon, c.creating}})) << c.cmd;
      if (allowed && !c.made.empty()) EXPECT_TRUE(p.exists(c.made)) << c.cmd;
    }
  }
  EXPECT_TRUE(p.exists("src/a.txt") && !p.exists("notes.md") && !p.exists("n.md"));
}
