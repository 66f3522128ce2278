// Every help screen byte for byte against the stored texts, through the executable.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/process.h"

using namespace nv;

namespace {
// Runs the built executable without the display variables, so an invocation wrongly taken as a
// window launch has no display to open on; the timeout keeps a hung one from blocking the suite.
ProcessResult norvane(std::vector<std::string> args) {
  ProcessSpec s;
  s.argv = {std::string(NV_TEST_BUILD_DIR) + "/norvane"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  s.timeout = std::chrono::seconds(30);
  return run_process(s);
}
// A missing file records a failure with its name and yields an empty text, so the remaining checks
// still run.
std::string golden(const std::string& name) {
  auto text = read_file(std::string(NV_TEST_SOURCE_DIR) + "/tests/cli/golden/help-" + name + ".txt");
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}
}  // namespace

TEST(HelpTexts, EveryTopicMatchesItsStoredText) {
  for (const char* topic : {"run", "open", "logs", "doctor", "status", "cancel", "update", "engines", "history"}) {
    std::string expected = golden(topic);
    // Four spellings of the same request must print identical bytes; --json doesn't turn help into
    // JSON.
    for (auto args : {std::vector<std::string>{topic, "--help"}, std::vector<std::string>{"-h", topic},
                      std::vector<std::string>{"--json", "-h", topic}, std::vector<std::string>{"help", topic}}) {
      auto r = norvane(args);
      EXPECT_EQ(r.exit_code, 0) << topic;
      EXPECT_EQ(r.out, expected) << topic << " via " << args[0];
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(HelpTexts, GeneralAndUnknownTopicsAndReserved) {
  std::string general = golden("general");
  // A topic nobody knows and the internal word both succeed with exit code 0 and the general
  // screen.
  for (auto args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"--help", "nada"},
                    std::vector<std::string>{"__supervise", "--help"}, std::vector<std::string>{"-q", "-h"},
                    std::vector<std::string>{"help"}, std::vector<std::string>{"help", "nada"}}) {
    auto r = norvane(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, general) << args.back();
  }
  auto plan = norvane({"plan", "--help"});
  EXPECT_EQ(plan.out, "Uso: norvane plan\n\n`plan` ainda não está disponível na CLI (em breve).\n");
  // Asking for help on a reserved word prints a notice, but running it fails with the usage error
  // code.
  auto reserved = norvane({"plan"});
  EXPECT_EQ(reserved.exit_code, 2);
  EXPECT_EQ(reserved.err, "norvane: plan: em breve\n");
  // Version wins over help here, and --json still shapes its output.
  auto v = norvane({"--json", "-h", "-V"});
  EXPECT_EQ(v.out, "{\"name\":\"norvane\",\"version\":\"2.0.0\"}\n");
  auto usage = norvane({"--bogus", "run"});
  EXPECT_EQ(usage.exit_code, 2);
  // Errors go to stderr alone, so a script reading stdout gets nothing to misparse.
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "norvane: opção desconhecida `--bogus` (veja `norvane --help`)\n");
}
