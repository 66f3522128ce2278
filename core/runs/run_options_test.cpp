/*
 * Checks, without starting any process, how run options become arguments and environment and how a
 * run's end is worded. Most tests walk a table of JSON texts, parse each one and compare the whole
 * result, so a change in flag order fails as surely as a missing flag. The failure messages carry
 * the inputs, which identifies the row that broke.
 */
#include "core/runs/run_options.h"

#include <gtest/gtest.h>

namespace nv::core {
namespace {

using Args = std::vector<std::string>;

TEST(RunOptions, DeveloperArgs) {
  struct Case {
    const char* options;
    Args argv;
    bool verify_auto;
  };
  // The rows mix valid values with ones that must vanish: "high" for an engine without efforts,
  // the unlisted "ultra", and a `from` of 0, 2.5 or "2". A `from` of 3.0 is whole and becomes "3",
  // while `keepGoing` set to "yes" is not a boolean and adds nothing. The last two documents begin
  // with "-", so "--" must come before them.
  std::vector<Case> cases{
      {R"({"engine":"cursor","effort":"high","maxCycles":3,"verify":"auto","doc":""})",
       {"--engine", "cursor", "--max-cycles", "3", ".spec/init/project-phases.md"}, true},
      {R"({"engine":"claude","model":"opus","effort":"high","from":2,"maxCycles":5,)"
       R"("testCmd":" make test ","verify":"off","keepGoing":true,"doc":"PHASES.md"})",
       {"--engine", "claude", "--model", "opus", "--effort", "high", "--from", "2",
        "--max-cycles", "5", "--test-cmd", " make test ", "--no-verify", "--keep-going",
        "PHASES.md"}, false},
      {R"({"engine":"codex","effort":"ultra","from":0,"maxCycles":1,"testCmd":"   ",)"
       R"("verify":"always","keepGoing":false,"doc":"  "})",
       {"--engine", "codex", "--max-cycles", "1", ".spec/init/project-phases.md"}, false},
      {R"({"engine":"codex","from":2.5,"maxCycles":2,"doc":"a b.md"})",
       {"--engine", "codex", "--max-cycles", "2", "a b.md"}, false},
      {R"({"engine":"codex","from":3.0,"model":"","maxCycles":2,"doc":"d"})",
       {"--engine", "codex", "--from", "3", "--max-cycles", "2", "d"}, false},
      {R"({"engine":"claude","effort":"max","from":"2","maxCycles":2,"keepGoing":"yes","doc":"d"})",
       {"--engine", "claude", "--effort", "max", "--max-cycles", "2", "d"}, false},
      {R"({"engine":"claude","maxCycles":2,"doc":"-fases.md"})",
       {"--engine", "claude", "--max-cycles", "2", "--", "-fases.md"}, false},
      {R"({"engine":"claude","maxCycles":2,"doc":"--keep-going"})",
       {"--engine", "claude", "--max-cycles", "2", "--", "--keep-going"}, false},
  };
  for (const auto& c : cases) {
    auto a = developer_args(Json::parse(c.options));
    EXPECT_EQ(a.argv, c.argv) << c.options;
    // Compares presence with the expectation, so a row without "auto" also proves that the
    // variable is absent, not merely empty.
    EXPECT_EQ(a.env.count("DEVELOPER_VERIFY") == 1, c.verify_auto) << c.options;
    if (c.verify_auto) {
      EXPECT_EQ(a.env.at("DEVELOPER_VERIFY"), "auto");
    }
  }
}

TEST(RunOptions, SecretNames) {
  struct Case {
    const char* engine_env;
    const char* names;
  };
  // Each name ends with a newline, including the last. Empty text, numbers and null are skipped,
  // as are names that hold "=" or a newline or are empty; dots and dashes are accepted. A null
  // environment gives an empty list.
  std::vector<Case> cases{
      {R"({"ANTHROPIC_API_KEY":"a","OUTRO":"b"})", "ANTHROPIC_API_KEY\nOUTRO\n"},
      {R"({"VAZIO":"","NUM":3,"NADA":null,"nome.qualquer-1":"c"})", "nome.qualquer-1\n"},
      {R"({"A=B":"x","L\nF":"y","":"z"})", ""},
      {"null", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(developer_secret_names(Json::parse(c.engine_env)), c.names) << c.engine_env;
}

TEST(RunOptions, FinalStatus) {
  struct Case {
    const char* meta;  // nullptr: no state was ever read
    bool cancelling;
    bool nonzero;
    const char* status;
  };
  // The first two rows show that "finished" outranks both a cancel and a failing exit. The fourth
  // and fifth differ in having no state at all: a cancel still reads as "cancelado", otherwise the
  // run failed.
  std::vector<Case> cases{
      {R"({"status":"finished"})", true, false, "finished"},
      {R"({"status":"finished"})", false, true, "finished"},
      {R"({"status":"running"})", true, false, "cancelado"},
      {nullptr, true, true, "cancelado"},
      {nullptr, false, false, "failed"},
      {R"({"status":"failed"})", false, false, "failed"},
      {R"({"status":"running"})", false, true, "failed"},   // crashed on its own
      {R"({"status":"waiting"})", false, true, "failed"},
      {R"({"status":"running"})", false, false, "cancelado"},  // killed from outside
  };
  for (const auto& c : cases) {
    // `meta` is a local of the loop body because `final_status` takes a pointer to it. A row
    // without state passes nullptr, which is not the same as a JSON null: with both flags false,
    // nullptr gives "failed" and a null value "cancelado".
    Json meta = c.meta ? Json::parse(c.meta) : Json();
    EXPECT_EQ(final_status(c.meta ? &meta : nullptr, c.cancelling, c.nonzero), c.status)
        << (c.meta ? c.meta : "none") << c.cancelling << c.nonzero;
  }
}

TEST(RunOptions, BlockedReason) {
  EXPECT_EQ(run_blocked_reason("r-1"),
            "Já existe um run do developer ativo neste projeto (r-1); cancele-o ou aguarde o fim "
            "antes de executar as fases de novo.");
  // Without an id the parentheses and the space before them must go too.
  EXPECT_EQ(run_blocked_reason(""),
            "Já existe um run do developer ativo neste projeto; cancele-o ou aguarde o fim antes "
            "de executar as fases de novo.");
}

// The base plays the parent process's environment: the two Claude Code markers must not reach the
// child, while unrelated entries such as HOME pass through.
TEST(RunOptions, DeveloperEnv) {
  std::map<std::string, std::string> base{
      {"CLAUDECODE", "1"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"PATH", "/old"}, {"EMPTY", "b"},
      {"HOME", "/h"}};
  auto env = developer_env(base, std::string("/new"),
                           Json::parse(R"({"EMPTY":"","KEY":"sk","NUM":5})"),
                           {{"DEVELOPER_VERIFY", "auto"}});
  EXPECT_EQ(env.count("CLAUDECODE"), 0u);
  EXPECT_EQ(env.count("CLAUDE_CODE_ENTRYPOINT"), 0u);
  EXPECT_EQ(env.at("PATH"), "/new");
  // An empty engine value does not erase or replace the inherited one, and the numeric NUM is not
  // converted to text.
  EXPECT_EQ(env.at("EMPTY"), "b");
  EXPECT_EQ(env.at("KEY"), "sk");
  EXPECT_EQ(env.count("NUM"), 0u);
  EXPECT_EQ(env.at("DEVELOPER_VERIFY"), "auto");
  EXPECT_EQ(env.at("HOME"), "/h");
  // Without a requested PATH the child gets none at all; "/old" from the base is not used as a
  // fallback.
  EXPECT_EQ(developer_env(base, std::nullopt, Json(), {}).count("PATH"), 0u);
}

}  // namespace
}  // namespace nv::core
