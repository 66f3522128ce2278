/*
 * Drives commands through the dispatcher and compares the exact success or failure text the
 * responder receives. Most tests register small handlers first, then send an invocation through a
 * fixture whose executor runs inline, so the answer is there when the call returns. The handlers
 * mostly echo what they decoded, which lets one table row check decoding and answer together. One
 * test swaps in an executor that holds jobs until told to run them, and another uses real threads,
 * to show when work starts and in what order it finishes. State is not shared between tests, since
 * each builds its own dispatcher and registry.
 */
#include "src/bus/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace nv;
using namespace nv::app;

namespace {

// Keeps posted work until the test runs it, so "accepted now, answered later" shows.
class HeldExecutor : public Executor {
 public:
  // Both queues feed one list, so jobs run in posting order and a test using this executor cannot
  // tell which queue a command was sent to.
  void post_serial(std::function<void()> fn) override { jobs.push_back(std::move(fn)); }
  void post_pool(std::function<void()> fn) override { jobs.push_back(std::move(fn)); }
  // The list is moved out before any job runs, so a job that posts more work appends to an empty
  // list instead of invalidating the iteration. That new work waits for the next call.
  void run_all() {
    auto j = std::move(jobs);
    // A moved-from vector is valid but its content is unspecified; clearing makes it certain that
    // no job is run twice.
    jobs.clear();
    for (auto& f : j) f();
  }
  std::vector<std::function<void()>> jobs;
};

// Wraps a dispatcher with an empty registry and the inline executor, and turns the callback style
// of dispatch into a plain return value. Commands and states must be added before the call that
// needs them.
struct Fixture {
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};
  // Builds a JSON call that comes from no window: raw stays false, and the window label, headers
  // and repeated keys stay empty. Tests that need one of those fill an Invocation themselves and
  // use the other overload.
  std::pair<bool, std::string> call(const std::string& name, Json payload) {
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(payload);
    return call(std::move(inv));
  }
  std::pair<bool, std::string> call(Invocation inv) {
    // The placeholder is what a comparison shows if the responder never runs, so a lost answer is
    // not mistaken for an empty one.
    std::pair<bool, std::string> out{false, "<no answer>"};
    int answers = 0;
    // The callback captures locals by reference, which holds only because the inline executor runs
    // the handler before dispatch returns. With a deferring executor these references would
    // dangle.
    d.dispatch(std::move(inv), [&](bool ok, const std::string& t) {
      out = {ok, t};
      ++answers;
    });
    // Checks the exactly-once promise on every fixture call, including unknown names, which are
    // answered through the same responder.
    EXPECT_EQ(answers, 1);
    return out;
  }
};

// Starting at 0 matters: the state test tells this object from a second one that starts at 41 by
// the number it answers.
struct Counter { int n = 0; };

// The trailing true marks header as optional, so a hunk without it fits while one without oldStart
// or lines does not.
const RecordSpec kHunk{"Hunk",
                       {{"oldStart", Kind::U32}, {"lines", Kind::TextList}, {"header", Kind::Text, true}}};
// The empty braces in the hunks entry fill the variants slot so that the pointer lands in record.
// The spec stores only the address of kHunk, which therefore has to live as long as this one; both
// have static storage.
const RecordSpec kOptions{"WriteOptions",
                          {{"encoding", Kind::Text},
                           {"lineEnding", Kind::Enum, false, {"lf", "crlf", "cr"}},
                           {"hunks", Kind::RecordList, true, {}, &kHunk}}};

// Registers the commands the table tests call. The order in which a handler reads its arguments is
// the order in which failures surface, because the first failing read throws and ends the handler.
// Reordering the reads changes which argument an expected text names.
void add_commands(Dispatcher& d) {
  d.add({"git_status", Mode::Async, [](Call& c) -> Json { return c.text("root"); }});
  d.add({"git_log", Mode::Async, [](Call& c) -> Json {
           // Read only for its check; the value is dropped. A missing root is thus reported before
           // a bad limit or skip.
           c.text("root");
           auto limit = c.opt_unsigned("limit");
           auto skip = c.opt_unsigned("skip");
           // Writing null for an absent value makes the two optional reads visible separately:
           // limit null with skip 3 answers [null,3].
           return Json::array({limit ? Json(*limit) : Json(nullptr), skip ? Json(*skip) : Json(nullptr)});
         }});
  // With newName 1 and no path, the failure names path, since the handler never gets as far as
  // newName.
  d.add({"fs_rename", Mode::Sync, [](Call& c) -> Json {
           c.text("root");
           c.text("path");
           return c.text("newName");
         }});
  d.add({"pty_resize", Mode::Sync, [](Call& c) -> Json {
           c.unsigned_integer("id");
           // Both values are promoted to int before the addition, so the sum cannot wrap at 16
           // bits: 80 + 24 gives 104, and 65535 + 65535 would give 131070. C++ does not fix which
           // operand is evaluated first, so a test row should make only one of cols and rows
           // wrong.
           return c.u16("cols") + c.u16("rows");
         }});
  d.add({"history_update_run", Mode::Async, [](Call& c) -> Json { return c.integer("id"); }});
  d.add({"history_list", Mode::Async, [](Call& c) -> Json {
           auto p = c.opt_text("project");
           // The fallback word shows that an absent key, a null and a non-object payload all
           // arrive here as nullopt.
           return p ? Json(*p) : Json("todos");
         }});
  d.add({"conversation_read", Mode::Async, [](Call& c) -> Json { return c.text("conversationId"); }});
  d.add({"git_add", Mode::Sync, [](Call& c) -> Json { return c.text_list("paths"); }});
  d.add({"git_commit_amend", Mode::Sync, [](Call& c) -> Json { return c.boolean("allowPublished"); }});
  d.add({"git_diff", Mode::Async, [](Call& c) -> Json {
           // The variants are listed in the failure text in this order, so reordering them changes
           // the expected answer.
           return c.enumeration("mode", {"unstaged", "staged", "untracked"});
         }});
  // Two variants select the "`ours` or `theirs`" wording instead of the "one of" list.
  d.add({"two_words", Mode::Sync, [](Call& c) -> Json { return c.enumeration("side", {"ours", "theirs"}); }});
  // A single variant selects the shortest wording, which names just that word.
  d.add({"one_word", Mode::Sync, [](Call& c) -> Json { return c.enumeration("only", {"sim"}); }});
  // The shape check has already required encoding by the time the member is indexed, so the lookup
  // finds it. A mismatch throws before the index is reached.
  d.add({"file_write", Mode::Sync, [](Call& c) -> Json { return c.record("options", kOptions)["encoding"]; }});
  // The key must be a text, while the value is passed on unchecked. A null value therefore
  // succeeds here, although a null for a required text is a wrong type.
  d.add({"prefs_set", Mode::Sync, [](Call& c) -> Json {
           c.text("key");
           return c.any("value");
         }});
}

}  // namespace

TEST(Dispatcher, CallLayerTexts) {
  Fixture f;
  add_commands(f.d);
  // The common prefix of the failures for root; rows for other commands spell theirs out because
  // the argument and command names are part of it.
  const std::string S = "invalid args `root` for command `git_status`: ";
  struct Case {
    const char* cmd;
    Json payload;
    bool ok;
    std::string text;
  } cases[] = {
      // Missing keys, non-object payloads, case-sensitive keys.
      {"git_status", Json::object(), false, S + "command git_status missing required key root"},
      {"git_status", Json::array(), false, S + "command git_status missing required key root"},
      {"git_status", "texto", false, S + "command git_status missing required key root"},
      {"git_status", nullptr, false, S + "command git_status missing required key root"},
      {"git_status", {{"Root", "/p"}}, false, S + "command git_status missing required key root"},
      {"conversation_read", {{"conversationid", "x"}}, false,
       "invalid args `conversationId` for command `conversation_read`: command conversation_read missing required key "
       "conversationId"},
      // Wrong values in the reader's words.
      {"git_status", {{"root", 5}}, false, S + "invalid type: integer `5`, expected a string"},
      {"git_status", {{"root", -5}}, false, S + "invalid type: integer `-5`, expected a string"},
      {"git_status", {{"root", 1.5}}, false, S + "invalid type: floating point `1.5`, expected a string"},
      {"git_status", {{"root", 5.0}}, false, S + "invalid type: floating point `5.0`, expected a string"},
      {"git_status", {{"root", 1e20}}, false, S + "invalid type: floating point `1e20`, expected a string"},
      {"git_status", {{"root", 1.5e-7}}, false, S + "invalid type: floating point `1.5e-7`, expected a string"},
      {"git_status", {{"root", 0.0001}}, false, S + "invalid type: floating point `0.0001`, expected a string"},
      {"git_status", {{"root", 123456.75}}, false, S + "invalid type: floating point `123456.75`, expected a string"},
      {"git_status", {{"root", true}}, false, S + "invalid type: boolean `true`, expected a string"},
      {"git_status", {{"root", nullptr}}, false, S + "invalid type: null, expected a string"},
      {"git_status", {{"root", Json::array()}}, false, S + "invalid type: sequence, expected a string"},
      {"git_status", {{"root", Json::object()}}, false, S + "invalid type: map, expected a string"},
      {"history_update_run", {{"id", "a\"b\n\u001b"}}, false,
       "invalid args `id` for command `history_update_run`: invalid type: string \"a\\\"b\\n\\u{1b}\", expected i64"},
      {"history_update_run", {{"id", 18446744073709551615ull}}, false,
       "invalid args `id` for command `history_update_run`: invalid value: integer `18446744073709551615`, expected "
       "i64"},
      {"history_update_run", {{"id", -7}}, true, "-7"},
      {"pty_resize", {{"id", -1}, {"cols", 1}, {"rows", 1}}, false,
       "invalid args `id` for command `pty_resize`: invalid value: integer `-1`, expected u64"},
      {"pty_resize", {{"id", 2.0}, {"cols", 1}, {"rows", 1}}, false,
       "invalid args `id` for command `pty_resize`: invalid type: floating point `2.0`, expected u64"},
      {"pty_resize", {{"id", 1}, {"cols", 70000}, {"rows", 1}}, false,
       "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
      {"pty_resize", {{"id", 1}, {"cols", 80}, {"rows", 24}}, true, "104"},
      {"git_add", {{"paths", {"a", 1}}}, false,
       "invalid args `paths` for command `git_add`: invalid type: integer `1`, expected a string"},
      {"git_add", {{"paths", "a"}}, false,
       "invalid args `paths` for command `git_add`: invalid type: string \"a\", expected a sequence"},
      {"git_commit_amend", {{"allowPublished", "sim"}}, false,
       "invalid args `allowPublished` for command `git_commit_amend`: invalid type: string \"sim\", expected a "
       "boolean"},
      // Only the first failing parameter, in declared order; unknown keys ignored.
      {"fs_rename", Json::object(), false,
       "invalid args `root` for command `fs_rename`: command fs_rename missing required key root"},
      {"fs_rename", {{"newName", 1}, {"root", "/r"}}, false,
       "invalid args `path` for command `fs_rename`: command fs_rename missing required key path"},
      {"fs_rename", {{"root", "/r"}, {"path", "a"}, {"newName", "b"}, {"extra", 1}}, true, "\"b\""},
      // Optional arguments: absent, null, or a payload that is no object.
      {"git_log", {{"root", "/r"}}, true, "[null,null]"},
      {"git_log", {{"root", "/r"}, {"limit", nullptr}, {"skip", 3}}, true, "[null,3]"},
      {"git_log", {{"root", "/r"}, {"limit", -1}}, false,
       "invalid args `limit` for command `git_log`: invalid value: integer `-1`, expected u64"},
      {"history_list", Json::object(), true, "\"todos\""},
      {"history_list", {{"project", nullptr}}, true, "\"todos\""},
      {"history_list", Json::array({1}), true, "\"todos\""},
      {"history_list", {{"project", 3}}, false,
       "invalid args `project` for command `history_list`: invalid type: integer `3`, expected a string"},
      // Enumeration words.
      {"git_diff", {{"mode", "staged"}}, true, "\"staged\""},
      {"git_diff", {{"mode", "Staged"}}, false,
       "invalid args `mode` for command `git_diff`: unknown variant `Staged`, expected one of `unstaged`, `staged`, "
       "`untracked`"},
      {"two_words", {{"side", "x"}}, false,
       "invalid args `side` for command `two_words`: unknown variant `x`, expected `ours` or `theirs`"},
      {"one_word", {{"only", "x"}}, false,
       "invalid args `only` for command `one_word`: unknown variant `x`, expected `sim`"},
      {"git_diff", {{"mode", 1}}, false,
       "invalid args `mode` for command `git_diff`: invalid type: integer `1`, expected string or map"},
      // Records: shape, wrong member, missing field, nested lists.
      {"file_write", {{"options", {{"encoding", "utf-8"}, {"lineEnding", "lf"}}}}, true, "\"utf-8\""},
      {"file_write", {{"options", "utf-8"}}, false,
       "invalid args `options` for command `file_write`: invalid type: string \"utf-8\", expected struct "
       "WriteOptions"},
      {"file_write", {{"options", {{"lineEnding", "lf"}}}}, false,
       "invalid args `options` for command `file_write`: missing field `encoding`"},
      {"file_write", {{"options", {{"lineEnding", "lf"}, {"encoding", 8}}}}, false,
       "invalid args `options` for command `file_write`: invalid type: integer `8`, expected a string"},
      {"file_write", {{"options", {{"encoding", "utf-8"}, {"lineEnding", "LF"}}}}, false,
       "invalid args `options` for command `file_write`: unknown variant `LF`, expected one of `lf`, `crlf`, `cr`"},
      {"file_write",
       {{"options", {{"encoding", "utf-8"}, {"lineEnding", "lf"}, {"hunks", {{{"oldStart", 1}, {"lines", {"x"}}}, {{"lines", Json::array()}}}}}}},
       false, "invalid args `options` for command `file_write`: missing field `oldStart`"},
      {"file_write", {{"options", {{"encoding", "utf-8"}, {"lineEnding", "lf"}, {"hunks", nullptr}}}}, true,
       "\"utf-8\""},
      // Any JSON value is taken as it is, null included.
      {"prefs_set", {{"key", "k"}, {"value", nullptr}}, true, "null"},
      {"prefs_set", {{"key", "k"}, {"value", {{"a", {1, 2}}}}}, true, "{\"a\":[1,2]}"},
      // Names are matched exactly.
      {"Git_Status", {{"root", "/p"}}, false, "Command Git_Status not found"},
      {" git_status", {{"root", "/p"}}, false, "Command  git_status not found"},
  };
  // One fixture serves all rows, which works because these handlers keep nothing between calls.
  for (auto& c : cases) {
    // The payload is copied into the call, not moved, since the messages below print it when a row
    // fails.
    auto [ok, text] = f.call(c.cmd, c.payload);
    EXPECT_EQ(ok, c.ok) << c.cmd << " " << c.payload;
    EXPECT_EQ(text, c.text) << c.cmd << " " << c.payload;
  }
}

TEST(Dispatcher, BytesPayloadForKeyedArguments) {
  Fixture f;
  add_commands(f.d);
  f.d.add({"painel_export_pdf", Mode::Async, [](Call& c) -> Json {
             return Json::array({c.body(), c.header("x-norvane-suggested-name").value_or("-")});
           }});
  struct {
    const char* cmd;
    bool ok;
    std::string text;
  } cases[] = {
      {"git_status", false,
       "invalid args `root` for command `git_status`: command git_status expected a value for key root but the IPC "
       "call used a bytes payload"},
      {"history_list", false,
       "invalid args `project` for command `history_list`: command history_list expected a value for key project but "
       "the IPC call used a bytes payload"},
      {"painel_export_pdf", true, "[\"%PDF\",\"cGFpbmVs\"]"},
  };
  for (auto& c : cases) {
    Invocation inv;
    inv.name = c.cmd;
    // This flag, not the presence of a body, is what marks the call as bytes; the payload is left
    // at its default.
    inv.raw = true;
    inv.body = "%PDF";
    // Header names are stored in lower case, so the key here and the one the handler asks for must
    // both be written that way.
    inv.headers["x-norvane-suggested-name"] = "cGFpbmVs";
    auto [ok, text] = f.call(std::move(inv));
    EXPECT_EQ(ok, c.ok) << c.cmd;
    EXPECT_EQ(text, c.text) << c.cmd;
  }
}

// The steps depend on their order: the missing-state failure has to be checked before the first
// registration, because the registry offers no way to remove a state afterwards.
TEST(Dispatcher, StateObjectsAndWindow) {
  Fixture f;
  // The increment acts on the shared object itself, so the answer shows which registered instance
  // was found and how often it was counted.
  f.d.add({"count", Mode::Sync, [](Call& c) -> Json { return ++c.state<Counter>("store")->n; }});
  f.d.add({"win", Mode::Sync, [](Call& c) -> Json { return c.window(); }});
  EXPECT_EQ(f.call("count", {}).second,
            "state not managed for field `store` on command `count`. You must call `.manage()` before using this "
            "command");
  f.d.states().manage(std::make_shared<Counter>());
  f.d.states().manage(std::make_shared<Counter>(Counter{41}));  // second registration keeps the first
  // Had the second registration replaced the first, this would answer 42 (41 + 1). The 1 also
  // shows that the earlier failed call changed nothing.
  EXPECT_EQ(f.call("count", {}).second, "1");
  // The two-argument call leaves the window label empty, which makes window() fail; the invocation
  // below sets a label and gets it back as JSON text, quotes included.
  EXPECT_EQ(f.call("win", {}).second, "current webview is not a WebviewWindow");
  Invocation inv;
  inv.name = "win";
  inv.window = "project-0123456789ab";
  EXPECT_EQ(f.call(std::move(inv)).second, "\"project-0123456789ab\"");
}

// An error thrown by the handler's own code reaches the page as it is, without the "invalid args"
// prefix that argument failures carry.
TEST(Dispatcher, BodyErrorsPassThroughUnchanged) {
  Fixture f;
  f.d.add({"fail", Mode::Sync, [](Call&) -> Json { throw CommandError("invalid_url: endereço fora da lista permitida"); }});
  EXPECT_EQ(f.call("fail", {}), std::make_pair(false, std::string("invalid_url: endereço fora da lista permitida")));
}

TEST(Dispatcher, AsyncCommandIsAcceptedBeforeItsArgumentsAreChecked) {
  // The test keeps its own shared pointer so it can release the held jobs after the dispatcher has
  // taken the executor.
  auto exec = std::make_shared<HeldExecutor>();
  Dispatcher d(std::make_shared<StateRegistry>(), exec);
  add_commands(d);
  std::vector<std::pair<bool, std::string>> answers;
  Invocation inv;
  inv.name = "git_status";
  inv.payload = Json::object();
  // True means only that the name is known and the job was posted; the missing root comes out
  // later as a failed answer. The invocation is passed by copy because it is reused below.
  EXPECT_TRUE(d.dispatch(inv, [&](bool ok, const std::string& t) { answers.push_back({ok, t}); }));
  EXPECT_TRUE(answers.empty());
  // The held job runs here, and only now is root read and found missing.
  exec->run_all();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second,
            "invalid args `root` for command `git_status`: command git_status missing required key root");

  inv.name = "nope";
  EXPECT_FALSE(d.dispatch(inv, [&](bool ok, const std::string& t) { answers.push_back({ok, t}); }));
  // No held jobs were run since the dispatch, so the new entry shows that an unknown name is
  // answered inside dispatch itself, without going through the executor.
  EXPECT_EQ(answers.back().second, "Command nope not found");
}

// Sends 200 synchronous calls from one thread and checks that their handlers never run at the same
// time and that their answers arrive in sending order.
TEST(Dispatcher, SynchronousCommandsKeepTheirOrderAndNeverOverlap) {
  // Several pool threads give the check its force: if synchronous commands went to the pool, four
  // could run together and finish out of order.
  Dispatcher d(std::make_shared<StateRegistry>(), make_thread_executor(4));
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> order;
  d.add({"step", Mode::Sync, [&](Call& c) -> Json {
           // fetch_add returns the value before the addition, so anything but 0 means another
           // handler is still between its add and its subtract.
           if (running.fetch_add(1) != 0) overlapped = true;
           // Giving up the time slice while counted as running makes an overlap more likely to
           // show, if one is possible.
           std::this_thread::yield();
           auto n = c.integer("n");
           running.fetch_sub(1);
           return n;
         }});
  const int N = 200;
  for (int i = 0; i < N; ++i) {
    Invocation inv;
    inv.name = "step";
    inv.payload = {{"n", i}};
    d.dispatch(std::move(inv), [&](bool, const std::string& t) {
      // The callback runs on an executor thread, so the lock guards order. Notifying while still
      // holding it also means the waiting test cannot go on, and destroy cv, before this callback
      // has finished using it.
      std::lock_guard lk(mu);
      // The handler's integer comes back as JSON text, so the answer "7" is parsed to 7 before it
      // is stored.
      order.push_back(std::stoll(t));
      cv.notify_all();
    });
  }
  std::unique_lock lk(mu);
  // The predicate is tested before sleeping, so answers that arrived before this point are not
  // missed. The lock is held again afterwards, which covers the reads of order below.
  cv.wait(lk, [&] { return order.size() == static_cast<std::size_t>(N); });
  EXPECT_FALSE(overlapped);
  // Each call carried its own index, so the answer at position i must be i.
  for (int i = 0; i < N; ++i) EXPECT_EQ(order[i], i);
}

// A key given twice in a message would otherwise be collapsed by the JSON value with
// no trace; the command that reads that argument refuses it and does none of its work.
TEST(Dispatcher, RepeatedKeysInMessageTextAreRefusedByTheArgumentThatHoldsThem) {
  // These rows start from message text rather than a payload, because only the text still holds
  // both copies of a key. The parser records the repeat under the top-level argument, and the
  // failure names that argument in its prefix but the nested key in its detail: a second oldStart
  // inside hunks is reported for options.
  Fixture f;
  add_commands(f.d);
  const std::string O = "invalid args `options` for command `file_write`: ";
  struct Case {
    const char* text;
    bool ok;
    std::string answer;
  } cases[] = {
      {R"({"cmd":"file_write","args":{"options":{"encoding":"utf-8","lineEnding":"lf"}}})", true, "\"utf-8\""},
      {R"({"cmd":"file_write","args":{"options":{"encoding":"utf-8","encoding":"latin1","lineEnding":"lf"}}})",
       false, O + "duplicate field `encoding`"},
      // Deep inside a list of records, the argument that holds it answers.
      {R"({"cmd":"file_write","args":{"options":{"encoding":"a","lineEnding":"lf",)"
       R"("hunks":[{"oldStart":1,"lines":[],"oldStart":2}]}}})",
       false, O + "duplicate field `oldStart`"},
      // The argument itself given twice.
      {R"({"cmd":"git_status","args":{"root":"/a","root":"/b"}})", false,
       "invalid args `root` for command `git_status`: duplicate field `root`"},
      // An optional argument read through the optional path.
      {R"({"cmd":"history_list","args":{"project":"/a","project":"/b"}})", false,
       "invalid args `project` for command `history_list`: duplicate field `project`"},
      // Same key in two sibling objects is not a repeat; an unread argument is not refused.
      {R"({"cmd":"file_write","args":{"options":{"encoding":"x","lineEnding":"lf","hunks":[)"
       R"({"oldStart":1,"lines":[]},{"oldStart":2,"lines":[]}]},"other":{"k":1,"k":2}}})",
       true, "\"x\""},
  };
  for (const auto& c : cases) {
    auto inv = invocation_from_message(c.text);
    // Stops the test before the dereference below. A repeated key still yields an invocation; the
    // refusal comes only when the handler reads the argument.
    ASSERT_TRUE(inv) << c.text;
    auto [ok, answer] = f.call(std::move(*inv));
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(answer, c.answer) << c.text;
  }
  // Rejected texts cover no JSON at all, JSON that is not an object, a missing cmd, a cmd that is
  // not a string, and a cmd without args. Each must give nullopt rather than throw, and args is
  // thus required even for a command that takes none.
  for (const char* bad : {"", "null", "[]", R"({"args":{}})", R"({"cmd":5})", "{\"cmd\":\"x\""})
    EXPECT_FALSE(invocation_from_message(bad)) << bad;
}

// Text stored by the handler replaces its returned value on success, but a later exception
// discards it and the error is answered instead. The plain command covers the ordinary path, where
// the returned value is serialised.
TEST(Dispatcher, HandlerWrittenJsonTextIsAnsweredVerbatimAndAnErrorStillWins) {
  Fixture f;
  f.d.add({"listing", Mode::Async, [](Call& c) -> Json {
             // The key order z, a and the written-out escape would be likely to change if the text
             // were parsed and serialised again, so an exact match shows it is passed through.
             c.answer_json_text("{\"z\":1,\"a\":[null,\"\\u00e9\"]}");
             return Json("ignored");
           }});
  f.d.add({"listing_fails", Mode::Async, [](Call& c) -> Json {
             c.answer_json_text("{}");
             throw CommandError("falhou depois");
           }});
  f.d.add({"plain", Mode::Sync, [](Call&) -> Json { return Json::object({{"z", 1}}); }});
  EXPECT_EQ(f.call("listing", Json::object()), std::make_pair(true, std::string("{\"z\":1,\"a\":[null,\"\\u00e9\"]}")));
  EXPECT_EQ(f.call("listing_fails", Json::object()), std::make_pair(false, std::string("falhou depois")));
  EXPECT_EQ(f.call("plain", Json::object()), std::make_pair(true, std::string("{\"z\":1}")));
}

// Lookups are known before they run: the start-up's test relies on code that never ran
// in it still naming what it would look up.
struct NeverRegistered {};
// Must never be passed to get in this program: the last check below relies on its absence from the
// lookup list.
struct Registered {};
// Compiling this body instantiates the lookup for NeverRegistered, and with it the static flag
// whose initialiser notes the type at load time. No call is needed, so calling it would defeat the
// point of the test.
[[maybe_unused]] std::shared_ptr<NeverRegistered> never_called(const StateRegistry& r) { return r.get<NeverRegistered>(); }

// Shows that the two lists are filled independently: a lookup is noted without running or
// registering anything, and a registration does not count as a lookup. Comparing them is what
// reveals a state that start-up forgot.
TEST(StateRegistry, ListsLookupsOfCodeThatNeverRanAndTheTypesItHolds) {
  auto has = [](const std::vector<std::type_index>& list, std::type_index t) {
    return std::find(list.begin(), list.end(), t) != list.end();
  };
  EXPECT_TRUE(has(StateRegistry::lookup_types(), typeid(NeverRegistered)));
  EXPECT_EQ(StateRegistry::type_name(typeid(NeverRegistered)), "NeverRegistered");

  StateRegistry r;
  r.manage(std::make_shared<Registered>());
  // A single registered type allows a direct comparison of the lists; with more, the order of the
  // underlying hash map would be unspecified.
  EXPECT_EQ(r.types(), std::vector<std::type_index>{typeid(Registered)});
  EXPECT_FALSE(has(StateRegistry::lookup_types(), typeid(Registered)));  // managed, never looked up
}
