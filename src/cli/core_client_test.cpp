/*
 * Runs the client against small shell scripts that take the core's place, then checks the options
 * object and the lean parser as plain functions. A script's output travels the real path: through
 * the pipe to the reader thread, onto the queue and out through `recv`, so message order and the
 * final disconnect are tested together. The parser tests use the whole parse as their reference,
 * comparing results with it instead of with hand-written trees. SIGPIPE is ignored for the entire
 * test process, which the client's writes rely on.
 */
#include "src/cli/core_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "base/fs.h"
#include "base/text.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::cli;

namespace {

// A stand-in core written as a shell script: what it does comes from the test.
struct FakeCore {
  nv::testing::TempDir folder{"nv-cc"};
  std::string dir = folder.str();
  explicit FakeCore(const std::string& body) {
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(dir + "/norvane-core") << "#!/bin/sh\n" << body;
    ::chmod((dir + "/norvane-core").c_str(), 0755);
  }
  // The last value is `show_stderr`. `lean_run_messages` keeps its default of false, so these
  // clients parse each line whole. The PATH is what lets the scripts find `cat` and `sleep`.
  CoreSpawnSpec spec() const { return {dir + "/norvane-core", "/h", dir, "/usr/bin:/bin", false}; }
};

// Both programs ignore SIGPIPE; the tests run the client under the same rule.
const bool sigpipe_ignored = [] {
  // Runs while the program's globals are initialised, before any test. Without it, writing to a
  // child that has already ended would kill the test process, where `send` should return an error
  // text.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Waits up to 5 s for one message. A timeout or a disconnect marks the test as failed and gives
// back a null value, so the caller still has something to compare.
Json expect_message(CoreClient& c) {
  auto r = c.recv(std::chrono::seconds(5));
  EXPECT_TRUE(std::holds_alternative<Json>(r));
  return std::holds_alternative<Json>(r) ? std::get<Json>(r) : Json();
}

}  // namespace

TEST(CoreClient, SendsInitAndFramesOutputIncludingBadAndUnterminatedLines) {
  // The script saves the init line before it prints, so the file is complete once its output
  // arrives. The output is five lines: one that isn't JSON becomes a transport error, the blank
  // one is dropped, the one ending in CR LF and the bare 42 are parsed, and the last, with no
  // newline, is delivered when the pipe closes.
  FakeCore fake(
      "read init; echo \"$init\" > \"$NORVANE_DATA_DIR/init.txt\"\n"
      "printf 'nao json\\n\\n{\"type\":\"core.ready\"}\\r\\n42\\n{\"type\":\"ultimo\"}'\n");
  std::string err;
  auto c = CoreClient::start(fake.spec(), &err);
  ASSERT_TRUE(c) << err;
  auto bad = expect_message(*c);
  EXPECT_EQ(bad["type"], "error");
  EXPECT_EQ(bad["context"], "transport");
  EXPECT_EQ(bad["message"].get<std::string>().rfind("linha inválida do sidecar: ", 0), 0u);
  EXPECT_EQ(expect_message(*c)["type"], "core.ready");
  EXPECT_EQ(expect_message(*c), Json(42));  // non-objects pass unchanged
  EXPECT_EQ(expect_message(*c)["type"], "ultimo");
  // `recv` reports the disconnect only once the queue is empty, so no message is lost when the
  // core ends early.
  EXPECT_TRUE(std::holds_alternative<Disconnected>(c->recv(std::chrono::seconds(5))));
  // Compared as text, which also fixes the order of the keys; `trim` takes off the newline added
  // by `echo`.
  EXPECT_EQ(trim(*read_file(fake.dir + "/init.txt")),
            R"({"type":"core.init","harnessRoot":"/h","dataDir":")" + fake.dir + "\"}");
}

TEST(CoreClient, TimeoutAndSendAfterStop) {
  FakeCore fake("cat >/dev/null\n");  // exits by itself when its input closes
  std::string err;
  auto c = CoreClient::start(fake.spec(), &err);
  ASSERT_TRUE(c) << err;
  // The script prints nothing but keeps its output open, so the wait runs out instead of reporting
  // a disconnect.
  EXPECT_TRUE(std::holds_alternative<Timeout>(c->recv(std::chrono::milliseconds(50))));
  // Closing the input gives `cat` its end of file, so the child leaves by itself within the 3 s
  // and isn't killed.
  c->shutdown();
  EXPECT_EQ(c->send(Json::object()), "norvane-core encerrado");
}

TEST(CoreClient, HungCoreIsKilledAfterTheStop) {
  // Ignored signals stay ignored across `exec`, and `sleep` never reads its input. Neither the
  // closed pipe nor a SIGTERM ends it, so `stop_child` must wait out its 3 s and use SIGKILL.
  FakeCore fake("trap '' TERM INT\nexec sleep 60\n");
  std::string err;
  auto c = CoreClient::start(fake.spec(), &err);
  ASSERT_TRUE(c) << err;
  pid_t pid = c->pid();
  c->stop_child();
  // Signal 0 only asks whether the process exists. A killed child that nobody waited for would
  // still answer, so the failure shows that it was collected too.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
}

TEST(CoreClient, StartFailureText) {
  CoreSpawnSpec spec{"/nao/existe/norvane-core", "/h", "/d", "/usr/bin", false};
  std::string err;
  EXPECT_FALSE(CoreClient::start(spec, &err));
  EXPECT_EQ(err.rfind("não foi possível iniciar o norvane-core (`/nao/existe/norvane-core`): ", 0), 0u);
}

TEST(RunOptions, KeysAlphabeticalAndAbsentOnesLeftOut) {
  RunOptionsInput in;
  in.doc = ".spec/init/project-phases.md";
  in.engine = "codex";
  in.verify = "off";
  // The unset optionals are missing altogether, while plain fields appear even at their defaults,
  // such as `maxCycles` 3. Comparing the dumped text checks the key order, which comparing values
  // might not.
  EXPECT_EQ(json_dump(run_options_json(in)),
            R"({"doc":".spec/init/project-phases.md","engine":"codex","keepGoing":false,"maxCycles":3,"verify":"off"})");
  in.effort = "high";
  in.from = 2;
  in.model = "m";
  in.test_cmd = "make test";
  EXPECT_EQ(json_dump(run_options_json(in)),
            R"({"doc":".spec/init/project-phases.md","effort":"high","engine":"codex","from":2,"keepGoing":false,"maxCycles":3,"model":"m","testCmd":"make test","verify":"off"})");
}

// A followed run's large messages come out as the whole parse would give them, less the
// members the follower never reads; anything else is left to the whole parse.
TEST(ParseRunMessage, LeavesOutOnlyWhatTheFollowerNeverReads) {
  // Builds the expected value: the whole parse of the line, less the members that the pointers
  // name.
  auto whole_without = [](const std::string& line, std::vector<Json::json_pointer> gone) {
    Json v = Json::parse(line);
    for (const auto& p : gone) v[p.parent_pointer()].erase(p.back());
    return v;
  };
  // The nested "x" is a member the parser has no special case for; it must come through intact in
  // the merged list.
  const std::string tasks =
      R"([{"phase":1,"index":1,"status":"done","model":"m","effort":"e","title":"a","x":[{"y":[1,{"z":null}]}]}])";
  // "tasks" appears in three places here. Only the list under "run" goes; the one under "live"
  // stays, and the one under "merged" loses just the model and effort of each task.
  const std::string state = R"({"type":"run.state","project":"/p","run":{"meta":{"pid":"7","tasks":"1"},"phases":[{"num":1}],"tasks":)" +
                            tasks + R"(},"live":{"phase":1,"tasks":[2]},"merged":{"phases":[{"num":1}],"tasks":)" + tasks +
                            R"(,"costTotal":0.5,"waiting":false},"ts":"t"})";
  auto lean = parse_run_message(state);
  ASSERT_TRUE(lean);
  EXPECT_EQ(*lean, whole_without(state, {"/run/tasks"_json_pointer, "/merged/tasks/0/model"_json_pointer,
                                         "/merged/tasks/0/effort"_json_pointer}));

  // The time stamp inside "state" is kept along with the run's meta and phases, while "live" and
  // "merged" go entirely.
  const std::string snapshot = R"({"type":"run.snapshot","project":"/p","runId":"r","matched":true,"state":{"run":{"meta":{"run":"r"},"phases":[{"num":1,"title":"Base"}],"tasks":)" +
                               tasks + R"(},"live":{"live":[{"index":1}]},"merged":{"tasks":)" + tasks + R"(},"ts":"t"}})";
  lean = parse_run_message(snapshot);
  ASSERT_TRUE(lean);
  EXPECT_EQ(*lean, whole_without(snapshot, {"/state/run/tasks"_json_pointer, "/state/live"_json_pointer,
                                            "/state/merged"_json_pointer}));

  // With no "state" there is nothing to leave out, so the message comes back equal to its whole
  // parse.
  const std::string refused = R"({"type":"run.snapshot","project":"/p","runId":"r","matched":false,"reason":"missing_state"})";
  EXPECT_EQ(parse_run_message(refused), Json::parse(refused));

  // Without tasks in the merged view, the raw list is the only one there is, so dropping it would
  // lose data: such lines are left to the caller, as are other types and truncated ones.
  for (const std::string& left : {
           std::string(R"({"type":"run.state","run":{"tasks":[1]},"merged":{"tasks":[]}})"),  // no merged tasks
           std::string(R"({"type":"run.state","run":{"tasks":[1]}})"),                      // no merged view
           std::string(R"({"type":"run.log","line":"x"})"),
           std::string(R"({"type":"run.state","run":{"tasks":[1]},"merged":{"tasks":[1])"),  // cut short
       })
    EXPECT_EQ(parse_run_message(left), std::nullopt) << left;
}

// What is kept reads as the whole parse reads it, and a line the whole parse refuses is
// refused here too (left to the whole parse for its error), wherever the fault lies.
TEST(ParseRunMessage, ReadsAndRefusesValuesAsTheWholeParse) {
  // Puts the value either where it is skipped (in the raw task list) or in three places at once: a
  // task's model, which is dropped, and its title and "ts", which are kept.
  const auto state_with = [](const std::string& v, bool dropped) {
    return dropped ? R"({"type":"run.state","run":{"tasks":[)" + v + R"(]},"merged":{"tasks":[1]},"ts":1})"
                   : R"({"type":"run.state","run":{},"merged":{"tasks":[{"phase":1,"model":)" + v + R"(,"title":)" + v +
                         R"(}]},"ts":)" + v + "}";
  };
  // The long integers sit on both sides of the 64-bit limits: 18446744073709551615 is the largest
  // unsigned value and -9223372036854775808 the smallest signed one, and one step further no
  // longer fits an integer. The repeated key "a" checks that duplicates are settled as in the
  // whole parse.
  for (const std::string& v : {
           std::string(R"("a\"b\\c\/d\b\f\n\r\t")"), std::string(R"("\u00e7\u0000x\u001F")"),
           std::string(R"("\ud83d\ude00 \uD83D\uDE00")"), std::string("\"ação \xF0\x9F\x98\x80\""),
           std::string("0"), std::string("-0"), std::string("12"), std::string("-12"),
           std::string("18446744073709551615"), std::string("18446744073709551616"),
           std::string("-9223372036854775808"), std::string("-9223372036854775809"), std::string("1.5"),
           std::string("-1.5e3"), std::string("1E+2"), std::string("0.1e-2"), std::string("true"),
           std::string("false"), std::string("null"), std::string("[]"), std::string("{}"),
           std::string(R"([[{}],{"a":[null]}])"), std::string(R"({"a":1,"b":2,"a":{"c":3}})"),
           std::string(" \t\r\n{ \"x\" : [ 1 , \"2\" ] } "),
       }) {
    std::string line = state_with(v, false);
    Json whole = Json::parse(line);
    whole["merged"]["tasks"][0].erase("model");
    EXPECT_EQ(parse_run_message(line), std::optional<Json>(whole)) << v;
    // The value is gone from the result, so the same expected message serves for each of them.
    EXPECT_EQ(parse_run_message(state_with(v, true)), Json::parse(R"({"type":"run.state","run":{},"merged":{"tasks":[1]},"ts":1})")) << v;
  }
  // Lone or badly paired surrogates, broken escapes, raw control bytes, invalid UTF-8 (overlong,
  // encoded surrogate, cut short), malformed numbers and faulty punctuation. 1e999 and the 400
  // nines are well written but too large for a double.
  for (const std::string& v : {
           std::string(R"("\ud800")"), std::string(R"("\udc00")"), std::string(R"("\ud800\u0041")"),
           std::string(R"("\u12G4")"), std::string(R"("\x")"), std::string("\"a\x01\""), std::string("\"\xFF\""),
           std::string("\"\xC0\x80\""), std::string("\"\xED\xA0\x80\""), std::string("\"\xE2\x82\""),
           std::string("\"open"), std::string("01"), std::string("1."), std::string(".5"), std::string("-"),
           std::string("1e"), std::string("+1"), std::string("1e999"), std::string(400, '9'), std::string("tru"), std::string("nul"),
           std::string("[1,]"), std::string("[1 2]"), std::string(R"({"a":1,})"), std::string(R"({"a" 1})"),
           std::string(R"({a:1})"), std::string("1 x"),
       }) {
    // Confirms first that the whole parse does refuse the value, since the two checks below mean
    // nothing otherwise.
    EXPECT_ANY_THROW(Json::parse(state_with(v, false))) << v;
    EXPECT_EQ(parse_run_message(state_with(v, false)), std::nullopt) << v;
    // A fault in the skipped part counts as well: skipping must still validate, or a broken line
    // would pass as a good message.
    EXPECT_EQ(parse_run_message(state_with(v, true)), std::nullopt) << v;
  }
}
