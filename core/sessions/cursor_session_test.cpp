#include "core/sessions/cursor_session.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/core/support/fakekit.h"
#include "tests/core/support/test_support.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::core;
using namespace nv::core::testing;
namespace stdfs = std::filesystem;

namespace {

const std::string kMsg1 = "11111111-1111-4111-8111-111111111111";
const std::string kMsg2 = "22222222-2222-4222-8222-222222222222";

struct CursorFixture : ::testing::Test {
  FakeClock clock{kSessionTestStartMs};
  FakeSpawner spawner;
  Recorder rec;
  nv::testing::TempDir folder{"nv-cursor-home"};
  const stdfs::path& home = folder.path;
  void SetUp() override {
    stdfs::create_directories(home / ".cursor" / "chats" / "c1");
    std::ofstream(home / ".cursor" / "chats" / "c1" / "store.db") << "conversa";
  }

  SessionOptions options(std::optional<std::string> model = std::nullopt, const std::string& resume = "") {
    SessionOptions o;
    o.project = home.string();
    o.command = "chat";
    o.args = "olá";
    o.resume_session_id = resume;
    o.engine = "cursor";
    o.engine_path = "/usr/bin/agent";
    o.path_env = "/usr/bin";
    o.model = model;
    o.model_selection = true;
    o.harness_root = "/opt/h";
    o.emit = rec.fn();
    o.base_env = Env{{"HOME", home.string()}};
    o.host = Host{&clock, &spawner};
    return o;
  }
  FakeChild& child() { return spawner.last(); }
  void line(const Json& j) { child().out(json_dump(j) + "\n"); }
  void turn_ok(const std::string& sid = "chat-1", const std::string& model = "auto") {
    line({{"type", "system"}, {"subtype", "init"}, {"session_id", sid}, {"model", model}});
    line({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", "oi"}}}}}}});
    line({{"type", "result"}, {"session_id", sid}, {"is_error", false},
          {"usage", {{"inputTokens", 3}, {"outputTokens", 4}, {"cacheReadTokens", 1}, {"cacheWriteTokens", 2}}}});
    child().finish(0);
  }
};

TEST_F(CursorFixture, ArgumentVectorAndTwoTurnsWithResume) {
  auto s = CursorSession::start(options());
  EXPECT_EQ(child().spec.args, (std::vector<std::string>{"-p", "--force", "--trust", "--sandbox", "enabled", "--plugin-dir",
                                                          "/opt/h", "--output-format", "stream-json", "--", "olá"}));
  EXPECT_FALSE(child().spec.pipe_stdin);
  EXPECT_EQ(child().spec.env.count("CURSOR_CONFIG_DIR"), 0u);
  turn_ok();
  auto turn = rec.of("session.turn");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0]["usage"], (Json{{"input_tokens", 3}, {"output_tokens", 4}, {"cache_read_input_tokens", 1},
                                    {"cache_creation_input_tokens", 2}}));
  EXPECT_EQ(turn[0]["cost_usd"], nullptr);
  EXPECT_EQ(rec.of("session.started")[0]["permissionMode"], "workspace-sandbox");
  EXPECT_FALSE(s->send("de novo", kMsg1).has_value());
  EXPECT_EQ(child().spec.args, (std::vector<std::string>{"-p", "--force", "--trust", "--sandbox", "enabled", "--plugin-dir",
                                                          "/opt/h", "--resume", "chat-1", "--output-format", "stream-json",
                                                          "--", "de novo"}));
  // Delivered once the agent prints anything.
  EXPECT_TRUE(rec.of("session.message").empty());
  line({{"type", "system"}, {"subtype", "init"}, {"session_id", "chat-1"}, {"model", "auto"}});
  EXPECT_EQ(rec.of("session.message").back()["state"], "delivered");
  // A message during the turn waits, then starts the next process.
  EXPECT_FALSE(s->send("na fila", kMsg2).has_value());
  EXPECT_EQ(rec.of("session.message").back()["state"], "queued");
  EXPECT_EQ(s->edit_queued(kMsg1, "x"), std::optional<std::string>("mensagem já entregue"));
  line({{"type", "result"}, {"is_error", false}});
  child().finish(0);
  EXPECT_EQ(rec.of("session.turn").back()["session_id"], "chat-1");
  EXPECT_EQ(spawner.children.size(), 3u);
  EXPECT_EQ(child().spec.args.back(), "na fila");
}

// A message that reads as an option stays the prompt.
TEST_F(CursorFixture, PromptThatLooksLikeAnOptionFollowsTheEndOfOptions) {
  auto s = CursorSession::start(options());
  turn_ok();
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"--help", "33333333-3333-4333-8333-333333333333"},
      {"-p", "44444444-4444-4444-8444-444444444444"},
      {"ls", "55555555-5555-4555-8555-555555555555"}};
  for (const auto& [text, id] : messages) {
    ASSERT_FALSE(s->send(text, id).has_value());
    auto args = child().spec.args;
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "--");
    EXPECT_EQ(args.back(), text);
    turn_ok();
  }
}

// What the agent does shows as the tool events claude's tool use gives.
TEST(CursorActivity, ToolCallsGiveToolEvents) {
  struct Case {
    std::string call;
    std::string subtype;
    std::optional<std::pair<std::string, std::string>> want;
  };
  std::vector<Case> cases = {
      {R"J({"readToolCall":{"args":{"path":"README.md"}}})J", "started", {{"Read", "README.md"}}},
      {R"J({"writeToolCall":{"args":{"path":"/p/notas.md","fileText":"x"}}})J", "started", {{"Write", "notas.md"}}},
      {R"J({"shellToolCall":{"args":{"command":"npm test"}}})J", "started", {{"Bash", "npm test"}}},
      {R"J({"function":{"name":"shell","arguments":"{\"command\":\"ls\"}"}})J", "started", {{"shell", "ls"}}},
      {R"J({"grepToolCall":{"args":{"pattern":"TODO"}}})J", "started", {{"Grep", "TODO"}}},
      {R"J({"todoToolCall":{"args":{"items":2}}})J", "started", {{"Todo", "2"}}},
      {R"J({"readToolCall":{"args":{"path":"README.md"}}})J", "completed", std::nullopt},
  };
  for (const auto& c : cases) {
    Json ev = {{"type", "tool_call"}, {"subtype", c.subtype}, {"call_id", "c1"}, {"tool_call", *json_parse(c.call)}};
    auto got = cursor_activity(ev, "/p");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << ev;
    if (!got) continue;
    EXPECT_EQ((*got)["name"], c.want->first) << ev;
    EXPECT_EQ((*got)["input_summary"], c.want->second) << ev;
  }
}

TEST_F(CursorFixture, ExitZeroWithoutTurnEndsWithErrorResult) {
  auto s = CursorSession::start(options());
  child().finish(0);
  EXPECT_EQ(rec.of("session.result")[0]["is_error"], true);
}

TEST_F(CursorFixture, FailedTurnShowsStderrTailAndEnds) {
  auto o = options();
  o.engine_env = {{"CURSOR_API_KEY", "chave-secreta"}};
  auto s = CursorSession::start(o);
  child().err("falhou com chave-secreta\n");
  child().finish(2);
  auto errors = rec.of("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["message"], "falhou com [redigido]");
  EXPECT_EQ(errors[1]["message"], "cursor terminou com exit 2");
}

// Parar during a turn ends it stopped, not failed, whatever the agent does once interrupted.
TEST_F(CursorFixture, StopDuringATurnIsACancelWhateverTheAgentPrints) {
  struct Case {
    const char* name;
    std::vector<Json> lines;  // printed after the interrupt
    std::string stderr_text;
    std::optional<int> code;
    std::optional<std::string> signal;
  };
  std::vector<Case> cases = {
      {"exits 1 saying so", {}, "Aborted by user\n", 1, std::nullopt},
      {"reports a failed turn, exits 130", {{{"type", "result"}, {"session_id", "chat-1"}, {"is_error", true}}}, "", 130, std::nullopt},
      {"exits 0 without a turn", {}, "", 0, std::nullopt},
      {"dies of the signal", {}, "", std::nullopt, "SIGINT"},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto o = options();
    o.emit = r.fn();
    auto s = CursorSession::start(o);
    line({{"type", "system"}, {"subtype", "init"}, {"session_id", "chat-1"}, {"model", "auto"}});
    line({{"type", "tool_call"}, {"subtype", "started"}, {"call_id", "c1"},
          {"tool_call", {{"shellToolCall", {{"args", {{"command", "sleep 30"}}}}}}}});
    s->cancel();
    EXPECT_EQ(child().signals, std::vector<int>{SIGINT}) << c.name;
    for (const auto& l : c.lines) line(l);
    if (!c.stderr_text.empty()) child().err(c.stderr_text);
    child().finish(c.code, c.signal);
    EXPECT_TRUE(r.of("error").empty()) << c.name << " " << json_dump(r.of("error"));
    auto turns = r.of("session.turn");
    ASSERT_EQ(turns.size(), 1u) << c.name;
    EXPECT_EQ(turns[0]["is_error"], false) << c.name;
    EXPECT_EQ(turns[0]["cancelled"], true) << c.name;
    auto res = r.of("session.result");
    ASSERT_EQ(res.size(), 1u) << c.name;
    EXPECT_EQ(res[0]["is_error"], false) << c.name;
    EXPECT_EQ(res[0]["cancelled"], true) << c.name;
  }
}

TEST_F(CursorFixture, IdleEndFinishesAtOnceWithoutSignals) {
  auto s = CursorSession::start(options());
  turn_ok();
  s->end();
  auto res = rec.of("session.result");
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["is_error"], false);
  EXPECT_EQ(res[0]["session_id"], "chat-1");
  EXPECT_EQ(spawner.children.size(), 1u);
  EXPECT_TRUE(child().signals.empty());
}

TEST_F(CursorFixture, ModelRunsWithPrivateConfigAndUserChatsSurvive) {
  auto s = CursorSession::start(options("gpt-5"));
  ASSERT_TRUE(s->config_dir().has_value());
  stdfs::path dir = *s->config_dir();
  EXPECT_EQ(child().spec.env.at("CURSOR_CONFIG_DIR"), dir.string());
  EXPECT_EQ(std::vector<std::string>(child().spec.args.begin() + 7, child().spec.args.begin() + 9),
            (std::vector<std::string>{"--model", "gpt-5"}));
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"chats"}));
  EXPECT_TRUE(stdfs::is_symlink(dir / "chats"));
  turn_ok();
  s->end();
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_TRUE(stdfs::exists(home / ".cursor" / "chats" / "c1" / "store.db"));
}

TEST_F(CursorFixture, ModelWithoutUserChatsIsRefused) {
  stdfs::remove_all(home / ".cursor" / "chats");
  EXPECT_THROW(
      {
        try {
          CursorSession::start(options("gpt-5"));
        } catch (const SessionStartRefused& e) {
          EXPECT_STREQ(e.what(), "pasta de chats do Cursor não encontrada; inicie 1 sessão sem modelo");
          throw;
        }
      },
      SessionStartRefused);
  EXPECT_TRUE(spawner.children.empty());
}

TEST_F(CursorFixture, FailedTurnAfterModelChangeRollsBack) {
  auto s = CursorSession::start(options("a"));
  turn_ok("chat-1", "a");
  EXPECT_FALSE(s->set_model("b").has_value());
  EXPECT_EQ(rec.of("session.model").back()["model"], "b");
  EXPECT_FALSE(s->send("tenta", kMsg1).has_value());
  EXPECT_TRUE(rec.of("session.message").empty());
  child().err("modelo b desconhecido\n");
  child().finish(1);
  EXPECT_EQ(rec.of("error").back()["message"], "modelo b desconhecido");
  // The agent never took the message: it goes back to the user.
  EXPECT_EQ(rec.of("session.message").back()["state"], "returned");
  EXPECT_EQ(rec.of("session.message").back()["text"], "tenta");
  EXPECT_EQ(rec.of("session.model").back()["model"], "a");
  EXPECT_TRUE(rec.of("session.result").empty());
  EXPECT_TRUE(s->idle());
  EXPECT_FALSE(s->send("de novo", kMsg2).has_value());
  EXPECT_EQ(child().spec.args[8], "a");
  line({{"type", "result"}, {"is_error", false}});
  child().finish(0);
  EXPECT_EQ(rec.of("session.turn").back()["turn"], 2);  // the failed turn did not count
}

TEST_F(CursorFixture, ModelChangedAndBackLeavesNothingToRevert) {
  auto s = CursorSession::start(options("a"));
  turn_ok("chat-1", "a");
  EXPECT_FALSE(s->set_model("b").has_value());
  EXPECT_FALSE(s->set_model("a").has_value());
  EXPECT_FALSE(s->send("tenta", kMsg1).has_value());
  child().finish(1);
  EXPECT_EQ(rec.of("session.result").size(), 1u);
}

TEST_F(CursorFixture, CancelDuringTurnSignalsAndEnds) {
  auto s = CursorSession::start(options());
  s->cancel();
  EXPECT_EQ(child().signals, (std::vector<int>{SIGINT}));
  child().finish(std::nullopt, "SIGINT");
  EXPECT_TRUE(rec.of("error").empty());
  EXPECT_EQ(rec.of("session.result").size(), 1u);
}

TEST_F(CursorFixture, LinesAfterCloseBelongToNoTurnAndBadLinesAreNamed) {
  auto s = CursorSession::start(options());
  child().out("nada disso\n");
  EXPECT_EQ(rec.of("error")[0]["message"].get<std::string>().rfind("stream-json do agent inválido: ", 0), 0u);
  turn_ok();
  child().out(json_dump(Json{{"type", "result"}, {"is_error", false}}) + "\n");
  EXPECT_EQ(rec.of("session.turn").size(), 1u);
}

}  // namespace
