/*
 * Runs a claude session against a fake clock, a fake child process and an event recorder, so
 * engine behaviour and timeouts can be scripted without a real program or real waiting. A scenario
 * starts a session, feeds it engine records as JSON lines on the child's output, then checks what
 * the session emitted and what it wrote to the child's input. Time moves when a test advances the
 * clock, so the order of records, user calls and advances is part of what is checked. The
 * ClaudeHelpers tests need none of that state and call the header's free functions directly.
 */
#include "core/sessions/claude_session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/core/support/fakekit.h"
#include "tests/core/support/test_support.h"

using namespace nv;
using namespace nv::core;
using namespace nv::core::testing;

namespace {

// A message id doubles as the uuid of the user record written to claude. The engine's echo of that
// uuid is what confirms the message, so a test that sends two messages needs two distinct ids.
const std::string kMsg1 = "11111111-1111-4111-8111-111111111111";
const std::string kMsg2 = "22222222-2222-4222-8222-222222222222";

// The session gets plain pointers to the clock and the spawner, and its callbacks reach back into
// the fixture, so the fixture must outlive it. Tests keep the session in a local variable, which
// goes away before the fixture does.
struct ClaudeFixture : ::testing::Test {
  FakeClock clock{kSessionTestStartMs};
  FakeSpawner spawner;
  Recorder rec;
  std::vector<Json> turns_seen;
  std::string project = std::filesystem::temp_directory_path().string();

  // The defaults describe a new chat with a first prompt, so a session started from them already
  // has its first turn running. Passing a resume id changes that: nothing is written until the
  // user speaks.
  SessionOptions options(const std::string& command = "chat", const std::string& resume = "") {
    SessionOptions o;
    o.project = project;
    o.command = command;
    o.args = "olá";
    o.resume_session_id = resume;
    o.engine = "claude";
    o.engine_path = "/usr/bin/claude";
    o.path_env = "/usr/bin";
    o.model_selection = true;
    o.harness_root = "/opt/harness";
    o.emit = rec.fn();
    o.on_turn = [this](const Json& t) { turns_seen.push_back(t); };
    // CLAUDECODE is set here so that the argument vector test can prove the child does not inherit
    // it.
    o.base_env = Env{{"HOME", "/home/u"}, {"CLAUDECODE", "1"}};
    o.host = Host{&clock, &spawner};
    return o;
  }
  std::shared_ptr<ClaudeSession> start(SessionOptions o) { return ClaudeSession::start(std::move(o)); }
  FakeChild& child() { return spawner.last(); }
  // The newline ends the record: the session splits the child's output into lines before parsing,
  // so a record without one would stay buffered.
  void line(const Json& j) { child().out(json_dump(j) + "\n"); }
  void init(const std::string& sid = "s-1", const std::string& model = "sonnet") {
    line({{"type", "system"}, {"subtype", "init"}, {"session_id", sid}, {"model", model}});
  }
  // The defaults make a successful result that closes a plain turn. The text is fixed to "ok", so
  // tests about error texts or missing usage build their record by hand.
  void result(int in = 10, int out = 5, double cost = 0.5, bool err = false) {
    line({{"type", "result"}, {"session_id", "s-1"}, {"is_error", err}, {"result", "ok"},
          {"usage", {{"input_tokens", in}, {"output_tokens", out}}}, {"total_cost_usd", cost}});
  }
  // Gives a null value when the child has received nothing, so a comparison fails as an ordinary
  // test failure instead of reading the back of an empty vector.
  Json last_written() {
    auto l = child().lines();
    return l.empty() ? Json() : *json_parse(l.back());
  }
};

// Order matters as well as content: the thirteen fixed arguments take indexes 0 to 12, and
// optional pairs such as --model follow them.
TEST_F(ClaudeFixture, StartsWithTheExactArgumentVectorAndWritesTheFirstPrompt) {
  auto o = options("planning");
  o.args = "um \"login\"";
  o.model = "opus";
  auto s = start(o);
  EXPECT_EQ(child().spec.file, "/usr/bin/claude");
  EXPECT_EQ(child().spec.args,
            (std::vector<std::string>{"-p", "--plugin-dir", "/opt/harness", "--input-format", "stream-json",
                                      "--output-format", "stream-json", "--permission-prompt-tool", "stdio",
                                      "--permission-prompts", "host", "--verbose", "--replay-user-messages",
                                      "--model", "opus"}));
  EXPECT_EQ(child().spec.cwd, project);
  EXPECT_EQ(child().spec.env.count("CLAUDECODE"), 0u);
  EXPECT_EQ(child().spec.env.at("PATH"), "/usr/bin");
  // The arguments travel as one quoted string after the command, so the inner quotes of um "login"
  // gain backslashes. The whole object is compared, which also pins down that the first prompt
  // carries no uuid, unlike messages sent later.
  Json first = *json_parse(child().lines().at(0));
  EXPECT_EQ(first, (Json{{"type", "user"},
                         {"message", {{"role", "user"}, {"content", "/vq-harness:planning \"um \\\"login\\\"\""}}}}));
}

// A resumed session is announced before claude says anything, and its command is reported as
// "chat" although the options say "planning", since that command is not run again.
TEST_F(ClaudeFixture, ResumedSessionWritesNothingUntilTheUserSpeaks) {
  auto s = start(options("planning", "abc"));
  // With no model set, the resume pair comes right after the fixed arguments, hence indexes 13 and
  // 14.
  EXPECT_EQ(child().spec.args[13], "--resume");
  EXPECT_EQ(child().spec.args[14], "abc");
  EXPECT_TRUE(child().lines().empty());
  s->announce_resumed();
  auto started = rec.of("session.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["command"], "chat");
  EXPECT_EQ(started[0]["session_id"], "abc");
  EXPECT_EQ(started[0]["permissionMode"], "prompt");
  // The init record for the announced conversation must not start it a second time in the event
  // stream.
  init("abc");
  EXPECT_EQ(rec.of("session.started").size(), 1u);
  // An empty return from send means the message was accepted, whether written or queued; a string
  // is the reason for a refusal.
  EXPECT_FALSE(s->send("oi", kMsg1).has_value());
  EXPECT_EQ(last_written()["uuid"], kMsg1);
}

TEST_F(ClaudeFixture, TurnTranslatesTextToolsAndResultWithUsageAndCost) {
  auto s = start(options());
  init();
  // Three content blocks give two events: text and tool use are translated, while the thinking
  // block leaves no trace in the list of types below.
  line({{"type", "assistant"},
        {"message", {{"content", {{{"type", "text"}, {"text", "Oi"}},
                                  {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls -la"}}}},
                                  {{"type", "thinking"}, {"thinking", "x"}}}}}}});
  result(100, 20, 0.25);
  EXPECT_EQ(rec.types(), (std::vector<std::string>{"session.started", "message.text", "tool.use", "session.turn"}));
  Json turn = rec.of("session.turn")[0];
  EXPECT_EQ(turn["turn"], 1);
  // Counters absent from the result, here the two cache ones, are filled with 0, so consumers find
  // the same four keys.
  EXPECT_EQ(turn["usage"], (Json{{"input_tokens", 100}, {"output_tokens", 20}, {"cache_read_input_tokens", 0},
                                 {"cache_creation_input_tokens", 0}}));
  EXPECT_EQ(turn["cost_usd"], 0.25);
  EXPECT_EQ(rec.of("tool.use")[0]["input_summary"], "ls -la");
  EXPECT_TRUE(s->idle());
  EXPECT_EQ(turns_seen.size(), 1u);
}

TEST_F(ClaudeFixture, BadLinesAreReportedAndTheSessionGoesOn) {
  auto s = start(options());
  // Three lines but two errors: the first is not JSON and the second is JSON but not an object.
  // The third is a well-formed object of a type the session does not translate, so it passes
  // silently.
  child().out("isto não é json\n[1]\n{\"type\":\"rate_limit\"}\n");
  init();
  result();
  auto errors = rec.of("error");
  ASSERT_EQ(errors.size(), 2u);
  // rfind with position 0 tests for a prefix, because the rest of the message is the parser's own
  // wording.
  EXPECT_EQ(errors[0]["message"].get<std::string>().rfind("stream-json inválido: JSON inválido: ", 0), 0u);
  EXPECT_EQ(errors[1]["message"], "stream-json inválido: mensagem não é um objeto JSON");
  EXPECT_EQ(rec.of("session.turn").size(), 1u);
  // A result outside a turn is reported and ignored.
  result();
  EXPECT_EQ(rec.of("error").back()["message"], "result inesperado: nenhum turno em andamento");
  EXPECT_EQ(rec.of("session.turn").size(), 1u);
}

// A record of 3 MiB must come through whole, however the child's output is split up. A result with
// no usage and no cost still closes the turn, with zeros in their place.
TEST_F(ClaudeFixture, LongLineAndResultWithoutUsage) {
  auto s = start(options());
  init();
  std::string big(3 * 1024 * 1024, 'a');
  line({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", big}}}}}}});
  line({{"type", "result"}, {"session_id", "s-1"}});
  EXPECT_EQ(rec.of("message.text")[0]["text"].get<std::string>().size(), big.size());
  EXPECT_EQ(rec.of("session.turn")[0]["usage"], zero_usage());
  EXPECT_EQ(rec.of("session.turn")[0]["cost_usd"], 0);
}

// A request settled by policy leaves a permission.auto event and gets its reply at once; one the
// policy can't settle is put to the user and stays open until respond_permission names its id.
TEST_F(ClaudeFixture, ReadIsAllowedAtOnceAndWriteOutsideAsksThenAllowSessionCoversLaterWrites) {
  auto s = start(options());
  init();
  line({{"type", "control_request"}, {"request_id", "r1"},
        {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Read"}, {"input", {{"file_path", "/etc/hosts"}}}}}});
  // An approval sends the tool's input back as updatedInput, unchanged here.
  EXPECT_EQ(last_written(), (Json{{"type", "control_response"},
                                  {"response", {{"subtype", "success"}, {"request_id", "r1"},
                                                {"response", {{"behavior", "allow"}, {"updatedInput", {{"file_path", "/etc/hosts"}}}}}}}}));
  EXPECT_EQ(rec.of("permission.auto").size(), 1u);
  EXPECT_TRUE(rec.of("permission.request").empty());

  line({{"type", "control_request"}, {"request_id", "r2"},
        {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Write"}, {"input", {{"file_path", "/etc/outside.txt"}}}}}});
  auto req = rec.of("permission.request");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["tool"], "Write");
  EXPECT_EQ(req[0]["input_summary"], "/etc/outside.txt");
  // The waiting event comes after the request itself, and a matching one with pending false
  // follows the decision.
  EXPECT_EQ(rec.events.back(), (Json{{"type", "session.waiting"}, {"project", project}, {"request_id", "r2"}, {"pending", true}}));
  // An unknown id is refused and leaves r2 open, which the next call relies on.
  EXPECT_FALSE(s->respond_permission("nope", "allow"));
  EXPECT_TRUE(s->respond_permission("r2", "allow_session"));
  EXPECT_EQ(last_written()["response"]["response"]["behavior"], "allow");
  EXPECT_EQ(rec.events.back()["pending"], false);

  // The path differs from the one approved in r2, so this shows that allow_session covers later
  // writes by the tool and not just the same file. No second request reaches the user, yet claude
  // still gets its reply.
  line({{"type", "control_request"}, {"request_id", "r3"},
        {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Write"}, {"input", {{"file_path", "/etc/other.txt"}}}}}});
  EXPECT_EQ(rec.of("permission.request").size(), 1u);
  EXPECT_EQ(last_written()["response"]["request_id"], "r3");
}

// A denial carries a message for claude instead of the updated input. Answering also removes the
// request, so a second decision for r9 is refused even though the id was once valid.
TEST_F(ClaudeFixture, DeniedPermissionAnswersDeny) {
  auto s = start(options());
  init();
  line({{"type", "control_request"}, {"request_id", "r9"},
        {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "rm -rf /"}}}}}});
  EXPECT_TRUE(s->respond_permission("r9", "deny"));
  EXPECT_EQ(last_written()["response"]["response"],
            (Json{{"behavior", "deny"}, {"message", "Negado pelo usuário no Norvane"}}));
  EXPECT_FALSE(s->respond_permission("r9", "allow"));
}

// An open question blocks delivery but not acceptance: messages queue behind it, and a model
// change is refused with the id of the pending request.
TEST_F(ClaudeFixture, QuestionPendingQueuesMessagesUntilAnswered) {
  auto s = start(options());
  init();
  // The second question has nothing but its text, to check that multiSelect and options are filled
  // in before the user sees it.
  Json input = {{"questions", {{{"question", "Qual cor?"}, {"header", "Cor"}, {"multiSelect", false},
                                {"options", {{{"label", "Azul"}}, {{"label", "Verde"}, {"description", "a"}}}}},
                               {{"question", "Nome?"}}}}};
  line({{"type", "control_request"}, {"request_id", "q1"},
        {"request", {{"subtype", "can_use_tool"}, {"tool_name", "AskUserQuestion"}, {"input", input}}}});
  EXPECT_EQ(rec.of("permission.auto")[0]["input_summary"], "Qual cor?");
  auto ask = rec.of("ask.user");
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_EQ(ask[0]["questions"][1], (Json{{"question", "Nome?"}, {"multiSelect", false}, {"options", Json::array()}}));
  EXPECT_EQ(s->set_model("opus"), std::optional<std::string>("pedido pendente q1"));

  // The count taken here marks where the next write lands. The answer must be at that index and
  // the queued message right after it, because claude is still waiting on the question.
  std::size_t before = child().lines().size();
  EXPECT_FALSE(s->send("mais uma coisa", kMsg1).has_value());
  EXPECT_EQ(rec.of("session.message").back()["state"], "queued");
  EXPECT_EQ(child().lines().size(), before);

  EXPECT_FALSE(s->answer("q1x", Json::array()));
  // Answers are matched by index and sent keyed by question text. Two selections become "Azul,
  // Verde", an empty selection falls back to the typed text "Ana", and index 7 is dropped because
  // just two questions exist.
  Json answers = {{{"questionIndex", 0}, {"selected", {"Azul", "Verde"}}},
                  {{"questionIndex", 1}, {"selected", Json::array()}, {"text", "Ana"}},
                  {{"questionIndex", 7}, {"selected", {"X"}}}};
  EXPECT_TRUE(s->answer("q1", answers));
  auto lines = child().lines();
  Json reply = *json_parse(lines[before]);
  EXPECT_EQ(reply["response"]["response"]["updatedInput"]["answers"], (Json{{"Qual cor?", "Azul, Verde"}, {"Nome?", "Ana"}}));
  Json delivered = *json_parse(lines[before + 1]);
  EXPECT_EQ(delivered["uuid"], kMsg1);
  EXPECT_EQ(rec.of("session.message").back()["state"], "sent");
}

// A result that arrives while a background task runs is held back, and later results of the same
// turn are merged into it. The turn closes after a quiet period once the task list is empty.
TEST_F(ClaudeFixture, BackgroundTaskHoldsTheTurnUntilSettled) {
  auto s = start(options());
  init();
  line({{"type", "system"}, {"subtype", "task_started"}, {"task_id", "t1"}, {"is_backgrounded", true},
        {"task_type", "bash"}, {"description", "servidor"}});
  EXPECT_EQ(rec.of("session.tasks").back()["tasks"].size(), 1u);
  result(1, 1, 0.1);
  EXPECT_TRUE(rec.of("session.turn").empty());
  EXPECT_TRUE(s->has_deferred_result());
  // Time alone doesn't release the held result while the task is still listed.
  clock.advance(10000);
  EXPECT_TRUE(rec.of("session.turn").empty());
  line({{"type", "system"}, {"subtype", "task_notification"}, {"task_id", "t1"}});
  EXPECT_TRUE(rec.of("session.tasks").back()["tasks"].empty());
  clock.advance(2000);
  // Text arriving 2000 ms after the task ended puts off the close: at 2000 + 2999 = 4999 ms there
  // is still no turn, though 3000 ms of quiet suffice at the end of this test.
  line({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", "mais"}}}}}}});
  clock.advance(2999);
  EXPECT_TRUE(rec.of("session.turn").empty());
  result(2, 2, 0.3, true);
  clock.advance(3000);
  auto turns = rec.of("session.turn");
  ASSERT_EQ(turns.size(), 1u);
  // Tokens are summed over both results, 1 + 2 = 3, and the failure of the second marks the whole
  // turn as failed.
  EXPECT_EQ(turns[0]["usage"]["input_tokens"], 3);
  EXPECT_EQ(turns[0]["is_error"], true);
}

// A message written during a turn may or may not be picked up by claude, and the echo is the
// proof. Without it the result waits 5000 ms, then the text is handed back to the user and the
// turn closes.
TEST_F(ClaudeFixture, MessageSentDuringTurnIsHeldForItsEchoThenReturnedWhenNeverEchoed) {
  auto s = start(options());
  init();
  EXPECT_FALSE(s->send("junto", kMsg1).has_value());
  EXPECT_EQ(rec.of("session.message").back()["state"], "sent");
  result();
  EXPECT_TRUE(rec.of("session.turn").empty());
  clock.advance(5000);
  EXPECT_EQ(rec.of("session.message").back(), (Json{{"type", "session.message"}, {"project", project},
                                                     {"messageId", kMsg1}, {"state", "returned"}, {"text", "junto"}}));
  EXPECT_EQ(rec.of("session.turn").size(), 1u);

  EXPECT_FALSE(s->send("outra", kMsg2).has_value());
  // Here the echo comes before the result, so nothing is outstanding and the turn closes without
  // any clock advance.
  line({{"type", "user"}, {"uuid", kMsg2}, {"message", {{"role", "user"}, {"content", "outra"}}}});
  EXPECT_EQ(rec.of("session.message").back()["state"], "delivered");
  result();
  EXPECT_EQ(rec.of("session.turn").size(), 2u);
  EXPECT_EQ(rec.of("session.turn").back()["turn"], 2);
}

// Each change takes the next number in its request id and holds back messages until claude
// replies, refuses or lets the time run out. Just an accepted change emits session.model.
TEST_F(ClaudeFixture, ModelChangeSucceedsFailsAndTimesOut) {
  auto s = start(options());
  init();
  result();
  EXPECT_FALSE(s->set_model("opus").has_value());
  EXPECT_EQ(last_written(), (Json{{"type", "control_request"}, {"request_id", "norvane-set-model-1"},
                                  {"request", {{"subtype", "set_model"}, {"model", "opus"}}}}));
  // A message waits for the reply.
  EXPECT_FALSE(s->send("depois", kMsg1).has_value());
  EXPECT_EQ(rec.of("session.message").back()["state"], "queued");
  line({{"type", "control_response"},
        {"response", {{"subtype", "success"}, {"request_id", "norvane-set-model-1"}, {"response", {{"model", "claude-opus-4"}}}}}});
  // The event reports the model named in the reply, not the "opus" that was asked for.
  EXPECT_EQ(rec.of("session.model").back(), (Json{{"type", "session.model"}, {"project", project}, {"session_id", "s-1"}, {"model", "claude-opus-4"}}));
  EXPECT_EQ(last_written()["uuid"], kMsg1);
  // The uuid alone makes an echo. Confirming the message lets the next result close the turn at
  // once, so the session is idle for the following change.
  line({{"type", "user"}, {"uuid", kMsg1}});
  result();

  // Asking for no particular model is sent as the name "default". The refusal has an empty error
  // text, so a standard message takes its place.
  EXPECT_FALSE(s->set_model(nullptr).has_value());
  EXPECT_EQ(last_written()["request"]["model"], "default");
  line({{"type", "control_response"}, {"response", {{"subtype", "error"}, {"request_id", "norvane-set-model-2"}, {"error", ""}}}});
  EXPECT_EQ(rec.of("error").back()["message"], "a engine recusou a troca de modelo");
  EXPECT_EQ(rec.of("session.model").size(), 1u);

  EXPECT_FALSE(s->set_model("haiku").has_value());
  // "-x" is not a valid model name, yet the refusal names the pending request: that check comes
  // first. Once the request has timed out, the same call gets as far as the name check.
  EXPECT_EQ(s->set_model("-x"), std::optional<std::string>("pedido pendente norvane-set-model-3"));
  clock.advance(10000);
  EXPECT_EQ(rec.of("error").back()["message"], "session.setModel recusado: a engine não respondeu");
  EXPECT_EQ(s->set_model("-x"), std::optional<std::string>("modelo inválido"));
}

// The value set in the engine environment is cut out of the error text, while the rest, including
// the model name, reaches the user as claude wrote it.
TEST_F(ClaudeFixture, ModelErrorInResultIsRedacted) {
  auto o = options();
  o.model = "opus";
  o.engine_env = {{"ANTHROPIC_API_KEY", "sk-segredo"}};
  auto s = start(o);
  init();
  line({{"type", "result"}, {"is_error", true}, {"result", "modelo opus inválido para sk-segredo"}});
  EXPECT_EQ(rec.of("error").back()["message"], "modelo opus inválido para [redigido]");
}

// Ending an idle session is gentle: closed input asks claude to leave, and SIGTERM follows 5000 ms
// later if it has not.
TEST_F(ClaudeFixture, EndingIdleClosesInputThenTermAfterGrace) {
  auto s = start(options());
  init();
  result();
  s->end();
  EXPECT_FALSE(child().stdin_open());
  EXPECT_TRUE(child().signals.empty());
  clock.advance(5000);
  EXPECT_EQ(child().signals, (std::vector<int>{SIGTERM}));
  // Death by a signal the session itself sent is no failure, so the result is not an error and no
  // error event appears.
  child().finish(std::nullopt, "SIGTERM");
  auto res = rec.of("session.result");
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["is_error"], false);
  EXPECT_TRUE(rec.of("error").empty());
  EXPECT_TRUE(s->is_done());
}

// Unlike an ordinary end, cancelling starts with SIGINT, waits 10000 ms before SIGTERM, and
// reports an error result. The open permission request keeps the message in the queue, so it was
// not written and can go back to the user with its text.
TEST_F(ClaudeFixture, CancelSendsIntThenTermAndReturnsQueuedMessages) {
  auto s = start(options());
  init();
  line({{"type", "control_request"}, {"request_id", "q"},
        {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "x"}}}}}});
  EXPECT_FALSE(s->send("fila", kMsg1).has_value());
  s->cancel();
  EXPECT_EQ(child().signals, (std::vector<int>{SIGINT}));
  clock.advance(10000);
  EXPECT_EQ(child().signals, (std::vector<int>{SIGINT, SIGTERM}));
  child().finish(std::nullopt, "SIGTERM");
  EXPECT_TRUE(rec.of("error").empty());  // signalled by us: no "terminou por sinal"
  auto msgs = rec.of("session.message");
  EXPECT_EQ(msgs.back()["state"], "returned");
  EXPECT_EQ(msgs.back()["text"], "fila");
  EXPECT_EQ(rec.of("session.result")[0]["is_error"], true);
}

TEST_F(ClaudeFixture, ProcessDyingMidTurnEndsWithErrorAndResult) {
  auto s = start(options());
  init();
  line({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", "meio"}}}}}}});
  // Exit alone doesn't finish the session, since output may still be unread. The clock is not
  // advanced, so it is the close that ends it here.
  child().exit(1);
  EXPECT_TRUE(rec.of("session.result").empty());  // waits for close
  child().close();
  EXPECT_EQ(rec.of("error").back()["message"], "claude terminou com exit 1");
  auto res = rec.of("session.result");
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["is_error"], true);
  EXPECT_EQ(res[0]["session_id"], "s-1");
  EXPECT_EQ(res[0]["cost_usd"], 0);
  EXPECT_EQ(s->send("x", kMsg1), std::optional<std::string>("sem sessão ativa"));
}

// Exit code 0 is not enough for success. The first prompt opens a turn at start, before claude has
// sent a single record, and that turn was left without a result.
TEST_F(ClaudeFixture, NothingWrittenAndExitZeroStillEndsWithAnErrorResult) {
  auto s = start(options());
  child().finish(0);
  auto res = rec.of("session.result");
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["is_error"], true);  // the first turn was running
}

// The session is idle and has sent no signal, so this death is unexpected and is reported by name;
// compare the SIGTERM cases, where the session was the sender.
TEST_F(ClaudeFixture, KilledBySomeoneElseReportsTheSignal) {
  auto s = start(options());
  init();
  result();
  child().finish(std::nullopt, "SIGKILL");
  EXPECT_EQ(rec.of("error").back()["message"], "claude terminou por sinal SIGKILL");
}

// A failed spawn is reported through the usual events, not by start itself: the caller still gets
// a session object, already done, with an error and a final error result recorded.
TEST_F(ClaudeFixture, SpawnFailureFailsTheSession) {
  spawner.fail_with = "no such file or directory";
  auto s = start(options());
  EXPECT_EQ(rec.of("error")[0]["message"], "falha ao iniciar claude: no such file or directory");
  EXPECT_EQ(rec.of("session.result")[0]["is_error"], true);
  EXPECT_TRUE(s->is_done());
}

// The summary is the input's value as one short text: strings as they are, numbers and objects as
// compact JSON, null as nothing. It is cut at 200, so 300 letters give 200.
TEST(ClaudeHelpers, InputSummaryAndQuestionNormalisation) {
  struct Case {
    Json input;
    std::string want;
  } cases[] = {
      {Json(), ""},
      {Json::object(), ""},
      {{{"command", "ls"}}, "ls"},
      {{{"n", 5}}, "5"},
      {{{"x", nullptr}}, ""},
      {{{"o", {{"a", 1}}}}, "{\"a\":1}"},
      {{{"long", std::string(300, 'z')}}, std::string(200, 'z')},
      {{{"acentos", std::string(250, 'x') + "ã"}}, std::string(200, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_input_summary(c.input), c.want) << c.input.dump();
  // Wrongly typed fields are replaced, not rejected: question 3 becomes empty text and "yes"
  // becomes false. A label of 7 is kept as "7", a missing label becomes empty, and a description
  // that is not text is left out.
  Json q = claude_normalize_questions({{"questions", {{{"question", 3}, {"multiSelect", "yes"},
                                                        {"options", {{{"label", 7}}, {{"description", 1}}}}}}}});
  EXPECT_EQ(q, (Json{{{"question", ""}, {"multiSelect", false}, {"options", {{{"label", "7"}}, {{"label", ""}}}}}}));
}

// An unknown version blocks just as an old one does, and the text says it was not identified.
TEST(ClaudeHelpers, VersionBlockedReason) {
  EXPECT_EQ(claude_version_blocked_reason(std::nullopt),
            "A versão do claude é menor que a mínima exigida. Versão encontrada: não identificada; versão mínima: "
            "2.1.333. Atualize com: npm install -g @anthropic-ai/claude-code@latest");
}

}  // namespace

// A key reaches no error text of a session, whichever way it came (the engine
// environment or the engines' key variables of the core's own environment) and however
// the engine printed it: in a line the parser refuses (whose text quotes what it last
// read, possibly stopping inside the key) or in an error result.
TEST_F(ClaudeFixture, KeysNeverReachErrorTexts) {
  // A bare "tru…" is read as far as "trus" before the parser gives up on a "true".
  const std::string key = "trustno1-0123456789abcdef";
  // Each way makes the key known through one environment and leaves the other empty, so neither
  // can hide a gap in the other.
  struct Way {
    const char* name;
    Env engine_env;
    Env core_env;
  } ways[] = {
      {"engineEnv", {{"MEU_TOKEN", key}}, {}},
      {"ambiente do core", {}, {{"OPENAI_API_KEY", key}}},
  };
  const std::vector<std::string> lines = {
      R"({"type":"assistant","text":")" + key,           // string never closed
      R"({"type":"assistant","text":)" + key + "}",      // bare word
      R"({"type":"assistant","text":")" + key + "\x01\"}",  // control character after it
      "nada " + key,
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // The secrets set here live outside the session, so each pass replaces what the previous one
    // left, with an empty set on the first.
    set_environment_secrets(way.core_env);
    // The recorder is shared by both passes; without clearing it the error count below would
    // include the first pass.
    rec.events.clear();
    auto o = options();
    o.model = "opus";
    o.engine_env = way.engine_env;
    auto s = start(o);
    for (const auto& l : lines) child().out(l + "\n");
    init();
    line({{"type", "result"}, {"is_error", true}, {"result", "falhou com " + key}});
    auto errors = rec.of("error");
    // One error for each of the four refused lines plus one for the error result; init adds none.
    ASSERT_EQ(errors.size(), lines.size() + 1);
    for (const auto& e : errors) {
      std::string text = e["message"];
      // A search for the whole key would miss a quote that stops partway, so prefixes are searched
      // too, from the 4 characters of "trus" up to the full length.
      for (std::size_t n = 4; n <= key.size(); ++n)
        EXPECT_EQ(text.find(key.substr(0, n)), std::string::npos) << text;
    }
    // The failure must still reach the user with the key masked; dropping the text would satisfy
    // the search above but fail here.
    EXPECT_NE(errors.back()["message"].get<std::string>().find("[redigido]"), std::string::npos);
  }
  // Clears the shared secrets so tests that run later don't have this key masked in their texts.
  set_environment_secrets({});
}
