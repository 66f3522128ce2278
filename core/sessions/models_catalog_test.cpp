/*
 * Drives ModelCatalog with a fake clock and a fake spawner, so no engine runs and no real time
 * passes. A test sends a request, plays the engine's part on the last spawned child through out
 * and finish, then checks the events captured by the recorder. The number of spawned children
 * shows whether a request was shared, cached or started anew. The last test calls the codex and
 * cursor parsers directly.
 */
#include "core/sessions/models_catalog.h"

#include <gtest/gtest.h>

#include "tests/core/support/fakekit.h"
#include "tests/core/support/test_support.h"

using namespace nv;
using namespace nv::core;
using namespace nv::core::testing;

namespace {

struct CatalogFixture : ::testing::Test {
  FakeClock clock{kSessionTestStartMs};
  FakeSpawner spawner;
  Recorder rec;
  std::unique_ptr<ModelCatalog> cat;
  void SetUp() override {
    ModelCatalog::Options o;
    o.emit = rec.fn();
    o.host = Host{&clock, &spawner};
    // A fixed base environment keeps the child's variables independent of the machine running the
    // tests.
    o.base_env = Env{{"HOME", "/h"}, {"SECRET_KEY", "x"}};
    cat = std::make_unique<ModelCatalog>(o);
  }
  // The path is part of the cache key, so tests pass a different one when they need a separate
  // listing.
  Json req(const std::string& engine, const std::string& path = "/bin/engine") {
    return Json{{"type", "models.list"}, {"engine", engine}, {"enginePath", path}, {"pathEnv", "/usr/bin"}};
  }
};

TEST_F(CatalogFixture, ClaudeListingIsSharedAndCached) {
  cat->request(req("claude"));
  // The first listing is still running, so this request joins it and no second child appears.
  cat->request(req("claude"));
  ASSERT_EQ(spawner.children.size(), 1u);
  auto& c = spawner.last();
  EXPECT_EQ(c.spec.args, (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format",
                                                    "stream-json", "--verbose", "--tools", ""}));
  EXPECT_TRUE(c.spec.own_group);
  EXPECT_EQ(c.spec.env.at("PATH"), "/usr/bin");
  EXPECT_EQ(*json_parse(c.lines().at(0)),
            (Json{{"type", "control_request"}, {"request_id", "norvane-models"}, {"request", {{"subtype", "initialize"}}}}));
  // A line of another type comes first and must be skipped without ending the exchange.
  c.out("{\"type\":\"system\"}\n");
  // Of the three entries only "opus" survives: "default" is dropped by name and the value 5 is not
  // a string. Its empty displayName makes the label fall back to the id.
  c.out(json_dump(Json{{"type", "control_response"},
                       {"response", {{"subtype", "success"}, {"request_id", "norvane-models"},
                                     {"response", {{"models", {{{"value", "default"}, {"displayName", "Padrão"}},
                                                                {{"value", "opus"}, {"displayName", ""}},
                                                                {{"value", 5}}}}}}}}}) + "\n");
  // Stdin closes on the answer itself, before the process exits; the events come only after
  // finish(0).
  EXPECT_FALSE(c.stdin_open());
  c.finish(0);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0], rec.events[1]);
  EXPECT_EQ(rec.events[0], (Json{{"type", "models.list"}, {"engine", "claude"}, {"enginePath", "/bin/engine"},
                                 {"status", "ok"}, {"models", {{{"id", "opus"}, {"label", "opus"}}}}}));
  // Answered from the cache, so the count stays at 1 until invalidate() forces a second child.
  cat->request(req("claude"));
  EXPECT_EQ(spawner.children.size(), 1u);
  cat->invalidate();
  cat->request(req("claude"));
  EXPECT_EQ(spawner.children.size(), 2u);
}

// engineEnv entries reach the child on top of the base environment. An empty value leaves the
// variable unset instead of passing an empty string.
TEST_F(CatalogFixture, TheListingRunsWithTheRequestsEngineEnvironment) {
  struct Case {
    Json engine_env;
    std::optional<std::string> key;
  } cases[] = {
      {Json{{"OPENAI_API_KEY", "sk-lista"}}, "sk-lista"},
      {Json{{"OPENAI_API_KEY", ""}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // These listings never finish, so with a shared path the later cases would join the first one
    // and spawn nothing.
    Json r = req("codex", "/bin/c" + std::to_string(n++));
    if (!c.engine_env.is_null()) r["engineEnv"] = c.engine_env;
    cat->request(r);
    const auto& env = spawner.last().spec.env;
    auto it = env.find("OPENAI_API_KEY");
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional<std::string>(it->second), c.key) << r.dump();
    EXPECT_EQ(env.at("HOME"), "/h");
  }
}

// Each case runs one listing to a different failure and expects exactly one error event with its
// reason.
TEST_F(CatalogFixture, Failures) {
  struct Case {
    std::string engine;
    std::function<void(FakeChild&)> drive;
    std::string reason;
  } cases[] = {
      {"claude", [](FakeChild& c) { c.finish(0); }, "a saída da engine é ilegível"},
      {"claude", [](FakeChild& c) {
         // A successful reply without a models array counts as answered, which gives a different
         // reason from the silent exit in the case above.
         c.out("{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"norvane-models\",\"response\":{}}}\n");
         c.finish(0);
       }, "a engine não informou a lista de modelos"},
      {"codex", [](FakeChild& c) { c.out("nada"); c.finish(0); }, "a saída da engine é ilegível"},
      {"codex", [](FakeChild& c) { c.out("{\"models\":[]}"); c.finish(0); }, "a engine não informou nenhum modelo"},
      {"cursor", [](FakeChild& c) { c.finish(3); }, "a engine terminou com código 3"},
      {"cursor", [](FakeChild& c) { c.finish(std::nullopt, "SIGSEGV"); }, "a engine foi encerrada antes de responder"},
      {"cursor", [](FakeChild& c) { c.out(std::string(kMaxListingStdout + 1, 'x')); }, "a saída da engine é ilegível"},
  };
  int n = 0;
  for (const auto& c : cases) {
    rec.clear();
    cat->request(req(c.engine, "/bin/e" + std::to_string(n++)));
    c.drive(spawner.last());
    ASSERT_EQ(rec.events.size(), 1u) << c.reason;
    EXPECT_EQ(rec.events[0]["status"], "error");
    EXPECT_EQ(rec.events[0]["reason"], c.reason);
  }
  // Cleared once for the three checks below, so their events sit at indices 0, 1 and 2.
  rec.clear();
  cat->request(req("claude", ""));
  EXPECT_EQ(rec.events[0]["reason"], "a engine não tem caminho definido");
  cat->request(req("outra"));
  EXPECT_EQ(rec.events[1]["status"], "unsupported");
  // From here on each spawn fails, so the error arrives inside the request call.
  spawner.fail_with = "no such file or directory";
  cat->request(req("cursor", "/nao/existe"));
  EXPECT_EQ(rec.events[2]["reason"], "não foi possível executar a engine");
}

TEST_F(CatalogFixture, TimeoutKillsTheGroupAndErrorsAreNotCached) {
  cat->request(req("codex"));
  auto& c = spawner.last();
  EXPECT_EQ(c.spec.args, (std::vector<std::string>{"debug", "models"}));
  // Exactly the default timeout of 10000 ms, which the message shows as 10 s.
  clock.advance(10000);
  EXPECT_EQ(c.tree_signals, (std::vector<int>{SIGKILL}));
  EXPECT_EQ(rec.events[0]["reason"], "a engine não respondeu em 10 s");
  // The killed child's late close must not produce a second event.
  c.finish(std::nullopt, "SIGKILL");
  EXPECT_EQ(rec.events.size(), 1u);
  // The timeout was not cached, so the same request spawns again, which also gives shutdown() a
  // running listing to kill.
  cat->request(req("codex"));
  EXPECT_EQ(spawner.children.size(), 2u);
  cat->shutdown();
  EXPECT_EQ(spawner.last().tree_signals, (std::vector<int>{SIGKILL}));
  EXPECT_EQ(rec.events.back()["reason"], "a listagem foi interrompida");
  // The signal stays aborted, so a request made after shutdown fails at once with the same reason.
  cat->request(req("cursor"));
  EXPECT_EQ(rec.events.back()["reason"], "a listagem foi interrompida");
}

TEST(ModelReaders, CodexAndCursor) {
  std::string err;
  // Only two of the five entries pass: "hidden" has the wrong visibility, one slug is empty and 7
  // is not an object. The blank display_name of "x" is replaced by its slug.
  auto codex = parse_codex_models(R"({"models":[{"slug":"gpt-5","display_name":"GPT-5","visibility":"list"},
    {"slug":"hidden","visibility":"hide"},{"slug":"","visibility":"list"},{"slug":"x","display_name":"  ","visibility":"list"},7]})", &err);
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, (Json{{{"id", "gpt-5"}, {"label", "GPT-5"}}, {{"id", "x"}, {"label", "x"}}}));
  EXPECT_FALSE(parse_codex_models("{\"models\":1}", &err));
  EXPECT_EQ(err, "a saída da engine é ilegível");
  // Covers CRLF endings, a heading and a line without a separator, both stacked marks, and an id
  // with a blank inside. For "sonnet-4" the label is only " (default)", which strips down to
  // nothing, so the id is used.
  Json cursor = parse_cursor_models(
      "Available models\r\n\r\nauto - Auto (current) (default)\r\ngpt-5 - GPT-5\nsonnet-4 -  (default)\nsem separador\n  x y - z\n");
  EXPECT_EQ(cursor, (Json{{{"id", "auto"}, {"label", "Auto"}}, {{"id", "gpt-5"}, {"label", "GPT-5"}},
                          {{"id", "sonnet-4"}, {"label", "sonnet-4"}}}));
}

}  // namespace
