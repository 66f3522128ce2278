/*
 * Drives a RunSession with hand-made core messages and checks the events it returns and the
 * effects it leaves behind, then checks how events become output lines. Each session test builds a
 * Fixture, which joins the session to an in-memory channel, lock and history. The lock and history
 * fakes write what they are asked to do into one shared Journal, where the tests also set the
 * failures to simulate. A run must usually be announced with run.started before its end is sent,
 * since that is when the history row is inserted. The output tests need no session: they pass
 * events to run_event_lines through a RunPrinter, which carries the previous state from call to
 * call.
 */
#include "src/cli/run_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <deque>

#include "base/fs.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::cli;

namespace {

// An in-memory core that never blocks. A reply is queued while its request is being sent, so the
// next recv can already find it.
struct FakeChannel : CoreChannel {
  std::deque<Json> incoming;
  std::vector<Json> sent;
  // Takes effect only once the queue is drained: messages already in incoming are still delivered
  // before the disconnect.
  bool disconnect_when_empty = false;
  // Replies queued when a request of this type is written.
  std::map<std::string, std::vector<Json>> replies;
  std::string send(const Json& m) override {
    sent.push_back(m);
    auto it = replies.find(m["type"].get<std::string>());
    // The replies stay in the map, so a second request of the same type would queue them again. A
    // test that expects one request therefore counts the entries in sent.
    if (it != replies.end())
      for (auto& r : it->second) incoming.push_back(r);
    return {};
  }
  // The wait is ignored: an empty queue answers at once, with a timeout or a disconnect.
  Received recv(std::chrono::milliseconds) override {
    if (!incoming.empty()) {
      Json m = incoming.front();
      incoming.pop_front();
      return m;
    }
    if (disconnect_when_empty) return Disconnected{};
    return Timeout{};
  }
};

// What the fakes were asked to do and which failures they should simulate. It lives outside them
// because the session owns its lock and drops it on release, while the tests still read the calls
// afterwards.
struct Journal {
  std::vector<std::string> lock_calls;
  std::vector<RunRecordInput> inserted;
  std::vector<RunUpdateInput> updates;
  std::vector<std::int64_t> failed;
  bool cancel_flag = false;
  // How many of the next calls fail. With 1, the first call fails and the second succeeds;
  // failing_inserts counts the same way, whereas failing_marks stays on for every call.
  int failing_updates = 0;
  int failing_inserts = 0;
  bool failing_marks = false;
};

struct FakeLock : RunLockOps {
  Journal& j;
  explicit FakeLock(Journal& j) : j(j) {}
  void record_started(const std::string& id, std::optional<std::int64_t> pg) override {
    // A dash stands for a start recorded without a process group, so a test can tell the two forms
    // apart, as in "started r1 123".
    j.lock_calls.push_back("started " + id + " " + (pg ? std::to_string(*pg) : "-"));
  }
  // Acknowledging a cancel does not clear the flag, so the request stays visible for the whole
  // test and sending it once is up to the session.
  bool cancel_requested(const std::string& id) override { return j.cancel_flag; }
  void ack_cancel() override { j.lock_calls.push_back("ack"); }
  void release() override { j.lock_calls.push_back("release"); }
};

struct FakeHistory : RunHistoryOps {
  Journal& j;
  explicit FakeHistory(Journal& j) : j(j) {}
  std::variant<std::int64_t, std::string> insert_run(const RunRecordInput& r) override {
    // Recorded before the failure is decided, so inserted counts attempts and not rows. The
    // updates and failed lists work the same way.
    j.inserted.push_back(r);
    if (j.failing_inserts-- > 0) return std::string("no such table: runs");
    // A fixed row id, which the core-death test looks for in the failed list.
    return std::int64_t{7};
  }
  std::string apply_update(std::int64_t, const RunUpdateInput& u) override {
    j.updates.push_back(u);
    return j.failing_updates-- > 0 ? "database is locked" : "";
  }
  std::string mark_failed(std::int64_t row, std::int64_t) override {
    j.failed.push_back(row);
    return j.failing_marks ? "disk I/O error" : "";
  }
};

// A session with everything it borrows. The session keeps references to the channel and the
// history, and its lock refers to the journal, so all of them must outlive it.
struct Fixture {
  nv::testing::TempDir folder{"nv-rs"};
  std::string dir = folder.str();
  Journal journal;
  FakeChannel core;
  FakeHistory history{journal};
  std::unique_ptr<RunSession> session;
  Fixture() {
    make_dirs(dir + "/proj");
    RunSessionConfig cfg;
    cfg.project_text = dir + "/proj";
    cfg.project_folder = dir + "/proj";
    cfg.data_dir = dir + "/data";
    // The doc option is what the history record shows as the run's input.
    cfg.options = Json{{"doc", "PHASES.md"}, {"engine", "codex"}};
    // Much shorter than the default of 3000 ms, because several tests end a run with no snapshot
    // reply queued.
    cfg.snapshot_wait = std::chrono::milliseconds(50);
    // A fixed clock makes the end time exact: a finished run must carry ended_at 1000.
    cfg.now = [] { return 1000; };
    session = std::make_unique<RunSession>(cfg, core, std::make_unique<FakeLock>(journal), &history);
  }
  // Ends the session before any of the members it refers to is destroyed.
  ~Fixture() { session.reset(); }
  std::string proj() const { return dir + "/proj"; }
  // Stamps the message with this session's project; a run message that names another project is
  // ignored.
  Json msg(Json m) {
    m["project"] = proj();
    return m;
  }
};

}  // namespace

TEST(RunSession, OtherProjectsIgnoredAndEarlyLinesReachTheLogInOrder) {
  Fixture f;
  // No event comes back, and the full log content compared further down shows that this line was
  // not written either.
  EXPECT_FALSE(f.session->handle_message(Json{{"type", "run.log"}, {"project", "/outro"}, {"line", "x"}}));
  // No run id is known yet, so there is no log file to write to. The line is held back and written
  // when run.started names the run.
  f.session->handle_message(f.msg({{"type", "run.log"}, {"line", "\x1b[32mprimeira\x1b[0m"}}));
  // The line feed it already carries is removed before one is added, so the log gets no blank
  // line.
  f.session->handle_message(f.msg({{"type", "run.log"}, {"line", "segunda\n"}}));
  auto ev = f.session->handle_message(
      f.msg({{"type", "run.started"}, {"run", "run-0101-000000"}, {"startedAt", "2026-03-01T00:00:00Z"},
             {"argv", Json::array({"developer.sh", 5, "--x"})}}));
  ASSERT_TRUE(ev && std::holds_alternative<EvStarted>(*ev));
  // The number 5 in argv is skipped and the strings around it keep their order.
  EXPECT_EQ(std::get<EvStarted>(*ev).argv, (std::vector<std::string>{"developer.sh", "--x"}));
  f.session->handle_message(f.msg({{"type", "run.log"}, {"line", "terceira"}}));
  ASSERT_TRUE(f.session->log_path());
  EXPECT_EQ(*read_file(*f.session->log_path()), "primeira\nsegunda\nterceira\n");
  ASSERT_EQ(f.journal.inserted.size(), 1u);
  EXPECT_EQ(f.journal.inserted[0].origin, "cli");
  EXPECT_EQ(f.journal.inserted[0].input, "PHASES.md");
  // Taken from the message's startedAt, 2026-03-01T00:00:00Z, and not from the fixture's clock,
  // which would give 1000.
  EXPECT_EQ(f.journal.inserted[0].started_at, 1772323200);
}

TEST(RunSession, StartWithoutRunIdHasNoLogAndDropsBufferedLines) {
  Fixture f;
  f.session->handle_message(f.msg({{"type", "run.log"}, {"line", "x"}}));
  // The log's name comes from the run id, so without one no file is opened, even with a line
  // waiting.
  f.session->handle_message(f.msg({{"type", "run.started"}}));
  EXPECT_FALSE(f.session->log_path());
}

// The process id arrives as text: surrounding blanks are accepted, trailing letters are not. For
// POSIX kill, 0 means the caller's own group and -1 every process it may signal, so neither 0 nor
// 1 can serve as the group of a run.
TEST(RunSession, ProcessGroupFromStateOnlyWhenAtLeastTwo) {
  for (auto [pid, expected] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"1", std::nullopt}, {"0", std::nullopt}, {" 123 ", 123}, {"12x", std::nullopt}}) {
    // A new session for each value, so a group accepted in one case cannot carry over to the next.
    Fixture f;
    f.session->handle_message(f.msg({{"type", "run.state"}, {"run", {{"meta", {{"pid", pid}, {"run", "r1"}}}}}}));
    EXPECT_EQ(f.session->pgid(), expected) << pid;
    // A state alone is enough to learn the run's id and to record the start in the lock; no
    // run.started was sent here.
    if (expected) {
      EXPECT_EQ(f.journal.lock_calls.back(), "started r1 123");
      EXPECT_EQ(f.session->run_id(), "r1");
    }
  }
}

TEST(RunSession, FinishedRecordsTotalsPhasesAndReleasesTheLock) {
  Fixture f;
  f.session->handle_message(f.msg({{"type", "run.started"}, {"run", "r1"}}));
  // The answer for run r0 is queued first and must be passed over. Both answers hold one phase, so
  // it is the title "A", checked below, that proves the right one was used.
  Json reply_other = f.msg({{"type", "run.snapshot"}, {"runId", "r0"}, {"matched", true},
                            {"state", {{"run", {{"phases", Json::array({Json{{"num", 9}}})}}}}}});
  Json reply = f.msg({{"type", "run.snapshot"}, {"runId", "r1"}, {"matched", true},
                      {"state", {{"run", {{"phases", Json::array({Json{{"num", 1}, {"title", "A"}}})}}}}}});
  f.core.replies["run.snapshot"] = {reply_other, reply};
  f.journal.failing_updates = 1;  // the first update fails: it is retried without phases
  auto ev = f.session->handle_message(
      f.msg({{"type", "run.finished"},
             {"meta", {{"tokens_in", "-5"}, {"tokens_out", "10"}, {"tokens_cache_read", "0"},
                       {"tokens_cache_create", "3"}, {"cost_usd", "0.25"}}}}));
  // The negative tokens_in counts as zero: 0 + 10 + 0 + 3 gives 13, where adding -5 would give 8.
  ASSERT_TRUE(ev && std::holds_alternative<EvFinished>(*ev));
  auto fin = std::get<EvFinished>(*ev);
  EXPECT_EQ(fin.status, "failed");  // no status given
  EXPECT_EQ(fin.tokens_total, 13u);
  EXPECT_EQ(fin.cost, 0.25);
  EXPECT_EQ(fin.ended_at, 1000);
  // Both attempts are in the journal: the first with the snapshot's phase, the second with the
  // same end but no phases, so a refusal of the phases does not lose the outcome.
  ASSERT_EQ(f.journal.updates.size(), 2u);
  EXPECT_EQ(f.journal.updates[0].phases.size(), 1u);
  EXPECT_EQ(f.journal.updates[0].phases[0].title, "A");
  EXPECT_TRUE(f.journal.updates[1].phases.empty());
  EXPECT_EQ(f.journal.lock_calls.back(), "release");
  EXPECT_FALSE(f.session->lock_held());
  // Once the run has an outcome, asking for more yields nothing.
  EXPECT_FALSE(f.session->next_event());
}

// The snapshot asked as the end arrives is the one the end waits for: asked once, its
// phases recorded as if the end had asked itself; asked only for this project's run
// and once its history row is there.
TEST(RunSession, SnapshotAskedOnArrivalIsTheOneTheEndRecords) {
  // The run ids of the snapshot requests written so far, in order. A repeated request would show
  // up as a second entry.
  auto snapshots = [](const FakeChannel& core) {
    std::vector<std::string> ids;
    for (const auto& m : core.sent)
      if (m["type"] == "run.snapshot") ids.push_back(m["runId"].get<std::string>());
    return ids;
  };
  Fixture f;
  Json finished = f.msg({{"type", "run.finished"}, {"run", "r1"}, {"status", "finished"}});
  f.session->on_arrival(finished);  // before run.started: no history row yet
  EXPECT_TRUE(snapshots(f.core).empty());
  f.session->handle_message(f.msg({{"type", "run.started"}, {"run", "r1"}}));
  // Neither another project's end nor a plain state of this run may trigger the request.
  f.session->on_arrival(Json{{"type", "run.finished"}, {"project", "/outro"}, {"run", "r1"}});
  f.session->on_arrival(f.msg({{"type", "run.state"}, {"run", {{"meta", {{"run", "r1"}}}}}}));
  EXPECT_TRUE(snapshots(f.core).empty());
  f.core.replies["run.snapshot"] = {f.msg({{"type", "run.snapshot"}, {"runId", "r1"}, {"matched", true},
                                           {"state", {{"run", {{"phases", Json::array({Json{{"num", 1}, {"title", "A"}}})}}}}}})};
  // The second arrival of the same end must not ask again. The answer is already queued after the
  // first and waits there until the end is handled.
  f.session->on_arrival(finished);
  f.session->on_arrival(finished);
  EXPECT_EQ(snapshots(f.core), (std::vector<std::string>{"r1"}));
  auto ev = f.session->handle_message(finished);
  ASSERT_TRUE(ev && std::holds_alternative<EvFinished>(*ev));
  EXPECT_EQ(std::get<EvFinished>(*ev).status, "finished");
  // Still a single request after the end was handled, so the phases recorded below came from the
  // answer to the early one.
  EXPECT_EQ(snapshots(f.core), (std::vector<std::string>{"r1"}));
  ASSERT_EQ(f.journal.updates.size(), 1u);
  ASSERT_EQ(f.journal.updates[0].phases.size(), 1u);
  EXPECT_EQ(f.journal.updates[0].phases[0].title, "A");

  // An end without its run's name is left to the end's own request.
  Fixture g;
  g.session->handle_message(g.msg({{"type", "run.started"}, {"run", "r2"}}));
  Json unnamed = g.msg({{"type", "run.finished"}, {"status", "failed"}});
  // With no run named in the message nothing is asked on arrival. Handling the end then asks with
  // the id the session learned from run.started.
  g.session->on_arrival(unnamed);
  EXPECT_TRUE(snapshots(g.core).empty());
  g.session->handle_message(unnamed);
  EXPECT_EQ(snapshots(g.core), (std::vector<std::string>{"r2"}));
}

TEST(RunSession, CancelRelayedOnceAndCoreDeathIsFatal) {
  Fixture f;
  f.session->handle_message(f.msg({{"type", "run.started"}, {"run", "r1"}}));
  // The request is set in the lock, as another process would do it; next_event is what notices it
  // and sends run.cancel to the core.
  f.journal.cancel_flag = true;
  f.session->next_event();
  f.session->next_event();
  int cancels = 0;
  for (auto& m : f.core.sent) cancels += m["type"] == "run.cancel";
  EXPECT_EQ(cancels, 1);
  // The relayed cancel and a direct one share the same once-only rule.
  EXPECT_EQ(f.session->send_cancel(), "");  // already sent: nothing written
  f.core.disconnect_when_empty = true;
  // A disconnect before the run's end becomes a fatal event, and history row 7 is marked failed so
  // that it does not stay open.
  auto ev = f.session->next_event();
  ASSERT_TRUE(ev && std::holds_alternative<EvFatal>(*ev));
  EXPECT_EQ(std::get<EvFatal>(*ev).message, "o norvane-core terminou inesperadamente");
  EXPECT_EQ(f.journal.failed, std::vector<std::int64_t>{7});
}

// A history write that fails for good is the run's failure to report; one that fails
// at the start is tried again at the end, and the phases are dropped before the end is.
TEST(RunSession, HistoryWritesThatFailAreReported) {
  // Each case sets how many writes fail and how many attempts must follow. With two failing
  // inserts, the one at the start and the retry at the end both fail, so there is no row to update
  // and updates is 0. With one failing update the retry without phases succeeds and no error is
  // left; with two, the store's text is reported.
  struct Case {
    const char* name;
    int failing_inserts, failing_updates;
    std::optional<std::string> error;
    std::size_t inserts, updates;
  } cases[] = {
      {"all written", 0, 0, std::nullopt, 1, 1},
      {"row made at the end", 1, 0, std::nullopt, 2, 1},
      {"no row ever", 2, 0, "no such table: runs", 2, 0},
      {"phases refused, end written", 0, 1, std::nullopt, 1, 2},
      {"end refused", 0, 2, "database is locked", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.journal.failing_inserts = c.failing_inserts;
    f.journal.failing_updates = c.failing_updates;
    f.session->handle_message(f.msg({{"type", "run.started"}, {"run", "r1"}}));
    auto ev = f.session->handle_message(f.msg({{"type", "run.finished"}, {"status", "finished"}}));
    ASSERT_TRUE(ev && std::holds_alternative<EvFinished>(*ev));
    // The event reports the run's own outcome even when it could not be recorded. A caller has to
    // look at history_error as well.
    EXPECT_EQ(std::get<EvFinished>(*ev).status, "finished");
    EXPECT_EQ(f.session->history_error(), c.error);
    EXPECT_EQ(f.journal.inserted.size(), c.inserts);
    EXPECT_EQ(f.journal.updates.size(), c.updates);
    for (const auto& u : f.journal.updates) EXPECT_EQ(u.status, "finished");
  }
  // The core gone mid-run: a failure to mark the row failed is reported too.
  Fixture f;
  f.journal.failing_marks = true;
  f.session->handle_message(f.msg({{"type", "run.started"}, {"run", "r1"}}));
  f.core.disconnect_when_empty = true;
  auto ev = f.session->next_event();
  ASSERT_TRUE(ev && std::holds_alternative<EvFatal>(*ev));
  EXPECT_EQ(f.session->history_error(), std::optional<std::string>("disk I/O error"));
}

TEST(RunSession, RunnerErrorBeforeStartIsFatal) {
  Fixture f;
  // Only an error in the runner context ends the session; a transport error yields no event.
  // Neither message names a project, and the runner error is still accepted.
  EXPECT_FALSE(f.session->handle_message(Json{{"type", "error"}, {"context", "transport"}, {"message", "x"}}));
  auto ev = f.session->handle_message(Json{{"type", "error"}, {"context", "runner"}});
  ASSERT_TRUE(ev);
  // The default text, used because the message brings none.
  EXPECT_EQ(std::get<EvFatal>(*ev).message, "erro do norvane-core");
  EXPECT_FALSE(f.session->lock_held());
}

TEST(RunSession, LogRotationKeepsTwentyNewest) {
  Fixture f;
  // The run name is a dummy: only its parent folder is wanted, so that the old logs lie where the
  // session will create its own.
  auto dir = run_log_file_path(f.dir + "/data", f.proj(), "x").parent_path();
  make_dirs(dir);
  // Creates old-100 to old-124 with modification times 1000 to 1024. The times are set explicitly
  // because files written in quick succession would be hard to order by age.
  for (int i = 0; i < 25; ++i) {
    auto p = dir / ("old-" + std::to_string(100 + i) + ".log");
    write_file_atomic(p, "x");
    struct utimbuf t{1000 + i, 1000 + i};
    ::utime(p.c_str(), &t);
  }
  write_file_atomic(dir / "notas.txt", "x");
  f.session->handle_message(f.msg({{"type", "run.started"}, {"run", "novo"}}));
  int logs = 0;
  bool newest_kept = false, oldest_gone = true;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".log") ++logs;
    if (e.path().filename() == "old-124.log") newest_kept = true;
    // The boundary case: the new log takes one of the twenty places, leaving nineteen for old-106
    // to old-124, so old-105 is the youngest file to go.
    if (e.path().filename() == "old-105.log") oldest_gone = false;
  }
  EXPECT_EQ(logs, 20);
  EXPECT_TRUE(newest_kept);
  EXPECT_TRUE(oldest_gone);
  // Files without the .log extension are neither counted nor removed.
  EXPECT_TRUE(std::filesystem::exists(dir / "notas.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "novo.log"));
}

TEST(RunEventLines, StateChangesTasksAndModes) {
  // Builds a state with two fixed phases, where only the current phase, the two statuses and the
  // tasks vary.
  auto state = [](std::uint32_t cur, const char* st1, const char* st2, Json tasks) {
    return RunEvent{EvState{Json{{"live", {{"phase", cur}}},
                                 {"run", {{"phases", Json::array({Json{{"num", 1}, {"title", "Base"}, {"status", st1}},
                                                                   Json{{"num", 2}, {"title", "Dois"}, {"status", st2}}})},
                                          {"tasks", tasks}}}}}};
  };
  RunPrinter text;
  // With phase 0 no phase has begun, so text mode prints nothing. The state is still remembered
  // for the next comparison.
  EXPECT_EQ(run_event_lines(text, state(0, "pending", "pending", Json::array()), "r"), std::vector<std::string>{});
  RunPrinter json{std::nullopt, true, false};
  auto jl = run_event_lines(json, state(0, "pending", "pending", Json::array()), "r");
  ASSERT_EQ(jl.size(), 1u);
  // JSON mode reports this state too. No phase is numbered 0, so title and status stay empty.
  EXPECT_EQ(jl[0], R"({"event":"state","runId":"r","phase":{"current":0,"total":2,"title":"","status":""}})");

  Json t_pending = Json::array({Json{{"phase", 1}, {"index", 1}, {"title", "Lint"}, {"status", "pending"}}});
  Json t_running = Json::array({Json{{"phase", 1}, {"index", 1}, {"title", "Lint"}, {"status", "running"}}});
  auto l1 = run_event_lines(text, state(1, "running", "pending", t_pending), "r");
  EXPECT_EQ(l1, std::vector<std::string>{"fase 1/2 Base — running"});  // new pending task prints nothing
  auto l2 = run_event_lines(text, state(1, "running", "pending", t_running), "r");
  EXPECT_EQ(l2, std::vector<std::string>{"fase 1/2 Base — tarefa 1 Lint: running"});
  // When the current phase moves on, the one left behind is reported first with its final status,
  // then the new one.
  auto l3 = run_event_lines(text, state(2, "done", "running", Json::array()), "r");
  EXPECT_EQ(l3, (std::vector<std::string>{"fase 1/2 Base — done", "fase 2/2 Dois — running"}));

  // Quiet mode drops states and log lines but keeps the closing summary.
  RunPrinter quiet{std::nullopt, false, true};
  EXPECT_TRUE(run_event_lines(quiet, state(1, "running", "x", Json::array()), "r").empty());
  EXPECT_TRUE(run_event_lines(quiet, RunEvent{EvLog{"x", 1, "t"}}, "r").empty());
  // Started at 0 and ended at 61 seconds, hence the duration 1m01s.
  EvFinished fin{61, "r", "finished", 0, 5, 0.5};
  EXPECT_EQ(run_event_lines(quiet, RunEvent{fin}, "r"),
            std::vector<std::string>{"finished r — duração 1m01s — tokens 5 — custo US$ 0.5000"});
  auto fj = run_event_lines(json, RunEvent{fin}, "r");
  ASSERT_EQ(fj.size(), 2u);
  EXPECT_EQ(fj[0], R"({"event":"finished","runId":"r","status":"finished"})");
  // Escape sequences are removed from JSON log lines as well.
  EXPECT_EQ(run_event_lines(json, RunEvent{EvLog{"\x1b[1mx", 3, "t"}}, "r")[0],
            R"({"event":"log","runId":"r","line":"x","phase":3,"ts":"t"})");
}

// The lines follow each state against the one before it: a task that appears twice is
// compared by its first row, a renamed task by its index, a removed one counts as new,
// a task without an index by its phase, and 1.0 is phase 1.
TEST(RunEventLines, TasksComparedWithThePreviousState) {
  struct Step {
    const char* state;
    std::vector<std::string> lines;
  };
  // The first state prints its phase but none of its running tasks. In the second, index 2 was
  // first seen as running, so its duplicate row marked done prints. New task 4 is pending and
  // stays silent, while new task 5 is running and prints. In the third, "Depois" prints because
  // the second state lacked it. The repeated state prints nothing. In the last, a known task going
  // back to pending does print, and phase_total keeps the total at 2 with one phase listed.
  const Step steps[] = {
      {R"({"live":{"phase":1},"run":{"phases":[{"num":1,"title":"Base","status":"running"},
          {"num":2,"title":"Dois","status":"pending"}],"tasks":[
          {"phase":1,"index":1,"title":"Lint","status":"pending"},
          {"phase":1,"index":2,"title":"Testes","status":"running"},
          {"phase":1,"index":2,"title":"Testes de novo","status":"done"},
          {"phase":1,"title":"Solta","status":"running"},
          {"phase":1.0,"index":3,"title":"Flutua","status":"running"},
          {"phase":2,"index":1,"title":"Depois","status":"running"}]}})",
       {"fase 1/2 Base — running"}},
      {R"({"live":{"phase":1},"run":{"phases":[{"num":1,"title":"Base","status":"running"},
          {"num":2,"title":"Dois","status":"pending"}],"tasks":[
          {"phase":1,"index":1,"title":"Lint","status":"running"},
          {"phase":1,"index":2,"title":"Testes rápidos","status":"running"},
          {"phase":1,"index":2,"title":"Testes de novo","status":"done"},
          {"phase":1,"title":"Solta","status":"done"},
          {"phase":1,"index":3,"title":"Flutua","status":"running"},
          {"phase":1,"index":4,"title":"Nova","status":"pending"},
          {"phase":1,"index":5,"title":"Outra","status":"running"}]}})",
       {"fase 1/2 Base — tarefa 1 Lint: running", "fase 1/2 Base — tarefa 2 Testes de novo: done",
        "fase 1/2 Base — tarefa 0 Solta: done", "fase 1/2 Base — tarefa 5 Outra: running"}},
      {R"({"live":{"phase":2},"run":{"phases":[{"num":1,"title":"Base","status":"done"},
          {"num":2,"title":"Dois","status":"running"}],"tasks":[
          {"phase":1,"index":1,"title":"Lint","status":"done"},
          {"phase":2,"index":1,"title":"Depois","status":"running"}]}})",
       {"fase 1/2 Base — done", "fase 2/2 Dois — running", "fase 2/2 Dois — tarefa 1 Depois: running"}},
      {R"({"live":{"phase":2},"run":{"phases":[{"num":1,"title":"Base","status":"done"},
          {"num":2,"title":"Dois","status":"running"}],"tasks":[
          {"phase":1,"index":1,"title":"Lint","status":"done"},
          {"phase":2,"index":1,"title":"Depois","status":"running"}]}})",
       {}},
      {R"({"live":{"phase":2},"run":{"meta":{"phase_total":"2"},"phases":[{"num":2,"title":"Dois","status":"running"}],
          "tasks":[{"phase":2,"index":1,"title":"Depois","status":"pending"},
          {"phase":2,"index":2,"title":"Mais uma","status":"done"}]}})",
       {"fase 2/2 Dois — tarefa 1 Depois: pending", "fase 2/2 Dois — tarefa 2 Mais uma: done"}},
  };
  // One printer for all steps, since each expectation depends on the state before it; the steps
  // cannot be reordered or run alone.
  RunPrinter text;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.state);
    EXPECT_EQ(run_event_lines(text, RunEvent{EvState{Json::parse(step.state)}}, "r"), step.lines);
  }
}
