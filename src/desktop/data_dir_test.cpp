#include "src/desktop/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/temp_dir.h"

using namespace nv::app;

namespace {

EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  std::optional<std::string> expected;
};

TEST(DataDir, ResolutionTable) {
  const Case cases[] = {
      {"override trimmed", {{"NORVANE_DATA_DIR", "  /tmp/x \t"}, {"HOME", "/home/u"}}, "/tmp/x"},
      {"blank override ignored", {{"NORVANE_DATA_DIR", "   "}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.norvane.app"},
      {"empty override ignored", {{"NORVANE_DATA_DIR", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.norvane.app"},
      {"relative override kept", {{"NORVANE_DATA_DIR", "dados"}}, "dados"},
      {"override wins over xdg", {{"NORVANE_DATA_DIR", "/d"}, {"XDG_DATA_HOME", "/xdg"}}, "/d"},
      {"absolute xdg", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/com.norvane.app"},
      {"xdg with trailing slash", {{"XDG_DATA_HOME", "/xdg/"}}, "/xdg/com.norvane.app"},
      {"relative xdg ignored", {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.norvane.app"},
      {"empty xdg ignored", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.norvane.app"},
      {"relative xdg without home", {{"XDG_DATA_HOME", "xdg"}}, std::nullopt},
      {"empty home used unchanged", {{"HOME", ""}}, ".local/share/com.norvane.app"},
      {"invalid utf-8 override counts as absent", {{"NORVANE_DATA_DIR", "/d\xff"}, {"HOME", "/h"}},
       "/h/.local/share/com.norvane.app"},
      {"home taken as raw bytes", {{"HOME", "/h\xff"}}, "/h\xff/.local/share/com.norvane.app"},
      {"nothing set", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto dir = data_dir_resolve(&error, fake_env(c.env));
    EXPECT_EQ(dir, c.expected) << c.what;
    if (!c.expected) {
      EXPECT_EQ(error, "diretório de dados indisponível (defina NORVANE_DATA_DIR ou HOME)") << c.what;
    }
    std::string app_error;
    EXPECT_EQ(app_data_dir(&app_error, fake_env(c.env)), c.expected) << c.what;
    if (!c.expected) {
      EXPECT_EQ(app_error, "asset not found: app data dir") << c.what;
    }
  }
}

TEST(DataDir, Pick) {
  EXPECT_EQ(data_dir_pick(" a ", "b"), "a");
  EXPECT_EQ(data_dir_pick(" ", "b"), "b");
  EXPECT_EQ(data_dir_pick(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace

TEST(DataDir, PidFileReadTable) {
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"4242\n", 4242},
      {"  4242  \n", 4242},
      {"+17", 17},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {nullptr, std::nullopt},
  };
  std::string path = ::testing::TempDir() + "/gui.pid." + std::to_string(::getpid());
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.text) std::ofstream(path) << c.text;
    EXPECT_EQ(pid_file_read(path), c.value) << (c.text ? c.text : "(sem arquivo)");
  }
  std::filesystem::remove(path);
}

namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 01000000;
  return st.st_mode & 07777;
}

void put(const std::filesystem::path& p, unsigned mode) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

}  // namespace

// The data folder holds every project's conversations and logs: a new one is made
// private, and one an older version left readable by every local user is tightened.
TEST(DataDir, MadePrivateNewAndOld) {
  nv::testing::TempDir t("nv-data-private");
  ::umask(022);
  std::string fresh = t.at("novo/share/com.norvane.app");
  ASSERT_EQ(data_dir_make_private(fresh), "");
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(t.at("novo/share")), 0700u);  // missing parents too, as the base-directory rules ask

  namespace fs = std::filesystem;
  fs::path old = t.path / "antigo";
  fs::path outside = t.path / "alheio.txt";
  put(outside, 0644);
  const char* files[] = {"norvane.sqlite", "norvane.sqlite-wal", "norvane.sqlite-shm", "logs/app.log", "logs/app.log.1",
                         "logs/0123abcd/r1.log", "conversations/c1.jsonl"};
  for (const char* f : files) put(old / f, 0644);
  for (const char* d : {"", "logs", "logs/0123abcd", "conversations"}) ::chmod((old / d).c_str(), 0755);
  // A link in the folder leads nowhere the tightening goes.
  fs::create_symlink(outside, old / "conversations" / "link.jsonl");
  fs::path elsewhere = t.path / "outra-pasta";
  put(elsewhere / "app.log", 0644);
  fs::create_symlink(elsewhere, old / "logs" / "ligada");
  ASSERT_EQ(data_dir_make_private(old.string()), "");
  for (const char* d : {"", "logs", "logs/0123abcd", "conversations"}) EXPECT_EQ(mode_of(old / d), 0700u) << d;
  for (const char* f : files) EXPECT_EQ(mode_of(old / f), 0600u) << f;
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(mode_of(elsewhere / "app.log"), 0644u);
  // The data folder itself may be a link the user made to where the data lives.
  fs::path real = t.path / "dados-reais";
  put(real / "norvane.sqlite", 0644);
  ::chmod(real.c_str(), 0755);
  fs::create_symlink(real, t.path / "dados-ligados");
  ASSERT_EQ(data_dir_make_private((t.path / "dados-ligados").string()), "");
  EXPECT_EQ(mode_of(real), 0700u);
  EXPECT_EQ(mode_of(real / "norvane.sqlite"), 0600u);
  // Owner bits stay as they were; running it again changes nothing.
  ::chmod((old / "logs" / "app.log").c_str(), 0400);
  ASSERT_EQ(data_dir_make_private(old.string()), "");
  EXPECT_EQ(mode_of(old / "logs" / "app.log"), 0400u);
}
