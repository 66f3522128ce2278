/*
 * Drives codex sessions through a fake spawner and clock: a test prints JSON lines as the last
 * spawned process, finishes it, and compares the recorded events. Rollout files are written to a
 * temporary folder, so the real lookup runs on disk. The order of steps matters, because the
 * session reads the rollout when a message is sent and again when the process ends. The later
 * tests check the rollout arithmetic, the wording of failures and the plugin installation, and
 * reuse the fixture where they need files or processes.
 */
#include "core/sessions/codex_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/sessions/plugin_install.h"
#include "tests/core/support/fakekit.h"
#include "tests/core/support/test_support.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::core;
using namespace nv::core::testing;
namespace stdfs = std::filesystem;

namespace {

const std::string kMsg1 = "11111111-1111-4111-8111-111111111111";

// The order of the members matters: home is a reference into folder, so folder has to be declared,
// and thus built, first.
struct CodexFixture : ::testing::Test {
  FakeClock clock{kSessionTestStartMs};
  FakeSpawner spawner;
  Recorder rec;
  nv::testing::TempDir folder{"nv-codex"};
  const stdfs::path& home = folder.path;
  // Both variables are set, and CODEX_HOME wins in codex_home. Lookups therefore stay inside the
  // temporary folder and cannot find rollouts of the account that runs the tests.
  Env env() { return Env{{"HOME", home.string()}, {"CODEX_HOME", (home / "ch").string()}}; }
  SessionOptions options(const std::string& command = "chat") {
    SessionOptions o;
    o.project = home.string();
    o.command = command;
    o.args = "olá";
    o.engine = "codex";
    o.engine_path = "/usr/bin/codex";
    o.model_selection = true;
    o.emit = rec.fn();
    // The key is given in engine_env alone, not in base_env, so finding it in the process's
    // environment shows that the session passed it on.
    o.engine_env = {{"OPENAI_API_KEY", "sk"}};
    o.base_env = env();
    // Sessions of one test share this spawner, so spawner.last() is the process of whichever
    // session started or sent most recently.
    o.host = Host{&clock, &spawner};
    return o;
  }
  // Opening the stream truncates the file, so writing the same name again replaces it. A test that
  // lets a rollout grow has to repeat the earlier counts.
  void rollout(const std::string& day, const std::string& name, const std::string& text) {
    stdfs::create_directories(home / "ch" / "sessions" / day);
    std::ofstream(home / "ch" / "sessions" / day / name) << text;
  }
  // The line goes to the process spawned last, so it must follow the start or send that creates
  // it. The newline ends the record, as the session reads line by line.
  void line(const Json& j) { spawner.last().out(json_dump(j) + "\n"); }
};

// Follows one session over a first turn that completes and a second that fails, checking the
// command line of each process and the model read from disk.
TEST_F(CodexFixture, TwoTurnsResumeTheThreadAndReadTheModelFromTheRollout) {
  auto o = options("planning");
  // The quotes inside the argument check the escaping: the command becomes "$vq-harness:planning"
  // followed by the argument in quotes, with its inner quotes behind backslashes.
  o.args = "faça \"x\"";
  auto s = CodexSession::start(o);
  EXPECT_EQ(spawner.last().spec.args,
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
                                      "--", "$vq-harness:planning \"faça \\\"x\\\"\""}));
  // The key the session was given reaches codex like every other engine.
  EXPECT_EQ(spawner.last().spec.env.at("OPENAI_API_KEY"), "sk");
  // The same thread has rollouts on two days. "velho" is on the older day and must lose, though
  // its file name also matches.
  rollout("2026/12/16", "rollout-a-th-1.jsonl", "{\"type\":\"turn_context\",\"payload\":{\"model\":\"velho\"}}\n");
  rollout("2026/12/17", "rollout-a-th-1.jsonl", "{\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt-a\"}}\n");
  // On the newer day this file sorts after "rollout-a" and is the one read. Its second line is not
  // JSON and its third names a blank model, so "gpt-b" from the first line has to survive both.
  rollout("2026/12/17", "rollout-b-th-1.jsonl",
          "{\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt-b\"}}\nlixo \"turn_context\"\n{\"type\":\"turn_context\",\"payload\":{\"model\":\" \"}}\n");
  line({{"type", "thread.started"}, {"thread_id", "th-1"}});
  line({{"type", "item.completed"}, {"item", {{"type", "reasoning"}, {"text", "x"}}}});
  line({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "pronto"}}}});
  line({{"type", "turn.completed"}, {"usage", {{"input_tokens", 5}, {"cached_input_tokens", 2}, {"output_tokens", 1}}}});
  spawner.last().finish(0);
  auto turn = rec.of("session.turn");
  ASSERT_EQ(turn.size(), 1u);
  // codex counts the cached tokens inside its input tokens.
  EXPECT_EQ(turn[0]["usage"], (Json{{"input_tokens", 3}, {"output_tokens", 1}, {"cache_read_input_tokens", 2},
                                    {"cache_creation_input_tokens", 0}}));
  // The event named no cost, which is reported as null and not as a cost of 0.
  EXPECT_EQ(turn[0]["cost_usd"], nullptr);
  // No model has been chosen yet, as the command line without "-m" shows, so this name can come
  // from the rollout alone.
  EXPECT_EQ(s->ctx().model, "gpt-b");
  EXPECT_EQ(rec.of("session.started")[0]["permissionMode"], "full-access");

  // An empty result means the change was accepted. It shows in the next process, whose arguments
  // gain "-m gpt-x".
  EXPECT_FALSE(s->set_model("gpt-x").has_value());
  // The message looks like an option on purpose: it has to arrive after "--" as plain text.
  EXPECT_FALSE(s->send("-v", kMsg1).has_value());
  EXPECT_EQ(spawner.last().spec.args,
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "resume", "th-1",
                                      "--dangerously-bypass-approvals-and-sandbox", "-m", "gpt-x", "--", "-v"}));
  // The resumed process names a different thread. The session already has its id, so no second
  // "session.started" may follow.
  line({{"type", "thread.started"}, {"thread_id", "th-2"}});
  // The cost is kept even though the turn failed, and the session is ready for another message
  // afterwards.
  line({{"type", "turn.failed"}, {"cost_usd", 0.5}});
  spawner.last().finish(0);
  EXPECT_EQ(rec.of("session.started").size(), 1u);
  EXPECT_EQ(rec.of("session.turn").back()["is_error"], true);
  EXPECT_EQ(rec.of("session.turn").back()["cost_usd"], 0.5);
  EXPECT_TRUE(s->idle());
}

// Builds the record as codex prints it, with the cached tokens counted inside the input. The
// arguments are input, cached, output.
Json raw_usage(int input, int cached, int output) {
  return Json{{"input_tokens", input}, {"cached_input_tokens", cached}, {"cache_write_input_tokens", 0},
              {"output_tokens", output}, {"reasoning_output_tokens", 0}};
}
// Builds the session's own record, with the cached tokens apart. The order differs from raw_usage:
// output comes second and cache reads third.
Json usage(int input, int output, int read) {
  return Json{{"input_tokens", input}, {"output_tokens", output}, {"cache_read_input_tokens", read},
              {"cache_creation_input_tokens", 0}};
}

// codex reports the thread's running total at each turn's end: a turn's own usage is the
// difference from the total before it, which a thread resumed from elsewhere reads from
// codex's rollout.
TEST_F(CodexFixture, TurnUsageIsTheDifferenceFromTheThreadsRunningTotal) {
  struct Case {
    std::string resume;
    std::string rollout;  // the thread's rollout before the session
    std::vector<Json> totals;
    std::vector<Json> want;
  };
  const std::string token_count =
      "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":" +
      json_dump(raw_usage(24763, 24448, 120)) + "}}}\n";
  // In the second case the rollout holds 24763 input tokens with 24448 cached, which is 315
  // uncached. The turn's total of 27763 with 25448 cached is 2315 uncached, so the turn used 2000,
  // plus 1000 cache reads and 170 - 120 = 50 output tokens.
  std::vector<Case> cases = {
      {"", "", {raw_usage(2500, 0, 60), raw_usage(5000, 2400, 120)}, {usage(2500, 60, 0), usage(100, 60, 2400)}},
      {"th-1", "{\"type\":\"turn_context\",\"payload\":{\"model\":\"m\"}}\n" + token_count,
       {raw_usage(27763, 25448, 170)}, {usage(2000, 50, 1000)}},
      // Without a rollout the first total is the turn's own.
      {"th-1", "", {raw_usage(3000, 1000, 50)}, {usage(2000, 50, 1000)}},
  };
  for (const auto& c : cases) {
    // The cases share the thread id "th-1", so a rollout left by the case before would become the
    // baseline of one that expects none.
    stdfs::remove_all(home / "ch");
    if (!c.rollout.empty()) rollout("2026/12/17", "rollout-x-th-1.jsonl", c.rollout);
    Recorder r;
    auto o = options();
    o.emit = r.fn();
    o.resume_session_id = c.resume;
    auto s = CodexSession::start(o);
    for (std::size_t i = 0; i < c.totals.size(); ++i) {
      // A new session sends its first message on start, while a resumed one waits for send. The
      // index gives each message its own id.
      if (i > 0 || !c.resume.empty()) ASSERT_FALSE(s->send("mais", "1111111" + std::to_string(i) + "-1111-4111-8111-111111111111").has_value());
      line({{"type", "thread.started"}, {"thread_id", "th-1"}});
      line({{"type", "turn.completed"}, {"usage", c.totals[i]}});
      spawner.last().finish(0);
    }
    std::vector<Json> got;
    for (const auto& t : r.of("session.turn")) got.push_back(t["usage"]);
    // Two cases resume the same thread, so the size of the rollout is printed to tell them apart
    // when one fails.
    EXPECT_EQ(got, c.want) << c.resume << " " << c.rollout.size();
  }
}

// A failed turn (a rate limit, a refused key) is reported with codex's reason and leaves
// the session open, though codex exits 1 after it; its retries show as status lines.
TEST_F(CodexFixture, FailedTurnKeepsTheSessionAndRetriesAreStatusLines) {
  auto s = CodexSession::start(options());
  line({{"type", "thread.started"}, {"thread_id", "th-1"}});
  line({{"type", "turn.started"}});
  // The retry becomes a status line. The error record after it starts with other words, so it is
  // remembered but not reported; the one reported error comes from "turn.failed".
  line({{"type", "error"}, {"message", "Reconnecting... 1/5 (exceeded retry limit, last status: 429 Too Many Requests)"}});
  line({{"type", "error"}, {"message", "exceeded retry limit, last status: 429 Too Many Requests"}});
  line({{"type", "turn.failed"}, {"error", {{"message", "exceeded retry limit, last status: 429 Too Many Requests"}}}});
  // The exit code 1 follows a turn that has already been reported as failed, so it must not add a
  // second error or end the session.
  spawner.last().finish(1);
  EXPECT_EQ(rec.of("session.status").at(0)["text"], "Reconnecting... 1/5 (exceeded retry limit, last status: 429 Too Many Requests)");
  std::vector<std::string> errors;
  for (const auto& e : rec.of("error")) errors.push_back(e["message"]);
  EXPECT_EQ(errors, std::vector<std::string>{with_failure_lead("codex terminou o turno com erro: exceeded retry limit, last status: 429 Too Many Requests")});
  ASSERT_EQ(rec.of("session.turn").size(), 1u);
  EXPECT_EQ(rec.of("session.turn")[0]["is_error"], true);
  EXPECT_TRUE(s->idle());
  ASSERT_FALSE(s->send("de novo", kMsg1).has_value());
  // The first three arguments are the same in each command line; "resume" takes the fourth place
  // when the session has a thread id.
  EXPECT_EQ(spawner.last().spec.args[3], "resume");
  line({{"type", "thread.started"}, {"thread_id", "th-1"}});
  line({{"type", "turn.completed"}, {"usage", raw_usage(1800, 0, 25)}});
  spawner.last().finish(0);
  s->end();
  auto res = rec.of("session.result");
  ASSERT_EQ(res.size(), 1u);
  // The last turn succeeded, so the earlier failure does not make the result of the session an
  // error, and the count of errors stays at one.
  EXPECT_EQ(res[0]["is_error"], false);
  EXPECT_EQ(rec.of("error").size(), 1u);
}

// A message is delivered once codex prints anything; a resume that fails before that gives
// the message back and says why, from codex's standard error.
TEST_F(CodexFixture, ResumeThatFailsAtOnceReturnsTheMessageWithTheReason) {
  auto o = options();
  o.resume_session_id = "th-x";
  auto s = CodexSession::start(o);
  // Resuming starts no turn by itself; the process that fails below is the one the next send
  // creates.
  s->announce_resumed();
  ASSERT_FALSE(s->send("continua", kMsg1).has_value());
  // codex has printed nothing yet, so the message is neither delivered nor returned at this point.
  EXPECT_TRUE(rec.of("session.message").empty());
  // The standard error has a harmless line before the reason and a backtrace after it. The
  // expected text keeps just the line that starts with "Error:".
  spawner.last().err("Reading additional input from stdin...\nError: thread/resume: thread/resume failed: no rollout found "
                     "for thread id th-x (code -32600)\n\nStack backtrace:\n   0: <unknown>\n");
  spawner.last().finish(1);
  EXPECT_EQ(rec.of("error").at(0)["message"],
            "A engine não tem mais esta conversa; comece uma conversa nova. Detalhe: codex terminou com exit 1: Error: "
            "thread/resume: thread/resume failed: no rollout found for thread id th-x (code -32600)");
  auto msgs = rec.of("session.message");
  ASSERT_EQ(msgs.size(), 1u);
  // The event carries the text back, so that what was typed is not lost with the failed process.
  EXPECT_EQ(msgs[0]["state"], "returned");
  EXPECT_EQ(msgs[0]["text"], "continua");
}

// What codex does shows as the tool events claude's tool use gives.
TEST(CodexActivity, ItemsGiveToolEvents) {
  // A want without a value means the item must give no tool event at all.
  struct Case {
    Json item;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The second command holds an escaped quote pair and must come out as echo 'a b'. In the file
  // change, the paths under "/p" are shortened while "/fora/x" is outside the project and stays
  // whole.
  std::vector<Case> cases = {
      {{{"type", "command_execution"}, {"command", "/bin/bash -lc 'ls -1'"}}, {{"Bash", "ls -1"}}},
      {{{"type", "command_execution"}, {"command", "/bin/bash -lc 'echo '\\''a b'\\'''"}}, {{"Bash", "echo 'a b'"}}},
      {{{"type", "command_execution"}, {"command", "make test"}}, {{"Bash", "make test"}}},
      {{{"type", "file_change"},
        {"changes", Json::array({{{"path", "/p/README.md"}, {"kind", "update"}}, {{"path", "/p/notas.md"}, {"kind", "add"}},
                                  {{"path", "/fora/x"}, {"kind", "delete"}}})}},
       {{"Edit", "README.md (alterado), notas.md (criado), /fora/x (removido)"}}},
      {{{"type", "mcp_tool_call"}, {"server", "docs"}, {"tool", "search"}}, {{"mcp", "docs: search"}}},
      {{{"type", "web_search"}, {"query", "libuv"}}, {{"WebSearch", "libuv"}}},
      {{{"type", "agent_message"}, {"text", "oi"}}, std::nullopt},
      {{{"type", "reasoning"}, {"text", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = codex_activity(c.item, "/p");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.item;
    if (!got) continue;
    EXPECT_EQ((*got)["name"], c.want->first) << c.item;
    EXPECT_EQ((*got)["input_summary"], c.want->second) << c.item;
  }
}

TEST_F(CodexFixture, CommandsShowWhenTheyStartAndFileChangesWhenMade) {
  auto s = CodexSession::start(options());
  line({{"type", "thread.started"}, {"thread_id", "th-1"}});
  line({{"type", "turn.started"}});
  // The two items have different ids, as codex gives them within a turn; with the same id the
  // second would count as already shown.
  Json cmd = {{"id", "item_0"}, {"type", "command_execution"}, {"command", "/bin/bash -lc 'ls'"}};
  Json change = {{"id", "item_1"}, {"type", "file_change"}, {"changes", Json::array({{{"path", "a.md"}, {"kind", "add"}}})}};
  line({{"type", "item.started"}, {"item", cmd}});
  EXPECT_EQ(rec.of("tool.use").size(), 1u);
  // The command was shown when it started, so its completion adds no second line.
  line({{"type", "item.completed"}, {"item", cmd}});
  // The start of a file change adds nothing, since the files may not be written yet; the count
  // goes up at its completion.
  line({{"type", "item.started"}, {"item", change}});
  EXPECT_EQ(rec.of("tool.use").size(), 1u);
  line({{"type", "item.completed"}, {"item", change}});
  ASSERT_EQ(rec.of("tool.use").size(), 2u);
  EXPECT_EQ(rec.of("tool.use")[1]["input_summary"], "a.md (criado)");
}

// A command that failed marks its line; nothing else does.
TEST_F(CodexFixture, FailedCommandsMarkTheirToolLine) {
  struct Case {
    const char* name;
    Json item;
    bool failed;
  };
  // The exit code is passed as Json so that a case can give null, for a command that ended without
  // one.
  auto cmd = [](Json exit_code, const char* status) {
    return Json{{"id", "item_0"}, {"type", "command_execution"}, {"command", "ls x"}, {"exit_code", exit_code}, {"status", status}};
  };
  // The last case fails too, but it is a file change, and codex_item_failed looks at commands
  // alone.
  std::vector<Case> cases = {
      {"non-zero exit", cmd(2, "failed"), true},
      {"failed without a code", cmd(nullptr, "failed"), true},
      {"non-zero exit, status not said", cmd(1, ""), true},
      {"success", cmd(0, "completed"), false},
      {"declined is not a failure of the command", cmd(nullptr, "declined"), false},
      {"a change of files", {{"id", "item_0"}, {"type", "file_change"}, {"status", "failed"}, {"changes", Json::array()}}, false},
  };
  for (const auto& c : cases) {
    // A recorder for each case keeps the events of earlier sessions out of the counts below.
    Recorder r;
    auto o = options();
    o.emit = r.fn();
    auto s = CodexSession::start(o);
    line({{"type", "thread.started"}, {"thread_id", "th-1"}});
    line({{"type", "turn.started"}});
    // The same item serves for the start and the completion. Its exit code is already there at the
    // start, but failure is judged on "item.completed", so one event is expected and not two.
    line({{"type", "item.started"}, {"item", c.item}});
    line({{"type", "item.completed"}, {"item", c.item}});
    EXPECT_EQ(r.of("tool.failed").size(), c.failed ? 1u : 0u) << c.name;
    if (c.failed) {
      // The turn's number makes codex's item id the session's own.
      EXPECT_EQ(r.of("tool.failed")[0]["tool_use_id"], "1:item_0") << c.name;
      EXPECT_EQ(r.of("tool.use").at(0)["tool_use_id"], "1:item_0") << c.name;
    }
    // The function is also checked directly, which separates a wrong verdict from a fault in the
    // session around it.
    EXPECT_EQ(codex_item_failed(c.item), c.failed) << c.name;
  }
}

// codex's warnings inside a turn (a resume with another model, a model it has no settings
// for) are notices; its retries stay status lines.
TEST_F(CodexFixture, ErrorItemsAreNotices) {
  auto s = CodexSession::start(options());
  line({{"type", "thread.started"}, {"thread_id", "th-1"}});
  // The type "error" here belongs to an item inside "item.completed", not to the record itself,
  // and so takes the path of notices.
  line({{"type", "item.completed"}, {"item", {{"id", "item_0"}, {"type", "error"}, {"message", "resuming with `gpt-5.4`"}}}});
  // A blank message has nothing to tell, so it gives no notice and the count below stays at one.
  line({{"type", "item.completed"}, {"item", {{"id", "item_1"}, {"type", "error"}, {"message", " "}}}});
  line({{"type", "turn.completed"}, {"usage", raw_usage(10, 0, 1)}});
  spawner.last().finish(0);
  ASSERT_EQ(rec.of("session.notice").size(), 1u);
  EXPECT_EQ(rec.of("session.notice")[0]["text"], "resuming with `gpt-5.4`");
  EXPECT_TRUE(rec.of("error").empty());
}

// What a thread has used, from its rollout: the running total, whose restarts (codex drops
// history it can no longer send) begin a new run of counts.
TEST(CodexRollout, UsedAcrossRestartsOfTheRunningTotal) {
  // Each call makes one complete rollout line, newline included, so that counts can be joined into
  // a file with +.
  auto count = [](int input, int cached, int output) {
    return "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":" +
           json_dump(raw_usage(input, cached, output)) + "}}}\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<Json> want;
  };
  // The repeated count adds nothing: 2000 input tokens, then 0, then 4100 with 2000 cached, which
  // is 2100 uncached and adds 100. That makes 2100 input and 40 output tokens with 2000 cache
  // reads.
  std::vector<Case> cases = {
      {"no counts", "{\"type\":\"turn_context\",\"payload\":{\"model\":\"m\"}}\n", std::nullopt},
      {"a count without figures", "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":null}}\n", std::nullopt},
      {"repeated counts", count(2000, 0, 30) + count(2000, 0, 30) + count(4100, 2000, 40), usage(2100, 40, 2000)},
      // The window ran out after the first call: the total drops to nothing, then grows again.
      {"a restart", count(2000, 0, 30) + count(0, 0, 0) + count(2400, 2000, 10), usage(2400, 40, 2000)},
  };
  for (const auto& c : cases) EXPECT_EQ(rollout_used(c.text), c.want) << c.name;
}

// A failed turn reports no usage: the calls it made are read from the rollout, and the next
// turn counts on from there.
TEST_F(CodexFixture, FailedTurnUsageComesFromTheRollout) {
  auto count = [](int input, int cached, int output) {
    return "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":" +
           json_dump(raw_usage(input, cached, output)) + "}}}\n";
  };
  auto s = CodexSession::start(options());
  line({{"type", "thread.started"}, {"thread_id", "th-1"}});
  line({{"type", "turn.started"}});
  line({{"type", "turn.failed"}, {"error", {{"message", "exceeded retry limit, last status: 429 Too Many Requests"}}}});
  // The file is written after "turn.failed" but before the process ends. Usage settled on the
  // event would find no rollout, so this order checks that the session waits for the exit.
  rollout("2026/12/17", "rollout-x-th-1.jsonl", count(2000, 0, 30));
  spawner.last().finish(1);
  ASSERT_FALSE(s->send("de novo", kMsg1).has_value());
  line({{"type", "thread.started"}, {"thread_id", "th-1"}});
  // The failed turn left the running total at 2000 input and 30 output tokens. This total is 2100
  // uncached, 2000 cached and 40 output, so the second turn is charged 100, 2000 and 10.
  line({{"type", "turn.completed"}, {"usage", raw_usage(4100, 2000, 40)}});
  // The rollout now holds both counts, as it would after the turn. A completed turn takes its
  // usage from its event, so the result must not change.
  rollout("2026/12/17", "rollout-x-th-1.jsonl", count(2000, 0, 30) + count(4100, 2000, 40));
  spawner.last().finish(0);
  std::vector<Json> got;
  for (const auto& t : rec.of("session.turn")) got.push_back(t["usage"]);
  EXPECT_EQ(got, (std::vector<Json>{usage(2000, 30, 0), usage(100, 10, 2000)}));
}

// A turn process has one turn: a second turn event is reported and dropped, and the turn
// closes with the first.
TEST_F(CodexFixture, SecondTurnEventInOneProcessIsReportedAndDropped) {
  auto s = CodexSession::start(options());
  line({{"type", "thread.started"}, {"thread_id", "th-1"}});
  line({{"type", "turn.completed"}, {"usage", raw_usage(10, 0, 1)}});
  // The figures differ from the first event's, so the usage checked below shows which of the two
  // was kept.
  line({{"type", "turn.completed"}, {"usage", raw_usage(99, 0, 9)}});
  spawner.last().finish(0);
  ASSERT_EQ(rec.of("error").size(), 1u);
  EXPECT_EQ(rec.of("error")[0]["message"], "fim de turno inesperado: nenhum turno em andamento");
  ASSERT_EQ(rec.of("session.turn").size(), 1u);
  EXPECT_EQ(rec.of("session.turn")[0]["usage"], usage(10, 1, 0));
  EXPECT_TRUE(s->idle());
}

// A process that exits 0 without ending its turn ends the session in error, and says so
// with whatever codex said; a line that is not JSON is reported without the parser's id.
TEST_F(CodexFixture, ExitWithoutATurnAndUnreadableLinesSayWhy) {
  auto s = CodexSession::start(options());
  line({{"type", "thread.started"}, {"thread_id", "th-1"}});
  // This goes through the process directly, because line() can write nothing but valid JSON.
  spawner.last().out("{nao json\n");
  // The text does not start with "Reconnecting", so it is remembered, and it returns as the reason
  // when the process exits without ending its turn.
  line({{"type", "error"}, {"message", "stream ended unexpectedly"}});
  spawner.last().finish(0);
  std::vector<std::string> errors;
  for (const auto& e : rec.of("error")) errors.push_back(e["message"]);
  ASSERT_EQ(errors.size(), 2u);
  // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of the
  // message is the parser's wording and is left open, except that its exception id must not
  // appear.
  EXPECT_EQ(errors[0].rfind("JSONL do codex inválido: JSON inválido: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[0].find("json.exception"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "codex terminou sem concluir o turno: stream ended unexpectedly");
  ASSERT_EQ(rec.of("session.result").size(), 1u);
  EXPECT_EQ(rec.of("session.result")[0]["is_error"], true);
}

// The failures users meet lead with what they mean, in the three engines' words.
TEST(FailureLead, CasesUsersMeet) {
  // The expected texts are spelled out here, so that a change to what users read has to be made in
  // the test as well.
  const std::string key = "A engine recusou a chave de API ou não está autenticada; defina a chave em Configurações › Assistentes de IA.";
  const std::string rate = "O serviço do modelo limitou as requisições; aguarde um pouco e tente de novo.";
  const std::string quota = "O limite de uso da conta foi atingido; tente de novo quando ele for renovado ou revise o plano.";
  const std::string away = "Não foi possível alcançar o serviço do modelo (sem conexão, fora do ar ou sobrecarregado); tente de novo em instantes.";
  const std::string long_ = "A conversa ficou longa demais para o modelo; comece uma conversa nova.";
  const std::string gone = "A engine não tem mais esta conversa; comece uma conversa nova.";
  // Each pair is a raw failure and the lead expected for it. An empty lead means the failure is
  // none of the known kinds.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"claude terminou o turno com erro: Invalid API key · Fix external API key", key},
      {"claude terminou o turno com erro: Failed to authenticate. API Error: 401 {\"type\":\"authentication_error\"}", key},
      {"codex terminou o turno com erro: unexpected status 401 Unauthorized: Incorrect API key provided", key},
      {"Error: Authentication required. Please run 'agent login' first.", key},
      {"claude terminou o turno com erro: API Error: Request rejected (429) · rate limit", rate},
      {"codex terminou o turno com erro: exceeded retry limit, last status: 429 Too Many Requests", rate},
      {"codex terminou o turno com erro: You’ve hit your usage limit. Upgrade to Pro", quota},
      {"claude terminou o turno com erro: Claude AI usage limit reached|1767323045", quota},
      {"codex terminou o turno com erro: stream disconnected before completion: error sending request", away},
      {"claude terminou o turno com erro: API Error: Connection error.", away},
      {"claude terminou o turno com erro: API Error: 529 Overloaded", away},
      {"codex terminou o turno com erro: Codex ran out of room in the model's context window.", long_},
      {"claude terminou o turno com erro: Prompt is too long", long_},
      {"claude terminou o turno com erro: No conversation found with session ID: 0badc0de-0000-4401-8000-000000000000", gone},
      {"codex terminou com exit 1: Error: thread/resume failed: no rollout found for thread id x", gone},
      // Numbers inside ids or counts are no status codes; other failures keep their own words.
      {"codex terminou com exit 1: thread 01a2-4290-a401", ""},
      {"claude terminou o turno com erro: Reached maximum number of turns (1)", ""},
  };
  for (const auto& [text, want] : cases) {
    // The second check follows from the first: with a lead the text becomes the lead, " Detalhe: "
    // and the failure; without one it stays untouched.
    EXPECT_EQ(failure_lead(text), want) << text;
    EXPECT_EQ(with_failure_lead(text), want.empty() ? text : want + " Detalhe: " + text) << text;
  }
}

TEST_F(CodexFixture, UnsafeThreadIdsAreNeverLookedUp) {
  // The name contains "..", "." and "x", so a plain substring search would find it for the first
  // two. The misses below therefore come from the check of the id.
  rollout("2026/12/17", "rollout-..-x.jsonl", "{\"type\":\"turn_context\",\"payload\":{\"model\":\"m\"}}\n");
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "*", "th?"}) EXPECT_FALSE(find_rollout(id, env()).has_value()) << id;
  // A usable id finds the same file, which shows that the lookup works and the refusals are not
  // due to a missing folder.
  EXPECT_TRUE(find_rollout("x", env()).has_value());
}

// Adds a bundled plugin, version 1.3.0, with the two manifests the detection needs. Nothing is
// installed until a test calls cached.
struct PluginFixture : CodexFixture {
  stdfs::path harness;
  void SetUp() override {
    CodexFixture::SetUp();
    harness = home / "harness";
    stdfs::create_directories(harness / "codex-plugin" / ".codex-plugin");
    stdfs::create_directories(harness / "codex-plugin" / ".claude-plugin");
    std::ofstream(harness / "codex-plugin" / ".codex-plugin" / "plugin.json") << "{\"version\":\"1.3.0\"}";
    std::ofstream(harness / "codex-plugin" / ".claude-plugin" / "marketplace.json") << "{\"name\":\"vq\"}";
  }
  // Puts a copy into codex's plugin cache. Without a version there is no plugin.json, so the name
  // of the folder is all that tells the version.
  void cached(const std::string& folder, std::optional<std::string> version) {
    auto d = home / "ch" / "plugins" / "cache" / "vq" / "vq-harness" / folder / ".codex-plugin";
    stdfs::create_directories(d);
    if (version) std::ofstream(d / "plugin.json") << "{\"version\":\"" << *version << "\"}";
  }
};

TEST_F(PluginFixture, DetectionAndPreflightBlocks) {
  // Nothing is cached yet, so the plugin counts as missing for a command that needs it.
  auto block = codex_plugin_block("/p", "planning", harness.string(), env());
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, (Json{{"type", "session.blocked"}, {"project", "/p"}, {"code", "plugin_missing"},
                          {"reason", "O plugin vq-harness não está instalado no Codex (versão do app: 1.3.0). Instale-o para usar este comando."},
                          {"bundledVersion", "1.3.0"}}));
  // A plain chat does not need the plugin and is let through while it is missing.
  EXPECT_FALSE(codex_plugin_block("/p", "chat", harness.string(), env()));
  // Two versions are cached without manifests; the higher one, 1.2.0, must be reported, and it is
  // still older than the bundled 1.3.0.
  cached("1.0.0", std::nullopt);
  cached("1.2.0", std::nullopt);
  auto st = detect_plugin(env(), bundled_plugin(harness.string()));
  EXPECT_EQ(st.state, "outdated");
  EXPECT_EQ(st.installed_version, "1.2.0");
  EXPECT_EQ((*codex_plugin_block("/p", "init", harness.string(), env()))["code"], "plugin_outdated");
  // The folder name is no version, so the 1.3.0 has to come from the manifest inside it. That
  // matches the bundled one and lifts the block.
  cached("zz", "1.3.0");
  EXPECT_FALSE(codex_plugin_block("/p", "init", harness.string(), env()));
  // Without the marketplace manifest the bundled plugin counts as not found, which blocks the
  // command even though a current copy is installed.
  stdfs::remove(harness / "codex-plugin" / ".claude-plugin" / "marketplace.json");
  EXPECT_EQ((*codex_plugin_block("/p", "init", harness.string(), env()))["reason"],
            "Não é possível abrir o comando: o plugin vq-harness embarcado no app não foi encontrado em " +
                (harness / "codex-plugin").string() + ".");
}

TEST_F(PluginFixture, InstallSteps) {
  struct Case {
    std::function<void()> drive;
    Json want;
  };
  PluginInstallRequest req{harness.string(), "/usr/bin/codex", env(), kPluginInstallTimeoutMs, Host{&clock, &spawner}};
  std::optional<Json> got;
  // The result is cleared before each run, so one left by an earlier run cannot satisfy the checks
  // of the next.
  auto run = [&] {
    got.reset();
    install_plugin(req, [&](Json r) { got = r; });
  };
  // First step fails: the second never runs.
  run();
  EXPECT_EQ(spawner.last().spec.args, (std::vector<std::string>{"plugin", "marketplace", "add", (harness / "codex-plugin").string()}));
  // The exit code of the failed step appears in the reason, together with the command that gave
  // it.
  spawner.last().finish(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Json{{"status", "error"}, {"installedVersion", nullptr}, {"bundledVersion", "1.3.0"},
                        {"reason", "Não foi possível instalar o plugin vq-harness no Codex: `codex plugin marketplace add` saiu com "
                                   "código 1. Tente pelo terminal ou confira o login do Codex."}}));
  // A step past its limit.
  run();
  // The clock passes the limit first, and then the process ends by a signal without an exit code.
  // The reason must speak of the time limit and not of an exit.
  clock.advance(kPluginInstallTimeoutMs);
  spawner.last().finish(std::nullopt, "SIGKILL");
  EXPECT_EQ((*got)["reason"], "Não foi possível instalar o plugin vq-harness no Codex: `codex plugin marketplace add` não "
                              "terminou em 120 s. Tente pelo terminal ou confira o login do Codex.");
  // Both steps succeed but the cache does not hold the version.
  run();
  // Finishing the first step successfully starts the second at once, so spawner.last() is a new
  // process on the next line.
  spawner.last().finish(0);
  EXPECT_EQ(spawner.last().spec.args, (std::vector<std::string>{"plugin", "add", "vq-harness@vq"}));
  // Two exit codes of 0 are not enough: the installed version is looked up afterwards, and an
  // empty cache is reported as "nenhuma".
  spawner.last().finish(0);
  EXPECT_EQ((*got)["reason"], "O Codex concluiu a instalação, mas a versão do plugin vq-harness instalada (nenhuma) difere da embarcada no app (1.3.0).");
  // Success.
  run();
  spawner.last().finish(0);
  // The copy appears while the second step is running, as a real installation would leave it, and
  // before the version is looked up.
  cached("1.3.0", "1.3.0");
  spawner.last().finish(0);
  EXPECT_EQ(*got, (Json{{"status", "ok"}, {"installedVersion", "1.3.0"}, {"bundledVersion", "1.3.0"}}));
  // A harness without the marketplace manifest.
  stdfs::remove(harness / "codex-plugin" / ".claude-plugin" / "marketplace.json");
  // No process is finished here, yet a result is expected: the missing manifest is reported
  // without waiting for a step.
  run();
  EXPECT_EQ((*got)["reason"].get<std::string>().rfind(
                "Não foi possível instalar o plugin: o plugin vq-harness embarcado no app não foi encontrado em ", 0),
            0u);
}

}  // namespace
