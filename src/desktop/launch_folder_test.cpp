#include "src/desktop/launch_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "tests/support/temp_dir.h"

using namespace nv::app;
namespace fs = std::filesystem;

namespace {

using nv::testing::TempDir;

}  // namespace

TEST(LaunchFolder, ProjectArgResolve) {
  TempDir t;
  fs::create_directories(t.path / "proj" / "sub");
  { std::ofstream(t.path / "arquivo") << "x"; }
  fs::create_directory_symlink(t.path / "proj", t.path / "atalho");
  const std::string cwd = (t.path / "proj").string();
  struct Case {
    std::optional<std::string> word;
    std::optional<std::string> expected;
    std::string error;
  } cases[] = {
      {std::nullopt, cwd, ""},
      {"", cwd, ""},
      {"  ", cwd, ""},
      {".", cwd, ""},
      {" sub ", std::nullopt, "pasta `" + cwd + "/ sub ` não encontrada: No such file or directory"},
      {"sub", cwd + "/sub", ""},
      {"../atalho", cwd, ""},
      {(t.path / "atalho").string(), cwd, ""},
      {"nada", std::nullopt, "pasta `" + cwd + "/nada` não encontrada: No such file or directory"},
      {"../arquivo", std::nullopt, "`" + cwd + "/../arquivo` não é uma pasta"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(project_arg_resolve(c.word, cwd, &error), c.expected) << c.word.value_or("<none>");
    EXPECT_EQ(error, c.error) << c.word.value_or("<none>");
  }
}

// A folder name with a trailing blank, a line feed or bytes that are not UTF-8 is
// its own folder, with or without a sibling whose name looks the same once trimmed
// or once its bytes are replaced: it resolves to itself or is refused, never to the
// sibling.
TEST(LaunchFolder, ProjectArgResolveKeepsTheExactName) {
  const std::string bad = "proj\xff";
  const std::string replaced = "proj\xef\xbf\xbd";
  struct Case {
    std::string name, sibling;
    bool refused;
  } cases[] = {
      {"proj ", "", false},       {"proj ", "proj", false},     {"proj\n", "", false},
      {"proj\n", "proj", false},  {"\tproj", "proj", false},    {bad, "", true},
      {bad, replaced, true},      {bad, "proj", true},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::create_directory(t.path / c.name);
    if (!c.sibling.empty()) fs::create_directory(t.path / c.sibling);
    for (const auto& word : {c.name, (t.path / c.name).string()}) {
      std::string error;
      auto got = project_arg_resolve(word, t.path.string(), &error);
      if (c.refused) {
        EXPECT_EQ(got, std::nullopt) << word;
        EXPECT_EQ(error, "o caminho da pasta `" + nv::escape_quoted(nv::utf8_sanitize((t.path / c.name).string())) +
                             "` não é UTF-8 válido; renomeie a pasta");
      } else {
        EXPECT_EQ(got, (t.path / c.name).string()) << nv::escape_quoted(word);
        EXPECT_EQ(error, "");
      }
    }
  }
  // A folder below one whose name is not UTF-8, reached from there as the current
  // directory, is refused the same way.
  TempDir t;
  fs::create_directories(t.path / bad / "sub");
  std::string error;
  EXPECT_EQ(project_arg_resolve(std::nullopt, (t.path / bad / "sub").string(), &error), std::nullopt);
  EXPECT_NE(error.find("não é UTF-8 válido"), std::string::npos) << error;
}
