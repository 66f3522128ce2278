/*
 * Checks the close and shutdown paths against fakes, with no real thread, signal or waiting. Proc
 * builds one process around a StateRegistry: its clock moves only when the code sleeps, its spawn
 * runs the function at once, and each outside effect is recorded in a list. A test puts work in
 * the registry with run or session, starts an ending through a command or a direct call, and then
 * compares what was sent, logged, finished, destroyed or exited. Hooks on send and on sleep let
 * the work end at a chosen moment.
 */
#include "src/app/lifecycle.h"

#include <gtest/gtest.h>

#include "src/bus/events_handle.h"
#include "src/app/windows.h"
#include "src/git/worktree_registry.h"
#include "src/git/worktree_store.h"
#include "src/store/history.h"
#include "src/store/store.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::app;
using namespace std::chrono_literals;

namespace {

// Stands in for the core. A line is recorded even when the send fails, so `sent` holds attempts,
// not successes.
struct FakeCore : CoreControl {
  bool up = true;
  std::string fail;  // error of every send
  std::vector<std::string> sent;
  // Runs inside the send, before the answer is returned; tests use it to make work end in reply to
  // a cancel.
  std::function<void(const std::string&)> on_send;
  bool running() override { return up; }
  std::string send_line(const std::string& line) override {
    sent.push_back(line);
    if (on_send) on_send(line);
    return fail;
  }
};

struct FakeRows : git::WorktreeRows {
  std::map<std::string, git::WorktreeRow> by_path;
  std::vector<std::string> finished;  // "id outcome ended_at"
  Found find_by_path(const std::string& path) override {
    auto it = by_path.find(path);
    // An unknown path gives no row and an empty error text, so it reads as "not found" rather than
    // as a failed lookup.
    return {it == by_path.end() ? std::nullopt : std::optional(it->second), ""};
  }
  std::string set_execution(const std::string&, const std::string&, const std::optional<std::string>&) override { return ""; }
  std::string mark_finished(const std::string& id, const std::string& outcome, std::int64_t at) override {
    finished.push_back(id + " " + outcome + " " + std::to_string(at));
    return "";
  }
};

// One process: two windows ("main" on /p, "project-q" on /q), the core, the worktrees,
// a fake clock whose sleeps move it forward.
struct Proc {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ActiveProcessRegistry> active = std::make_shared<ActiveProcessRegistry>();
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::shared_ptr<git::WorktreeRegistry> worktrees = std::make_shared<git::WorktreeRegistry>();
  std::shared_ptr<FakeRows> rows = std::make_shared<FakeRows>();
  std::shared_ptr<LifecycleState> life;
  // Starts at the zero time point, so a test can prove that nothing was awaited by comparing it
  // with a default time_point.
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::string> logs, destroyed, spawned;
  std::vector<int> exits;
  // Called after the clock has moved, once for each sleep of the wait loop.
  std::function<void()> on_sleep;

  Proc() {
    LifecycleDeps deps;
    deps.now = [this] { return clock; };
    deps.sleep = [this](std::chrono::milliseconds ms) {
      clock += ms;
      if (on_sleep) on_sleep();
    };
    // A fixed time, so the end times written to worktrees and history can be compared as exact
    // text.
    deps.unix_now = [] { return std::int64_t{1700000000}; };
    deps.log = [this](const std::string& l) { logs.push_back(l); };
    deps.destroy_window = [this](const std::string& label) {
      destroyed.push_back(label);
      return std::string();
    };
    deps.spawn = [this](std::function<void()> fn) {
      spawned.push_back("thread");
      // Runs the shutdown inline: when app_close_confirm returns, the whole close has finished and
      // its effects can be checked at once.
      fn();
      return true;
    };
    deps.exit_request = [this](int code) {
      exits.push_back(code);
      // Has to be true: on false os_signal_shutdown would call _Exit and end the test program
      // itself.
      return true;
    };
    life = std::make_shared<LifecycleState>(active, deps);
    auto reg = WindowRegistry::with_main();
    reg->set("main", "/p");
    reg->set("project-q", "/q");
    states->manage(reg);
    states->manage(std::make_shared<EventsHandle>(EventsHandle{sink}));
    states->manage(life);
    // Managed under the interface type, because the code under test looks it up as CoreControl and
    // not as FakeCore; the rows below are handled in the same way.
    states->manage<CoreControl>(core);
    states->manage(worktrees);
    states->manage<git::WorktreeRows>(rows);
  }
  // Runs are keyed by project and emplace keeps an existing key, so a second run of the same
  // project would not be added. The kind has to be "run", the value the code compares with.
  void run(const std::string& project, const std::string& id = "r1") {
    active->runs.lock()->emplace(project, ActiveProcess{"developer.sh (run " + id + ") em " + project, project, std::nullopt, "run"});
  }
  // Sessions take a key of their own, apart from the project, so one project can have several.
  void session(const std::string& key, const std::string& project, std::optional<std::string> sid) {
    active->sessions.lock()->emplace(key, ActiveProcess{"/chat em " + project, project, sid, "sessão"});
  }
  // Sends a command through a new dispatcher, as if from `window`; answers whether it succeeded
  // and the reply text.
  std::pair<bool, std::string> call(const std::string& cmd, const std::string& window = "main") {
    Dispatcher d(states, make_inline_executor());
    register_lifecycle_commands(d);
    Invocation inv;
    inv.name = cmd;
    inv.payload = Json::object();
    inv.window = window;
    return d.call_now(inv);
  }
};

git::WorktreeRow row(const std::string& id, const std::string& path, const std::string& status = "ativa") {
  git::WorktreeRow r;
  r.id = id;
  r.path = path;
  r.project_path = "/p";
  r.status = status;
  return r;
}

}  // namespace

// The cases cover no fraction, a trimmed one, all nine digits, zeros right after the point, and
// zero itself.
TEST(Lifecycle, ElapsedTextTable) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {10s, "10s"}, {10100ms, "10.1s"}, {10s + 123456789ns, "10.123456789s"}, {1500us, "0.0015s"}, {0ns, "0s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(elapsed_text(d), text);
}

TEST(Lifecycle, CancelMessagesAreNotRepeated) {
  // Seven entries with different labels give four messages: a and b match without a session id, c
  // and d match on "s1", e and f are the same run, and g stands alone.
  std::vector<ActiveProcess> list = {
      {"a", "/p", std::nullopt, "sessão"}, {"b", "/p", std::nullopt, "sessão"},  // same session twice
      {"c", "/p", "s1", "sessão"},         {"d", "/p", "s1", "sessão"},
      {"e", "/p", std::nullopt, "run"},    {"f", "/p", std::nullopt, "run"},
      {"g", "/w", "s2", "sessão"},
  };
  std::vector<std::string> got;
  for (auto& m : window_cancel_messages(list)) got.push_back(json_dump(m));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"type":"session.cancel","project":"/p"})",
                     R"({"type":"session.cancel","project":"/p","sessionId":"s1"})",
                     R"({"type":"run.cancel","project":"/p"})",
                     R"({"type":"session.cancel","project":"/w","sessionId":"s2"})",
                 }));
}

TEST(Lifecycle, CloseDecisionTable) {
  struct Case {
    const char* name;
    std::function<void(Proc&)> setup;
    bool closes;
  };
  const Case cases[] = {
      {"no lifecycle state", [](Proc& p) { p.states = std::make_shared<StateRegistry>(); }, true},
      {"shutting down", [](Proc& p) { p.run("/p"); p.life->shutting_down = true; }, true},
      {"confirmed", [](Proc& p) { p.run("/p"); p.life->confirmed_labels.lock()->insert("main"); }, true},
      {"no active work", [](Proc&) {}, true},
      {"only another window's work", [](Proc& p) { p.run("/q"); }, true},
      {"work in a folder no window shows", [](Proc& p) { p.run("/elsewhere"); }, true},
      {"active work", [](Proc& p) { p.run("/p"); p.session("s", "/p/sub", "eng-1"); }, false},
  };
  for (const auto& c : cases) {
    // A new Proc for each case, since a setup may replace the registry or leave flags and labels
    // behind.
    Proc p;
    c.setup(p);
    EXPECT_EQ(window_close_requested(*p.states, "main"), c.closes) << c.name;
    // A close that goes ahead has to be silent: no event to the page and no line in the log.
    if (c.closes) {
      EXPECT_TRUE(p.sink->items.empty()) << c.name;
      EXPECT_TRUE(p.logs.empty()) << c.name;
    } else {
      // A held close is told in the log, so a close that seems to do nothing can be traced.
      EXPECT_EQ(p.logs, std::vector<std::string>{"[lifecycle] fechar a janela main com 2 processo(s) ativo(s): confirmação pedida"});
      ASSERT_EQ(p.sink->items.size(), 1u);
      EXPECT_EQ(p.sink->items[0].window, "main");
      EXPECT_EQ(p.sink->items[0].event, "app://close-requested");
      // The session comes first although the run was added first, because sessions are copied
      // before runs. Its folder /p/sub counts as main's, which shows /p.
      EXPECT_EQ(json_dump(p.sink->items[0].payload),
                R"({"active":[{"kind":"sessão","label":"/chat em /p/sub"},{"kind":"run","label":"developer.sh (run r1) em /p"}]})");
    }
  }
}

TEST(Lifecycle, ConfirmedCloseCancelsWaitsFinishesWorktreesAndDestroys) {
  Proc p;
  // This folder lies below /p, so the run belongs to main, and it is also the worktree that has to
  // be finished at the end.
  p.run("/p/wt-run");
  p.session("s", "/p", "eng-1");
  p.worktrees->insert("/p/wt-run");
  p.rows->by_path["/p/wt-run"] = row("wt-1", "/p/wt-run");
  // The session ends at the first look; the run ignores its cancel.
  p.core->on_send = [&](const std::string& line) {
    // Only the session goes away. The run stays, so the wait uses its full limit: 100 sleeps of
    // 100 ms, logged as "10s".
    if (line.find("session.cancel") != std::string::npos) p.active->sessions.lock()->clear();
  };
  EXPECT_FALSE(window_close_requested(*p.states, "main"));
  EXPECT_EQ(p.call("app_close_confirm").first, true);
  EXPECT_EQ(p.core->sent, (std::vector<std::string>{R"({"type":"session.cancel","project":"/p","sessionId":"eng-1"})",
                                                    R"({"type":"run.cancel","project":"/p/wt-run"})"}));
  EXPECT_EQ(p.logs, (std::vector<std::string>{
                        "[lifecycle] fechar a janela main com 2 processo(s) ativo(s): confirmação pedida",
                        "[lifecycle] processos da janela main ainda ativos após 10s; fechando mesmo assim"}));
  EXPECT_EQ(p.rows->finished, std::vector<std::string>{"wt-1 cancelada 1700000000"});
  EXPECT_TRUE(p.worktrees->snapshot().empty());
  EXPECT_EQ(p.destroyed, std::vector<std::string>{"main"});
  // The label is gone after the close, so a later window with the same label is asked about its
  // work again.
  EXPECT_TRUE(p.life->confirmed_labels.lock()->empty());
}

// The page that records a run's end goes away with the window: the close records it, as
// cancelled, since the user ended it. Rows of other projects, of the command line and of
// runs already ended keep what they say.
TEST(Lifecycle, ARunEndedByTheCloseOrASignalIsCancelledInTheHistory) {
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "signal" : "close");
    Proc p;
    nv::testing::TempDir dir;
    auto store = store::store_open(dir.str());
    p.states->manage(store);
    auto insert = [&](const std::string& project, const std::string& id, const char* origin) {
      store::RunRecord r;
      r.project_path = project;
      r.run_id = id;
      r.input = "PHASES.md";
      r.engine = "claude";
      r.origin = origin;
      return store::history_insert_run(*store, r);
    };
    // Only this row qualifies: the next ones are from the command line, from a project with no
    // active run, and from a run already ended.
    auto ours = insert("/p", "r1", "gui");
    auto cli = insert("/p", "r0", "cli");
    auto other = insert("/elsewhere", "r2", "gui");
    auto done = insert("/p", "r3", "gui");
    store::history_mark_run_failed(*store, done, 1);
    p.run("/p");
    // The run leaves the registry during the send, so this passes only if the row ids were
    // collected before the cancel.
    p.core->on_send = [&](const std::string&) { p.active->runs.lock()->clear(); };
    if (by_signal)
      EXPECT_TRUE(os_signal_shutdown(*p.states));
    else
      EXPECT_EQ(p.call("app_close_confirm").first, true);
    // Gives the status and, when there is one, the end time; "?" means that no row has this id.
    auto status = [&](std::int64_t id) {
      for (const auto& r : store::history_list_rows(*store, std::nullopt, std::nullopt).runs)
        if (r.id == id) return r.status + (r.ended_at ? " " + std::to_string(*r.ended_at) : "");
      return std::string("?");
    };
    EXPECT_EQ(status(ours), "cancelado 1700000000");
    EXPECT_EQ(status(cli), "running");
    EXPECT_EQ(status(other), "running");
    // The end time 1 comes from the earlier failure; a row written again by the shutdown would
    // show 1700000000.
    EXPECT_EQ(status(done), "failed 1");
  }
}

TEST(Lifecycle, ConfirmEdgeCases) {
  {
    // A cancel that cannot be sent is logged, nothing is awaited, the window still closes.
    Proc p;
    p.run("/p");
    p.core->fail = "sidecar indisponível";
    EXPECT_TRUE(p.call("app_close_confirm").first);
    EXPECT_EQ(p.logs, std::vector<std::string>{"[lifecycle] cancelamento falhou: sidecar indisponível"});
    // The clock has not moved, so the wait was skipped and not merely short.
    EXPECT_EQ(p.clock, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(p.destroyed, std::vector<std::string>{"main"});
  }
  {
    // The core is not running: no cancel, no wait.
    Proc p;
    p.run("/p");
    p.core->up = false;
    EXPECT_TRUE(p.call("app_close_confirm").first);
    EXPECT_TRUE(p.core->sent.empty());
    EXPECT_EQ(p.destroyed, std::vector<std::string>{"main"});
  }
  {
    // A second confirm while the first shutdown runs starts nothing; while the process
    // shuts down, confirm does nothing at all; cancel takes the label out again.
    Proc p;
    // Replaces the inline spawn with one that never runs its function, so the first shutdown looks
    // as if it were still in progress and the label stays confirmed.
    p.life->deps.spawn = [&](std::function<void()>) {
      p.spawned.push_back("thread");
      return true;
    };
    EXPECT_TRUE(p.call("app_close_confirm").first);
    // The repeated confirm still succeeds as a command; only the count of started threads shows
    // that it did nothing.
    EXPECT_TRUE(p.call("app_close_confirm").first);
    EXPECT_EQ(p.spawned.size(), 1u);
    EXPECT_TRUE(p.call("app_close_cancel").first);
    EXPECT_TRUE(p.life->confirmed_labels.lock()->empty());
    p.life->shutting_down = true;
    EXPECT_TRUE(p.call("app_close_confirm").first);
    EXPECT_EQ(p.spawned.size(), 1u);
    // The shutdown flag is checked before the label is inserted, so a refused confirm leaves no
    // label behind.
    EXPECT_TRUE(p.life->confirmed_labels.lock()->empty());
  }
  {
    // app_active_processes lists the work of every window.
    Proc p;
    p.run("/q");
    p.session("s", "/p", std::nullopt);
    // Asked from project-q, the list still holds the session on /p that belongs to main.
    EXPECT_EQ(p.call("app_active_processes", "project-q").second,
              R"([{"kind":"sessão","label":"/chat em /p"},{"kind":"run","label":"developer.sh (run r1) em /q"}])");
  }
}

TEST(Lifecycle, SignalShutdownRunsOnce) {
  Proc p;
  p.run("/p/wt");
  p.worktrees->insert("/p/wt");
  p.rows->by_path["/p/wt"] = row("wt-9", "/p/wt");
  int looks = 0;
  p.on_sleep = [&] {
    // The third sleep ends at 300 ms, well inside the limit, which is why no line about work still
    // active is expected below.
    if (++looks == 3) p.active->runs.lock()->clear();  // the run ends during the wait
  };
  EXPECT_TRUE(os_signal_shutdown(*p.states));
  EXPECT_EQ(p.core->sent, std::vector<std::string>{R"({"type":"core.cancelAll"})"});
  EXPECT_EQ(p.logs, std::vector<std::string>{"[lifecycle] sinal do SO: cancelando processos ativos"});
  // The run ended but its worktree is still in use: it is closed as cancelled.
  EXPECT_EQ(p.rows->finished, std::vector<std::string>{"wt-9 cancelada 1700000000"});
  EXPECT_EQ(p.exits, std::vector<int>{0});
  // Every later close goes ahead; a second signal does nothing more.
  p.run("/p");
  EXPECT_TRUE(window_close_requested(*p.states, "main"));
  EXPECT_FALSE(os_signal_shutdown(*p.states));
  EXPECT_EQ(p.core->sent.size(), 1u);
  EXPECT_EQ(p.exits.size(), 1u);
}

TEST(Lifecycle, SignalShutdownWithoutAReachableCoreAwaitsNothing) {
  // Covers both branches that empty the registry: a core that is not running, and one that runs
  // but refuses the line.
  for (bool running : {false, true}) {
    Proc p;
    p.run("/p");
    p.core->up = running;
    p.core->fail = "falha ao escrever no sidecar: Broken pipe";
    EXPECT_TRUE(os_signal_shutdown(*p.states));
    EXPECT_EQ(p.clock, std::chrono::steady_clock::time_point{});
    // The shutdown emptied both maps itself, since no core could report the run as ended.
    EXPECT_TRUE(active_processes_all(*p.active).empty());
    EXPECT_EQ(p.exits, std::vector<int>{0});
    // Only a running core is sent anything, so only that case logs a failed send.
    if (running) {
      EXPECT_EQ(p.logs.back(), "[lifecycle] core.cancelAll falhou: falha ao escrever no sidecar: Broken pipe");
    }
  }
}

TEST(Lifecycle, ObservedCancelsMarkWorktrees) {
  git::WorktreeRegistry reg;
  reg.insert("/w1");
  reg.insert("/w2");
  lifecycle_observe_core_message(reg, Json::parse(R"({"type":"session.cancel","project":"/w1"})"));
  EXPECT_TRUE(reg.contains("/w1"));
  // contains answers for the cancel mark, not for use: /w2 was inserted above and is still false
  // here.
  EXPECT_FALSE(reg.contains("/w2"));
  // An empty project and a run cancel both leave /w2 unmarked; the cancel-all further down needs
  // no project and marks it.
  lifecycle_observe_core_message(reg, Json::parse(R"({"type":"session.cancel","project":""})"));
  lifecycle_observe_core_message(reg, Json::parse(R"({"type":"run.cancel","project":"/w2"})"));
  EXPECT_FALSE(reg.contains("/w2"));
  lifecycle_observe_core_message(reg, Json::parse(R"({"type":"core.cancelAll"})"));
  EXPECT_TRUE(reg.contains("/w2"));
}
