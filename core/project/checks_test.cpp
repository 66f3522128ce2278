#include "core/project/checks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/core/support/fakekit.h"
#include "tests/core/support/test_support.h"

using namespace nv::core;
using nv::core::testing::TempDir;

namespace {
ExecResult res(std::optional<int> code, std::string out, std::string err = "") {
  ExecResult r;
  r.code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}
}  // namespace

TEST(InterpretAuth, PhrasesAndExitCodes) {
  ExecResult timed = res(std::nullopt, "");
  timed.timed_out = true;
  ExecResult failed = res(std::nullopt, "");
  failed.error = "não foi possível iniciar";
  struct Case {
    const char* name;
    std::string engine;
    ExecResult r;
    std::string want;
  };
  std::vector<Case> cases = {
      {"claude json false exit 1", "claude", res(1, "{\n \"loggedIn\": false\n}\n"), "desconectado"},
      {"claude json true", "claude", res(0, "  {\"loggedIn\": true}  "), "conectado"},
      {"claude plain text exit 0", "claude", res(0, "Conta ativa"), "conectado"},
      {"claude json without boolean", "claude", res(0, "{\"loggedIn\":\"yes\"}"), "conectado"},
      {"claude text not logged", "claude", res(0, "Not logged in"), "desconectado"},
      {"claude please run", "claude", res(0, "", "please run /login"), "desconectado"},
      {"claude text exit 1", "claude", res(1, "erro"), "desconectado"},
      {"claude timed out", "claude", timed, "desconhecido"},
      {"claude not run", "claude", failed, "desconhecido"},
      {"codex chatgpt", "codex", res(0, "Logged in using ChatGPT"), "conectado"},
      {"codex api key", "codex", res(0, "", "api KEY configured"), "conectado"},
      {"codex odd text", "codex", res(0, "status: ok"), "desconhecido"},
      {"codex exit 1 whatever it says", "codex", res(1, "Logged in using ChatGPT"), "desconectado"},
      {"codex not logged on stderr", "codex", res(0, "", "Not logged in"), "desconectado"},
      {"codex exit 2 odd", "codex", res(2, "?"), "desconhecido"},
      {"codex timed out", "codex", timed, "desconhecido"},
      {"agent logged", "agent", res(0, "Logged in as a@b"), "conectado"},
      {"agent not authenticated", "agent", res(0, "Not Authenticated"), "desconectado"},
      {"agent unauthenticated", "agent", res(0, "", "Error: unauthenticated"), "desconectado"},
      {"agent no credentials", "agent", res(0, "no credentials found"), "desconectado"},
      {"agent login required", "agent", res(0, "LOGIN REQUIRED"), "desconectado"},
      {"agent please log in", "agent", res(0, "Please log in first"), "desconectado"},
      {"agent please login", "agent", res(0, "please login"), "desconectado"},
      {"agent please without verb", "agent", res(0, "please wait"), "conectado"},
      {"agent failing", "agent", res(3, "?"), "desconectado"},
      {"agent killed", "agent", timed, "desconhecido"},
  };
  for (auto& c : cases) EXPECT_EQ(interpret_auth(c.engine, c.r), c.want) << c.name;
}

TEST(Versions, ParseAndCompare) {
  struct Case {
    std::string line;
    std::optional<std::string> parsed;
    bool ok;
  };
  std::vector<Case> cases = {
      {"2.1.332", "2.1.332", false},
      {"2.1.333", "2.1.333", true},
      {"2.10.0", "2.10.0", true},
      {"2.1.340 (Claude Code)", "2.1.340", true},
      {"claude v3.0.1-beta", "3.0.1", true},
      {"1.99.999", "1.99.999", false},
      {"2.1", std::nullopt, false},
      {"versão desconhecida", std::nullopt, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(parse_version(c.line), c.parsed) << c.line;
    EXPECT_EQ(is_version_ok(c.line), c.ok) << c.line;
  }
  EXPECT_LT(compare_semver("2.1.9", "2.1.10"), 0);
  EXPECT_EQ(compare_semver("2.1", "2.1.0"), 0);
  EXPECT_GT(compare_semver("10.0.0", "9.9.9"), 0);
}

TEST(KillTree, GroupFirstThenChildFallback) {
  FakeSpawner sp;
  std::string err;
  auto child = sp.spawn({}, {}, &err);
  std::vector<std::pair<pid_t, int>> sent;
  auto ok_group = [&](pid_t p, int s) {
    sent.push_back({p, s});
    return 0;
  };
  EXPECT_TRUE(kill_tree(child.get(), SIGTERM, ok_group));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, -child->pid());

  sent.clear();
  auto group_fails = [&](pid_t p, int s) {
    sent.push_back({p, s});
    return p < 0 ? -1 : 0;
  };
  EXPECT_TRUE(kill_tree(child.get(), SIGTERM, group_fails));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].first, child->pid());

  sent.clear();
  EXPECT_FALSE(kill_tree(child.get(), SIGTERM, [&](pid_t p, int s) {
    sent.push_back({p, s});
    return -1;
  }));

  sent.clear();
  FakeChild never_started;  // no pid
  EXPECT_FALSE(kill_tree(&never_started, SIGTERM, ok_group));
  EXPECT_FALSE(kill_tree(nullptr, SIGTERM, ok_group));
  EXPECT_TRUE(sent.empty());
}

namespace {

// A scripted answer for one (program, first argument) pair.
struct Answer {
  std::optional<int> code;  // none: never answers (until killed)
  std::string out = "";
  std::string err = "";
};

struct CheckFixture {
  TempDir d;
  FakeClock clock;
  FakeSpawner spawner;
  std::map<std::string, Answer> answers;  // key: "<program> <first arg>"
  std::optional<nv::Json> event;

  CheckFixture() {
    spawner.on_spawn = [this](FakeChild& c) {
      std::string key = c.spec.file.substr(c.spec.file.rfind('/') + 1) + " " +
                        (c.spec.args.empty() ? "" : c.spec.args[0]);
      auto it = answers.find(key);
      if (it == answers.end() || !it->second.code) return;
      c.out(it->second.out);
      c.err(it->second.err);
      c.finish(*it->second.code);
    };
  }
  std::string program(const std::string& name, unsigned mode = 0755) {
    return d.write("bin/" + name, "#!/bin/sh\n", mode);
  }
  void check(const nv::Json& engines) {
    CheckSettings s;
    s.spawner = &spawner;
    s.clock = &clock;
    check_engines({{"type", "engines.check"}, {"engines", engines}}, s,
                  [this](nv::Json e) { event = std::move(e); });
  }
};

}  // namespace

TEST(CheckEngines, StatusPerEngineInRequestOrder) {
  CheckFixture f;
  auto claude = f.program("claude");
  auto codex = f.program("codex");
  auto agent = f.program("agent", 0644);  // not executable
  f.answers["claude auth"] = {1, "{\"loggedIn\": false}"};
  f.answers["claude --version"] = {0, "2.1.332 (Claude Code)\n"};
  f.answers["codex login"] = {0, "Logged in using ChatGPT\n"};
  f.check(nv::Json::array({
      {{"name", "codex"}, {"path", codex}, {"origin", "PATH"}},
      {{"name", "claude"}, {"path", claude}, {"origin", "manual"}},
      {{"name", "agent"}, {"path", agent}, {"origin", "PATH"}},
      {{"name", "claude"}, {"path", nullptr}, {"origin", "none"}},
      {{"name", "codex"}, {"path", ""}, {"origin", "none"}},
  }));
  ASSERT_TRUE(f.event);
  EXPECT_EQ(nv::json_dump(*f.event),
            R"J({"type":"engines.status","engines":[)J"
            R"J({"name":"codex","path":")J" + codex + R"J(","origin":"PATH","installed":true,"auth":"conectado","installCmd":"npm install -g @openai/codex","loginCmd":"codex login"},)J"
            R"J({"name":"claude","path":")J" + claude + R"J(","origin":"manual","installed":true,"auth":"desconectado","installCmd":"npm install -g @anthropic-ai/claude-code","loginCmd":"claude auth login","version":"2.1.332 (Claude Code)","versionOk":false},)J"
            R"J({"name":"agent","path":")J" + agent + R"J(","origin":"PATH","installed":false,"auth":"desconhecido","installCmd":"curl -fsSL https://cursor.com/install | bash","loginCmd":"agent login"},)J"
            R"J({"name":"claude","path":null,"origin":"none","installed":false,"auth":"desconhecido","installCmd":"npm install -g @anthropic-ai/claude-code","loginCmd":"claude auth login"},)J"
            R"J({"name":"codex","path":"","origin":"none","installed":false,"auth":"desconhecido","installCmd":"npm install -g @openai/codex","loginCmd":"codex login"}]})J");
  // Status commands run with stdin closed, each in its own process group.
  for (auto& c : f.spawner.children) {
    EXPECT_FALSE(c->spec.pipe_stdin);
    EXPECT_TRUE(c->spec.own_group);
  }
}

TEST(CheckEngines, WaitsForEveryCommandAndKillsHungOnes) {
  CheckFixture f;
  auto claude = f.program("claude");
  f.answers["claude auth"] = {0, "{\"loggedIn\": true}"};
  f.answers["claude --version"] = {std::nullopt, ""};  // hangs
  f.check(nv::Json::array({{{"name", "claude"}, {"path", claude}, {"origin", "PATH"}}}));
  EXPECT_FALSE(f.event);  // the version command is still running
  f.clock.advance(kDefaultTimeoutMs - 1);
  EXPECT_FALSE(f.event);
  f.clock.advance(1);
  ASSERT_EQ(f.spawner.children.size(), 2u);
  auto& hung = f.spawner.children[1];
  EXPECT_EQ(hung->tree_signals, std::vector<int>{SIGKILL});
  hung->exit(std::nullopt, "SIGKILL");
  hung->close();
  ASSERT_TRUE(f.event);
  auto& e = (*f.event)["engines"][0];
  EXPECT_EQ(e["auth"], "conectado");
  EXPECT_FALSE(e.contains("version"));
  EXPECT_EQ(e["versionOk"], false);
  // The check did not run to its end: that is said, rather than a version too old.
  EXPECT_EQ(e["versionError"], "a verificação da versão não respondeu em 10 s");
}

TEST(CheckEngines, VersionCheckThatCannotStartSaysWhy) {
  CheckFixture f;
  auto claude = f.program("claude");
  f.answers["claude auth"] = {0, "{\"loggedIn\": true}"};
  // The login check starts first; then the descriptors run out.
  auto answer = f.spawner.on_spawn;
  f.spawner.on_spawn = [&, answer](FakeChild& c) {
    answer(c);
    f.spawner.fail_with = "too many open files";
  };
  f.check(nv::Json::array({{{"name", "claude"}, {"path", claude}, {"origin", "PATH"}}}));
  ASSERT_TRUE(f.event);
  auto& e = (*f.event)["engines"][0];
  EXPECT_EQ(e["versionOk"], false);
  EXPECT_NE(e.value("versionError", "").find("too many open files"), std::string::npos) << e;
}

TEST(CheckEngines, VersionVariants) {
  struct Case {
    const char* name;
    Answer version;
    std::optional<std::string> shown;
    bool ok;
  };
  std::vector<Case> cases = {
      {"minimum", {0, "2.1.333\n"}, "2.1.333", true},
      {"two-digit minor", {0, "2.10.0\n"}, "2.10.0", true},
      {"below", {0, "2.1.332\n"}, "2.1.332", false},
      {"no three numbers keeps the text", {0, "versão beta\n"}, "versão beta", false},
      {"first line of stdout", {0, "\n  2.2.0 (Claude Code)  \nmore\n"}, "2.2.0 (Claude Code)", true},
      {"stderr when stdout empty", {0, "  \n", "2.3.0\n"}, "2.3.0", true},
      {"non-zero exit", {1, "2.5.0\n"}, "2.5.0", false},
      {"nothing printed", {0, ""}, std::nullopt, false},
  };
  for (auto& c : cases) {
    CheckFixture f;
    auto claude = f.program("claude");
    f.answers["claude auth"] = {0, "{\"loggedIn\": true}"};
    f.answers["claude --version"] = c.version;
    f.check(nv::Json::array({{{"name", "claude"}, {"path", claude}, {"origin", "PATH"}}}));
    ASSERT_TRUE(f.event) << c.name;
    auto& e = (*f.event)["engines"][0];
    if (c.shown)
      EXPECT_EQ(e.value("version", ""), *c.shown) << c.name;
    else
      EXPECT_FALSE(e.contains("version")) << c.name;
    EXPECT_EQ(e["versionOk"], c.ok) << c.name;
  }
}

TEST(CheckEngines, RequestWithoutListIsRefused) {
  CheckFixture f;
  CheckSettings s;
  s.spawner = &f.spawner;
  s.clock = &f.clock;
  EXPECT_THROW(check_engines({{"type", "engines.check"}}, s, [](nv::Json) {}),
               std::invalid_argument);
  bool answered = false;
  check_engines({{"type", "engines.check"}, {"engines", nv::Json::array()}}, s,
                [&](nv::Json e) {
                  answered = true;
                  EXPECT_EQ(nv::json_dump(e), R"({"type":"engines.status","engines":[]})");
                });
  EXPECT_TRUE(answered);
}
