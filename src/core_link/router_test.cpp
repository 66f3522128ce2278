/*
 * Feeds lines of core output to core_route_line and checks what they leave behind: deliveries in
 * the sink, active work, worktree rows, automation triggers, attachments and run lock files. The
 * Router fixture registers the fakes in a StateRegistry that SidecarState receives through
 * LinkDeps, and the tests read the same fakes back afterwards. Several tests are tables of
 * messages with expected results; where one Router serves a whole table, earlier cases change the
 * state that later ones meet, so their order counts. Routing is called on the test thread, and the
 * attachment test alone waits for work that may finish after the call.
 */
#include "src/core_link/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "src/core_link/automation.h"
#include "src/core_link/neighbours.h"
#include "src/core_link/test_support.h"
#include "src/git/worktree_registry.h"
#include "src/git/worktree_store.h"

using namespace nv::core_link;
using nv::Json;
using nv::core_link::testing::LogLines;
using nv::core_link::testing::TempDir;
using nv::core_link::testing::WaitingSink;

namespace {

// Window list and path cache held in plain members that tests set or read directly. The cache maps
// a path to the project found for it, which lets a second message about the same worktree skip the
// row lookup.
struct FakeWindows : WindowDirectory {
  std::vector<Window> windows;
  std::map<std::string, std::string> cache;
  std::vector<Window> project_windows() override { return windows; }
  std::optional<std::string> cached_project(const std::string& p) override {
    auto it = cache.find(p);
    if (it == cache.end()) return std::nullopt;
    return it->second;
  }
  void cache_project(const std::string& p, const std::string& f) override { cache[p] = f; }
};

// Answers lookups from by_path and writes down the changes asked for as short texts, so a test can
// compare the whole sequence of calls. Setting fail makes lookups return that text as their error.
struct FakeRows : nv::git::WorktreeRows {
  std::map<std::string, nv::git::WorktreeRow> by_path;
  std::vector<std::string> calls;
  int lookups = 0;
  std::string fail;
  Found find_by_path(const std::string& p) override {
    // Counted before the failure check, so failed lookups count as well.
    ++lookups;
    if (!fail.empty()) return {std::nullopt, fail};
    auto it = by_path.find(p);
    // Neither row nor error: the path is simply no worktree.
    if (it == by_path.end()) return {};
    return {it->second, ""};
  }
  std::string set_execution(const std::string& id, const std::string& exec,
                            const std::optional<std::string>& command) override {
    // A missing command is written as "-", and an empty execution id leaves two spaces, as in "set
    // w  -". The row in by_path is not changed, so a case that needs a row with a known execution
    // has to give it through add_row.
    calls.push_back("set " + id + " " + exec + " " + command.value_or("-"));
    return {};
  }
  std::string mark_finished(const std::string& id, const std::string& outcome, std::int64_t) override {
    calls.push_back("finish " + id + " " + outcome);
    return {};
  }
};

// The mutex is needed because the removal can come from another thread while the test polls
// removed.
struct FakeAttachments : AttachmentsHook {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> bound;
  std::vector<std::vector<std::string>> removed;
  std::vector<std::string> take_bound(const std::string& sid) override {
    std::lock_guard lk(mu);
    // For an unknown session the index operator creates an empty entry; the erase below drops it
    // again, so the result is an empty list and bound is left without a trace.
    auto ids = std::move(bound[sid]);
    bound.erase(sid);
    return ids;
  }
  void remove_bound(std::vector<std::string> ids) override {
    std::lock_guard lk(mu);
    removed.push_back(std::move(ids));
  }
};

// Fixture with a complete SidecarState around the fakes. Declaration order matters: triggers comes
// before the automation whose callback fills it, and state comes last, so its reference is dropped
// before the members it was built from.
struct Router {
  TempDir dir;
  std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
  std::shared_ptr<nv::app::StateRegistry> states = std::make_shared<nv::app::StateRegistry>();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  std::shared_ptr<FakeRows> rows = std::make_shared<FakeRows>();
  std::shared_ptr<nv::git::WorktreeRegistry> registry = std::make_shared<nv::git::WorktreeRegistry>();
  std::shared_ptr<ActiveWork> work = std::make_shared<ActiveWork>();
  std::shared_ptr<FakeAttachments> attachments = std::make_shared<FakeAttachments>();
  std::vector<AutomationTrigger> triggers;
  // The callback keeps the address of this fixture, so a Router has to stay where it was built and
  // must not be copied or moved.
  std::shared_ptr<SessionMarksAutomation> automation =
      std::make_shared<SessionMarksAutomation>([this](const AutomationTrigger& t) { triggers.push_back(t); });
  LogLines logs;
  std::shared_ptr<SidecarState> state;

  Router() {
    // The explicit template argument registers the fake under its interface; with the deduced type
    // it would be filed as FakeWindows. The registry and the active work below are real objects
    // and go in under their own types.
    states->manage<WindowDirectory>(windows);
    states->manage<nv::git::WorktreeRows>(rows);
    states->manage(registry);
    states->manage(work);
    states->manage<AttachmentsHook>(attachments);
    states->manage<AutomationHook>(automation);
    // Default layout for the tests: "main" shows /p and "w2" shows /q. A test that needs other
    // windows replaces the list after construction.
    windows->windows = {{"main", "/p"}, {"w2", "/q"}};
    LinkDeps deps;
    deps.sink = sink;
    deps.states = states;
    deps.log = logs.fn();
    deps.core_program = "none";
    state = std::make_shared<SidecarState>("/h", dir.str(), deps);
  }
  // Goes through text, so the parsing step of core_route_line is exercised as well.
  void route(const Json& j) { core_route_line(*state, j.dump()); }
  // Rows are keyed by path, so a second row for the same path replaces the first. Without exec the
  // row stands for a worktree whose execution is not known yet.
  void add_row(const std::string& id, const std::string& path, const std::string& project,
               std::optional<std::string> exec = std::nullopt, std::string status = "ativa") {
    nv::git::WorktreeRow r;
    r.id = id;
    r.path = path;
    r.project_path = project;
    r.kind = "run";
    r.status = status;
    r.execution_id = exec;
    rows->by_path[path] = r;
  }
  // The window labels the last routed line reached ("*" for all, "" for none).
  std::string last_delivery(std::size_t before) {
    // The argument is the sink's item count taken before routing, so earlier deliveries are left
    // out. Several deliveries are joined with commas in the order they were made; two windows
    // would give "main,w2", and a duplicate delivery would show up as "main,main".
    auto items = sink->items();
    std::string s;
    for (std::size_t i = before; i < items.size(); ++i) {
      if (items[i].event != "core://event") continue;
      if (!s.empty()) s += ",";
      s += items[i].window;
    }
    return s;
  }
  // Holds a run lock for a project through the same table core_request fills.
  std::string hold_lock(const std::string& project) {
    // The pid of the test process itself is recorded, so the holder counts as alive for as long as
    // the test runs.
    auto r = run_lock_acquire(dir.str(), project, "gui", static_cast<std::uint32_t>(::getpid()));
    // Has to be read before the guard is moved into the table on the next line, which leaves
    // r.guard null.
    std::string path = r.guard->lock_path();
    (*state->run_locks.lock())[project] = RunLockEntry{std::move(r.guard), false, false};
    return path;
  }
};

}  // namespace

// Covers how the "project" member picks the window. Missing or not a text, it means all windows;
// an empty text or a path outside the open projects means none. A trailing slash is ignored and
// subfolders count as part of the project, but whole path components are compared: "/pq" does not
// belong to "/p".
TEST(Router, DeliveryTable) {
  struct Case {
    std::string line;
    std::string windows;
  } cases[] = {
      {R"({"type":"core.ready"})", "*"},
      {R"({"type":"engines.status","engines":[]})", "*"},
      {R"({"type":"x","project":"/p"})", "main"},
      {R"({"type":"x","project":"/p/"})", "main"},
      {R"({"type":"x","project":"/p/sub/dir"})", "main"},
      {R"({"type":"x","project":"/d/wt/1"})", "main"},  // a worktree of /p
      {R"({"type":"x","project":"/q"})", "w2"},
      {R"({"type":"x","project":"/pq"})", ""},
      {R"({"type":"x","project":""})", ""},
      {R"({"type":"x","project":7})", "*"},
      {R"([1,2])", "*"},
      {R"({"no":"type","project":"/q"})", "w2"},
      {"isto não é json", "*"},
  };
  Router r;
  // This row ties /d/wt/1 to project /p, which is why the worktree case expects "main" although no
  // window has that folder open.
  r.add_row("wt1", "/d/wt/1", "/p");
  for (auto& c : cases) {
    auto before = r.sink->items().size();
    core_route_line(*r.state, c.line);
    EXPECT_EQ(r.last_delivery(before), c.windows) << c.line;
  }
  // Messages reach the page unchanged.
  auto items = r.sink->items();
  // Index 1 is the second case of the table, since the first two lines produce one item apiece. A
  // new case put ahead of them shifts the index.
  EXPECT_EQ(nv::json_dump(items[1].payload), R"({"type":"engines.status","engines":[]})");
  // The invalid line is the last case, so the last item is the error made from it. That case has
  // to stay at the end of the table.
  auto err = items.back().payload;
  EXPECT_EQ(err["type"], "error");
  EXPECT_EQ(err["context"], "transport");
  EXPECT_EQ(err["message"].get<std::string>().rfind("linha inválida do sidecar: ", 0), 0u);
  // The message may describe the problem but must not carry the JSON library's own exception
  // prefix to the window.
  EXPECT_EQ(err["message"].get<std::string>().find("json.exception"), std::string::npos) << err["message"];
  // The worktree path was looked up once, then served from the cache.
  int lookups = r.rows->lookups;
  // The table already routed this path once and filled the cache, so both lines must be answered
  // without asking the rows, whatever their type.
  r.route({{"type", "x"}, {"project", "/d/wt/1"}});
  r.route({{"type", "y"}, {"project", "/d/wt/1"}});
  EXPECT_EQ(r.rows->lookups, lookups);
}

// For a path inside several open projects the longest project path wins: "/a/b/c" lies under "/a"
// and "/a/b" and goes to "ab". Two windows on the same folder tie for "/a/x" and the later one,
// "a2", gets it. An exact match behaves differently: "/a" goes to the first window with that path,
// "a".
TEST(Router, DeepestWindowWinsAndLaterOnATie) {
  Router r;
  r.windows->windows = {{"a", "/a"}, {"ab", "/a/b"}, {"a2", "/a"}};
  struct Case {
    std::string project, window;
  } cases[] = {{"/a/b/c", "ab"}, {"/a/x", "a2"}, {"/a", "a"}, {"/a/b", "ab"}};
  for (auto& c : cases) {
    EXPECT_EQ(window_for_project(*r.state, c.project), (WindowTarget{WindowTarget::One, c.window})) << c.project;
  }
  // No path at all means all windows, unlike an empty path, which the delivery table sends to
  // none.
  EXPECT_EQ(window_for_project(*r.state, std::nullopt).kind, WindowTarget::All);
}

// When no window shows the project, the end of a run goes to the window noted in run_starters
// under the project, and the end of a session to the one in session_starters under the session id.
// A log line is no end and goes nowhere.
TEST(Router, EndsOfWorkNoWindowShowsGoToTheStarter) {
  Router r;
  (*r.state->run_starters.lock())["/elsewhere"] = "w2";
  (*r.state->session_starters.lock())["s-1"] = "main";
  struct Case {
    Json msg;
    std::string windows;
  } cases[] = {
      {{{"type", "run.log"}, {"project", "/elsewhere"}, {"line", "x"}}, ""},
      {{{"type", "run.finished"}, {"project", "/elsewhere"}, {"status", "finished"}}, "w2"},
      {{{"type", "run.finished"}, {"project", "/elsewhere"}, {"status", "finished"}}, ""},  // once
      {{{"type", "session.result"}, {"project", "/zz"}, {"sessionId", "s-1"}}, "main"},
  };
  // The cases share one Router on purpose: the first run.finished uses up the starter of
  // /elsewhere, so the same message again reaches nobody.
  for (auto& c : cases) {
    auto before = r.sink->items().size();
    r.route(c.msg);
    EXPECT_EQ(r.last_delivery(before), c.windows) << c.msg.dump();
  }
}

// A start that was refused will send no end message, so its starter entry has to go at the
// refusal; otherwise a later end for the same project or session could be sent to the wrong
// window.
TEST(Router, RefusedStartsLeaveNoStarterBehind) {
  Router r;
  (*r.state->run_starters.lock())["/p"] = "w1";
  (*r.state->run_starters.lock())["/q"] = "w1";
  (*r.state->run_locks.lock())["/q"] = RunLockEntry{nullptr, false, false};
  for (const char* s : {"s-1", "s-2", "s-3"}) (*r.state->session_starters.lock())[s] = "w1";
  r.route({{"type", "run.blocked"}, {"project", "/p"}, {"reason", "x"}});
  // This error names no project. The entry for /q still goes, because /q has a run lock whose run
  // has not started.
  r.route({{"type", "error"}, {"context", "runner"}, {"message", "developer.sh não encontrado"}});
  r.route({{"type", "session.blocked"}, {"project", "/p"}, {"sessionId", "s-1"}, {"reason", "x"}});
  // A session error whose message says that session.start was refused drops the starter of the
  // session it names, here s-2.
  r.route({{"type", "error"},
           {"context", "session"},
           {"message", "session.start recusado: modelo inválido"},
           {"project", "/p"},
           {"sessionId", "s-2"}});
  // Another failure text, with no project, leaves the starter in place: s-3 is the one entry
  // expected to remain.
  r.route({{"type", "error"}, {"context", "session"}, {"message", "outra falha"}, {"sessionId", "s-3"}});
  EXPECT_TRUE((*r.state->run_starters.lock()).empty());
  EXPECT_EQ(*r.state->session_starters.lock(), (std::map<std::string, std::string>{{"s-3", "w1"}}));
}

// Runs are kept under their project and sessions under their session id, taken from "sessionId" or
// else "session_id". The matching end message removes the entry by the same key.
TEST(Router, ActiveWorkTable) {
  Router r;
  r.route({{"type", "run.started"}, {"project", "/p"}, {"run", "r-1"}});
  r.route({{"type", "session.started"}, {"project", "/p"}, {"sessionId", "s1"}, {"command", "chat"}});
  r.route({{"type", "session.started"}, {"project", "/q"}, {"session_id", "eng-2"}});
  r.route({{"type", "session.started"}, {"project", "/q"}, {"sessionId", "s3"}, {"command", "review"}});
  {
    auto runs = r.work->runs.lock();
    ASSERT_EQ(runs->size(), 1u);
    // The label is built from the run id and the project; a run has no session id, so that field
    // stays empty.
    EXPECT_EQ(runs->at("/p"), (ActiveWorkEntry{"developer.sh (run r-1) em /p", "/p", std::nullopt, "run"}));
    auto sessions = r.work->sessions.lock();
    ASSERT_EQ(sessions->size(), 3u);
    EXPECT_EQ(sessions->at("s1"), (ActiveWorkEntry{"/chat em /p", "/p", "s1", "sessão"}));
    // The key came from "session_id", yet the entry's own session id stays empty, because that
    // field is filled from "sessionId" alone. The missing command gives the fallback label
    // "/sessão".
    EXPECT_EQ(sessions->at("eng-2"), (ActiveWorkEntry{"/sessão em /q", "/q", std::nullopt, "sessão"}));
    EXPECT_EQ(sessions->at("s3").label, "/review em /q");
  }
  r.route({{"type", "run.finished"}, {"project", "/p"}, {"status", "failed"}});
  r.route({{"type", "session.result"}, {"project", "/p"}, {"sessionId", "s1"}});
  r.route({{"type", "session.result"}, {"project", "/q"}, {"session_id", "eng-2"}});
  EXPECT_TRUE(r.work->runs.lock()->empty());
  // The session s3 got no result and must survive the ends of the other two.
  EXPECT_EQ(r.work->sessions.lock()->size(), 1u);
}

// Pairs messages with the row changes they cause and with whether the path is still marked in use.
// A start stores the run or session id and marks the path; an end clears the mark. The status
// "finished" becomes "ok", "cancelado" becomes "cancelada", and an unknown or missing status
// counts as "falha". A path without a row, like /d/other, causes nothing.
TEST(Router, WorktreeRowsTable) {
  struct Case {
    std::vector<Json> msgs;
    std::vector<std::string> calls;
    bool in_use_after;
    std::optional<std::string> exec = std::nullopt;
    bool cancelled_before = false;
  } cases[] = {
      {{{{"type", "run.started"}, {"project", "/d/w"}, {"run", "r-1"}}}, {"set w r-1 -"}, true},
      {{{{"type", "session.started"}, {"project", "/d/w"}, {"session_id", "e-1"}, {"command", "chat"}}},
       {"set w e-1 chat"},
       true},
      {{{{"type", "session.started"}, {"project", "/d/w"}}}, {"set w  -"}, true},
      {{{{"type", "run.started"}, {"project", "/d/w"}, {"run", "r"}}, {{"type", "run.blocked"}, {"project", "/d/w"}}},
       {"set w r -"},
       false},
      {{{{"type", "run.started"}, {"project", "/d/w"}, {"run", "r"}}, {{"type", "run.blocked"}, {"project", "/d/w"}}},
       {"set w r -"},
       true,
       "r"},  // a row whose execution is known keeps its place
      {{{{"type", "run.finished"}, {"project", "/d/w"}, {"status", "finished"}}}, {"finish w ok"}, false},
      {{{{"type", "run.finished"}, {"project", "/d/w"}, {"status", "failed"}}}, {"finish w falha"}, false},
      {{{{"type", "run.finished"}, {"project", "/d/w"}, {"status", "weird"}}}, {"finish w falha"}, false},
      {{{{"type", "run.finished"}, {"project", "/d/w"}}}, {"finish w falha"}, false},
      {{{{"type", "run.finished"}, {"project", "/d/w"}, {"status", "cancelado"}}}, {"finish w cancelada"}, false},
      {{{{"type", "session.result"}, {"project", "/d/w"}, {"is_error", false}}}, {"finish w ok"}, false},
      {{{{"type", "session.result"}, {"project", "/d/w"}, {"is_error", true}}}, {"finish w falha"}, false},
      {{{{"type", "session.result"}, {"project", "/d/w"}, {"is_error", false}}},
       {"finish w cancelada"},
       false,
       std::nullopt,
       true},
      {{{{"type", "run.log"}, {"project", "/d/w"}}}, {}, false},
      {{{{"type", "run.started"}, {"project", "/d/other"}}}, {}, false},
  };
  for (auto& c : cases) {
    Router r;
    r.add_row("w", "/d/w", "/p", c.exec);
    // A cancel mark set beforehand outranks the result: is_error false would give "ok", but the
    // row is finished as "cancelada".
    if (c.cancelled_before) r.registry->mark_cancelled("/d/w");
    for (auto& m : c.msgs) r.route(m);
    EXPECT_EQ(r.rows->calls, c.calls) << c.msgs.back().dump();
    // The count is 1 exactly when the registry still holds the path, so a path wrongly kept in use
    // fails as well as one freed too early.
    EXPECT_EQ(r.registry->snapshot().count("/d/w") == 1, c.in_use_after) << c.msgs.back().dump();
  }
  // A failing row lookup is logged and goes no further: the event must still reach its window.
  Router broken;
  broken.rows->fail = "worktrees find_by_path: disk I/O error";
  broken.route({{"type", "run.started"}, {"project", "/p"}});
  EXPECT_EQ(broken.logs.get(), std::vector<std::string>{"[worktree] evento não registrado: worktrees find_by_path: disk I/O error"});
  EXPECT_EQ(broken.sink->items().size(), 1u);  // routing goes on
}

// A trigger is project, command and moment. For runs "finished" alone means succeeded, so a
// cancelled run counts as failed here, while the rows table keeps it apart. Of the sessions, chat
// and init produce triggers and review does not; session.turn adds none, and neither does the
// result of a session whose start was not seen, or a message with an empty project.
TEST(Router, AutomationTriggersAndMarks) {
  struct Case {
    std::vector<Json> msgs;
    std::vector<AutomationTrigger> triggers;
  } cases[] = {
      {{{{"type", "run.started"}, {"project", "/p"}}}, {{"/p", "run", "started"}}},
      {{{{"type", "run.finished"}, {"project", "/p"}, {"status", "finished"}}}, {{"/p", "run", "succeeded"}}},
      {{{{"type", "run.finished"}, {"project", "/p"}, {"status", "cancelado"}}}, {{"/p", "run", "failed"}}},
      {{{{"type", "run.finished"}, {"project", "/p"}}}, {{"/p", "run", "failed"}}},
      {{{{"type", "run.started"}, {"project", ""}}}, {}},
      {{{{"type", "session.started"}, {"project", "/p"}, {"sessionId", "s"}, {"command", "review"}}}, {}},
      {{{{"type", "session.started"}, {"project", "/p"}, {"sessionId", "s"}, {"command", "chat"}},
        {{"type", "session.turn"}, {"sessionId", "s"}},
        {{"type", "session.result"}, {"project", "/p"}, {"sessionId", "s"}, {"is_error", false}}},
       {{"/p", "chat", "started"}, {"/p", "chat", "succeeded"}}},
      {{{{"type", "session.started"}, {"project", "/p"}, {"sessionId", "s"}, {"command", "init"}},
        {{"type", "session.result"}, {"project", "/p"}, {"sessionId", "s"}, {"is_error", true}}},
       {{"/p", "init", "started"}, {"/p", "init", "failed"}}},
      {{{{"type", "session.result"}, {"project", "/p"}, {"sessionId", "unknown"}}}, {}},
  };
  for (auto& c : cases) {
    Router r;
    for (auto& m : c.msgs) r.route(m);
    EXPECT_EQ(r.triggers, c.triggers) << c.msgs.back().dump();
  }
}

TEST(Router, SessionEndedByTheUserDuringATurnFails) {
  Router r;
  r.route({{"type", "session.started"}, {"project", "/p"}, {"sessionId", "s"}, {"command", "planning"}});
  // Requests to the core are shown to the automation separately from the core's output. The cancel
  // marks the session as interrupted, so the later result counts as failed even with is_error
  // false.
  r.automation->observe_request({{"type", "session.cancel"}, {"sessionId", "s"}});
  r.route({{"type", "session.result"}, {"project", "/p"}, {"sessionId", "s"}, {"is_error", false}});
  ASSERT_EQ(r.triggers.size(), 2u);
  EXPECT_EQ(r.triggers[1].moment, "failed");
  // "session.end" after a completed turn is no interruption; during a turn it is.
  for (bool turn_done : {true, false}) {
    Router q;
    q.route({{"type", "session.started"}, {"project", "/p"}, {"sessionId", "s"}, {"command", "chat"}});
    if (turn_done) q.route({{"type", "session.turn"}, {"sessionId", "s"}});
    q.automation->observe_request({{"type", "session.end"}, {"sessionId", "s"}});
    // With a completed turn the mark must be false, without one true; that is the negation of
    // turn_done.
    EXPECT_EQ(q.automation->marks.lock()->at("s").interrupted, !turn_done);
  }
}

TEST(Router, AttachmentsOfAnEndedSessionAreRemovedSorted) {
  Router r;
  // Bound out of order on purpose, so that the sorted list expected below cannot come about by
  // chance.
  r.attachments->bound["s"] = {"b", "a", "c"};
  r.route({{"type", "session.result"}, {"project", "/p"}, {"sessionId", "s"}});
  // The removal may happen after route returns, so the loop polls for at most 2000 x 2 ms, about 4
  // s, and stops early on success. The mutex is let go before the sleep; held through it, it would
  // keep remove_bound waiting.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lk(r.attachments->mu);
      if (!r.attachments->removed.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lk(r.attachments->mu);
  ASSERT_EQ(r.attachments->removed.size(), 1u);
  EXPECT_EQ(r.attachments->removed[0], (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(r.attachments->bound.empty());
}

// Follows one lock from start to end, then shows what happens to locks whose run did not start.
// The lock file on disk is read back after the steps, since that is what other processes see.
TEST(Router, RunLocksFollowTheRun) {
  Router r;
  std::string path = r.hold_lock("/p");
  r.route({{"type", "run.started"}, {"project", "/p"}, {"run", "r-7"}});
  EXPECT_EQ(lock_info_read(path)->run_id, "r-7");
  EXPECT_TRUE(r.state->run_locks.lock()->at("/p").started);

  // The pid must be a text with a number above 1 that fits 64 bits: 4242 as a JSON number is
  // refused, " 4242 " is trimmed and recorded. The cases write to one lock file, so order matters:
  // the refused values come while nothing is recorded, and "+5000" comes last to show that the
  // recorded 4242 stays.
  struct PidCase {
    Json pid;
    std::optional<std::int64_t> recorded;
  } pids[] = {{"0", std::nullopt}, {"1", std::nullopt}, {"-5", std::nullopt}, {"abc", std::nullopt},
              {4242, std::nullopt}, {"99999999999999999999", std::nullopt}, {" 4242 ", 4242}, {"+5000", 4242}};
  for (auto& c : pids) {
    r.route({{"type", "run.state"}, {"project", "/p"}, {"run", {{"meta", {{"pid", c.pid}, {"run", "other"}}}}}});
    EXPECT_EQ(lock_info_read(path)->pgid, c.recorded) << c.pid.dump();
  }
  EXPECT_EQ(lock_info_read(path)->run_id, "r-7");  // the known run id stays

  r.route({{"type", "run.blocked"}, {"project", "/p"}});
  EXPECT_TRUE(std::filesystem::exists(path));  // started: kept
  r.route({{"type", "run.finished"}, {"project", "/p"}, {"status", "finished"}});
  // RunLockGuard::release deletes the file, so its absence shows that the lock was let go and not
  // just dropped from the table.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(r.state->run_locks.lock()->empty());

  std::string q = r.hold_lock("/q");
  r.route({{"type", "run.blocked"}, {"project", "/q"}, {"reason", "x"}});
  EXPECT_FALSE(std::filesystem::exists(q));  // not started: released

  // A runner error without a project releases the locks whose run has not started: /a goes and /b,
  // already started, stays. The session error after it touches neither.
  std::string a = r.hold_lock("/a"), b = r.hold_lock("/b");
  r.route({{"type", "run.started"}, {"project", "/b"}, {"run", "r"}});
  r.route({{"type", "error"}, {"context", "runner"}, {"message", "falhou"}});
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_TRUE(std::filesystem::exists(b));
  r.route({{"type", "error"}, {"context", "session"}, {"message", "x"}});
  EXPECT_TRUE(std::filesystem::exists(b));
}

// Without a run.started before it, the run id is still empty, so the one in "meta" is taken. In
// the test above "other" was ignored because r-7 was known.
TEST(Router, RunStateRecordsTheMetaRunIdWhenNoneIsKnown) {
  Router r;
  std::string path = r.hold_lock("/p");
  r.route({{"type", "run.state"}, {"project", "/p"}, {"run", {{"meta", {{"pid", "777"}, {"run", "meta-run"}}}}}});
  auto info = lock_info_read(path);
  EXPECT_EQ(info->pgid, 777);
  EXPECT_EQ(info->run_id, "meta-run");
}
