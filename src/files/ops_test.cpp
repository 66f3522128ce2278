#include "src/files/ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "src/bus/dispatcher.h"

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
