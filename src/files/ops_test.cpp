#include "src/files/ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "src/app/windows.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"

#include <map>

using namespace nv;
using namespace nv::files;

namespace {

struct Project {
  std::string root, outside;
  Project() {
    char a[] = "/tmp/nv-ops-XXXXXX";
    char b[] = "/tmp/nv-ops-out-XXXXXX";
    root = ::mkdtemp(a);
    outside = ::mkdtemp(b);
    ::mkdir((root + "/src").c_str(), 0755);
    put("src/a.txt");
    put("notes.md");
  }
  ~Project() {
    remove_tree(root);
    remove_tree(outside);
  }
  void put(const std::string& rel) { EXPECT_EQ(write_file_atomic(root + "/" + rel, "x", 0644), ""); }
  bool exists(const std::string& rel) const {
    struct stat st{};
    return ::lstat((root + "/" + rel).c_str(), &st) == 0;
  }
};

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
  EXPECT_EQ(fs_rename(p.root, p.root + "/notas.md", "notas.md"), p.root + "/notas.md");
  EXPECT_EQ(error_of([&] { fs_rename(p.root, p.root + "/notas.md", "src"); }), "já existe um item chamado `src` nesta pasta");
  EXPECT_TRUE(p.exists("notas.md"));
  EXPECT_EQ(error_of([&] { fs_rename(p.root, p.root + "/falta.md", "x"); }),
            "item `" + p.root + "/falta.md` inacessível: No such file or directory (os error 2)");
  EXPECT_EQ(error_of([&] { fs_rename(p.root, p.root, "outro"); }), "operação recusada na raiz do projeto `" + p.root + "`");
}

TEST(FileOps, DeleteRemovesTreesAndLinksButNeverTheRoot) {
  Project p;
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
  fs_delete(p.root, p.root + "/src/.");
  EXPECT_FALSE(p.exists("src"));
  EXPECT_EQ(::stat((p.outside + "/guardado.txt").c_str(), &st), 0);
  EXPECT_TRUE(p.exists("notes.md"));
}

namespace {

struct Worktrees : nv::app::ProjectsTable {
  std::map<std::string, std::string> rows;  // worktree folder -> project
  std::string record_opened(const std::string&, std::int64_t) override { return ""; }
  std::optional<std::string> worktree_project(const std::string& folder) override {
    auto it = rows.find(folder);
    return it == rows.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

}  // namespace

// The page names the root of every operation, so the root itself is checked: only what
// lies in a project a window shows (or in one of its worktrees) may be changed, and a
// new folder may also be made in a folder the user chose in the folder dialog.
TEST(FileOps, ThePageChangesOnlyWhatTheWindowsShow) {
  Project p, worktree, chosen;
  ::mkdir((p.outside + "/alheia").c_str(), 0755);
  auto states = std::make_shared<nv::app::StateRegistry>();
  auto windows = nv::app::WindowRegistry::with_main();
  auto canon = [](const std::string& s) { return canonical_path(s)->string(); };
  windows->set("main", canon(p.root));
  auto table = std::make_shared<Worktrees>();
  table->rows[canon(worktree.root)] = canon(p.root);
  auto folders = std::make_shared<nv::app::ChosenFolders>();
  folders->add(canon(chosen.root));
  nv::app::Dispatcher d(states, nv::app::make_inline_executor());
  nv::files::register_ops_commands(d);
  auto call = [&](const std::string& cmd, nv::Json args) {
    nv::app::Invocation inv;
    inv.name = cmd;
    inv.payload = std::move(args);
    return d.call_now(inv);
  };
  // Nothing open yet: nothing may be changed.
  EXPECT_EQ(call("fs_create_file", {{"root", p.root}, {"parent", p.root}, {"name", "x"}}),
            std::make_pair(false, "caminho `" + p.root + "` fora dos projetos abertos"));
  states->manage(windows);
  states->manage<nv::app::ProjectsTable>(table);
  states->manage(folders);
  struct Case {
    std::string cmd;
    nv::Json args;
    bool ok;
  } cases[] = {
      {"fs_delete", {{"root", "/"}, {"path", p.outside + "/alheia"}}, false},
      {"fs_delete", {{"root", p.outside}, {"path", p.outside + "/alheia"}}, false},
      {"fs_create_file", {{"root", p.outside}, {"parent", p.outside}, {"name", "x"}}, false},
      {"fs_rename", {{"root", chosen.root}, {"path", chosen.root + "/notes.md"}, {"newName", "y.md"}}, false},
      {"fs_delete", {{"root", chosen.root}, {"path", chosen.root + "/src"}}, false},
      {"fs_create_dir", {{"root", chosen.root}, {"parent", chosen.root}, {"name", "minha-loja"}}, true},
      {"fs_create_file", {{"root", p.root}, {"parent", p.root + "/src"}, {"name", "novo.ts"}}, true},
      {"fs_create_dir", {{"root", p.root + "/src"}, {"parent", p.root + "/src"}, {"name", "sub"}}, true},
      {"fs_rename", {{"root", worktree.root}, {"path", worktree.root + "/notes.md"}, {"newName", "n.md"}}, true},
      {"fs_delete", {{"root", worktree.root}, {"path", worktree.root + "/src"}}, true},
  };
  for (const auto& c : cases) {
    auto [ok, text] = call(c.cmd, c.args);
    EXPECT_EQ(ok, c.ok) << c.cmd << " " << c.args.dump() << ": " << text;
    if (!c.ok) {
      EXPECT_EQ(text, "caminho `" + c.args["root"].get<std::string>() + "` fora dos projetos abertos");
    }
  }
  struct stat st{};
  EXPECT_EQ(::stat((p.outside + "/alheia").c_str(), &st), 0);
  EXPECT_TRUE(chosen.exists("src/a.txt") && chosen.exists("notes.md") && chosen.exists("minha-loja"));
  EXPECT_TRUE(p.exists("src/novo.ts") && p.exists("src/sub"));
  EXPECT_TRUE(worktree.exists("n.md") && !worktree.exists("src"));
}
