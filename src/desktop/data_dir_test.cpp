#include "src/desktop/data_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>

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
