// Runs of real stand-in scripts on a real event loop: process groups, signals, pipes
// and the state folder watch, with short grace periods so the escalation shows quickly.
#include "core/runs/run_requests.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/process.h"
#include "core/platform/uvkit.h"
#include "core/runs/run_manager.h"
#include "tests/core/support/fakekit.h"
#include "tests/support/temp_dir.h"

namespace nv::core {
namespace {

// Fixture that joins a real libuv loop to a RunManager, with each emitted event collected in
// `events` for the tests to search. The manager gets raw pointers to the clock, spawner and
// watcher, so it has to go before them; TearDown resets it explicitly because `hand_clock` is
// declared after `runs` and would otherwise be destroyed first.
struct HostRuns : ::testing::Test {
  uv_loop_t loop{};
  std::unique_ptr<UvClock> clock;
  std::unique_ptr<UvSpawner> spawner;
  std::unique_ptr<UvWatcher> watcher;
  std::unique_ptr<RunManager> runs;
  std::unique_ptr<FakeClock> hand_clock;
  nv::testing::TempDir folder{"nv-hostruns"};
  // An alias into `folder`, which must therefore stay declared above it.
  const std::filesystem::path& tmp = folder.path;
  std::vector<Json> events;

  void SetUp() override {
    uv_loop_init(&loop);
    clock = std::make_unique<UvClock>(&loop);
    spawner = std::make_unique<UvSpawner>(&loop);
    watcher = std::make_unique<UvWatcher>(&loop);
    make_dirs(tmp / "harness/scripts");
    make_dirs(tmp / "proj");
    runs = std::make_unique<RunManager>(settings(clock.get()));
  }
  // Shared by both clock setups, so a manager on hand time differs from the default one only in
  // its clock. The lambdas capture the fixture, and the harness root is worked out at each call.
  RunManagerSettings settings(Clock* c) {
    RunManagerSettings s;
    s.emit = [this](const Json& e) { events.push_back(e); };
    s.harness_root = [this] { return std::optional<std::string>((tmp / "harness").string()); };
    s.clock = c;
    s.spawner = spawner.get();
    s.watcher = watcher.get();
    s.base_env = current_environment();
    s.cancel_grace_ms = 300;
    s.term_grace_ms = 300;
    s.close_grace_ms = 300;
    return s;
  }
  // The runs' timers then move only when the test moves them; the children, their
  // pipes and the state folder watch stay real.
  void use_hand_clock() {
    // Replaces the manager built in SetUp, so call it before the test starts a run. From here on
    // `run_until` needs `time_flows`, or the test must advance the clock itself, for a grace
    // period to expire.
    hand_clock = std::make_unique<FakeClock>();
    runs = std::make_unique<RunManager>(settings(hand_clock.get()));
  }
  void TearDown() override {
    // The manager goes first, while the loop and the objects it points to still exist. The
    // predicate that is already true skips the waiting loop, leaving one non-blocking turn for
    // pending close callbacks before the loop is closed.
    runs.reset();
    run_until([] { return true; });
    uv_loop_close(&loop);
  }
  void script(const std::string& body) {
    write_file_atomic(tmp / "harness/scripts/developer.sh",
                      "state=.phases/state\nmkdir -p $state\n"
                      "put() { printf '%b' \"$1\" > $state/.t && mv $state/.t $state/run.tsv; }\n" +
                          body,
                      0755);
  }
  Json request(const std::string& env = "{}") {
    return Json{{"type", "run.start"},
                {"project", (tmp / "proj").string()},
                {"options", Json{{"engine", "claude"}, {"maxCycles", 1}, {"doc", "P.md"}}},
                {"pathEnv", "/usr/local/bin:/usr/bin:/bin"},
                {"engineEnv", Json::parse(env)}};
  }
  // Turns the loop until `done` holds; a guard timer keeps a broken run from hanging
  // the suite. With `time_flows`, the hand clock moves on between turns.
  void run_until(const std::function<bool()>& done, bool time_flows = false) {
    bool guard_fired = false;
    uv_timer_t guard;
    uv_timer_init(&loop, &guard);
    guard.data = &guard_fired;
    // A lambda passed as a C callback cannot capture, so the flag travels through `data`. The
    // guard fires once, after 60 s of real time, even when the runs use the hand clock.
    uv_timer_start(&guard, [](uv_timer_t* t) { *static_cast<bool*>(t->data) = true; }, 60000, 0);
    while (!done() && !guard_fired) {
      if (!time_flows) {
        // Blocks until something happens on the loop; the guard timer is pending, so this wait
        // always has an end.
        uv_run(&loop, UV_RUN_ONCE);
        continue;
      }
      // Must not block here, since the hand clock moves only between turns. Each turn adds 10 ms
      // of hand time for about 1 ms of sleep, so a 300 ms grace expires after 30 turns.
      uv_run(&loop, UV_RUN_NOWAIT);
      hand_clock->advance(10);
      if (!done()) ::usleep(1000);
    }
    // The guard lives on this stack frame and libuv keeps using it until its close is processed,
    // so one more turn is needed before returning.
    uv_close(reinterpret_cast<uv_handle_t*>(&guard), nullptr);
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_FALSE(guard_fired) << "the run did not end";
  }
  // Points into `events`, so the result is valid only until another event is added or the list is
  // cleared.
  const Json* finished() const {
    for (auto& e : events)
      if (e["type"] == "run.finished") return &e;
    return nullptr;
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (auto& e : events)
      if (e["type"] == "run.log") out.push_back(e["line"]);
    return out;
  }
  bool seen(const std::string& type) const {
    for (auto& e : events)
      if (e["type"] == type) return true;
    return false;
  }
};

// The pause keeps "running" on disk for 0.3 s before "finished" replaces it, giving the watch time
// to report it. The final printf has no newline, so its text can count as a line only once the
// output ends, and it must still be logged last.
TEST_F(HostRuns, FinishedRunReportsStateAndCleanLogInOrder) {
  script(
      "put \"META\\tpid\\t$$\\nMETA\\trun\\tr-1\\nMETA\\tstatus\\trunning\\nMETA\\tphase_cur\\t1\\n\"\n"
      "sleep 0.3\n"
      "printf '\\033[32mverde\\033[0m\\r\\n'\n"
      "echo \"chave $SECRET_KEY\" >&2\n"
      "put \"META\\tpid\\t$$\\nMETA\\trun\\tr-1\\nMETA\\tstatus\\tfinished\\n\"\n"
      "printf 'sem fim de linha'\n");
  ASSERT_NE(runs->start(request(R"({"SECRET_KEY":"s3cr3t-value"})")), nullptr);
  run_until([&] { return finished() != nullptr; });
  ASSERT_TRUE(finished());
  EXPECT_EQ((*finished())["status"], "finished");
  EXPECT_EQ((*finished())["exitCode"], 0);
  EXPECT_EQ((*finished())["run"], "r-1");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["type"], "run.started");
  // The script's state file is the only source of "r-1", so the start event has to wait until that
  // state has been read.
  EXPECT_EQ(events[0]["run"], "r-1");
  EXPECT_TRUE(seen("run.state"));
  auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "verde"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "chave [redigido]"), lines.end());
  EXPECT_EQ(lines.back(), "sem fim de linha");
  EXPECT_EQ(runs->active_runs(), 0u);
}

// The last recorded state is still "running" when the script exits with 3, so the exit code has to
// turn the result into "failed".
TEST_F(HostRuns, CrashWithoutRecordingItIsAFailure) {
  script("put \"META\\tpid\\t$$\\nMETA\\trun\\tr-2\\nMETA\\tstatus\\trunning\\n\"\nsleep 0.2\nexit 3\n");
  ASSERT_NE(runs->start(request()), nullptr);
  run_until([&] { return finished() != nullptr; });
  ASSERT_TRUE(finished());
  EXPECT_EQ((*finished())["status"], "failed");
  EXPECT_EQ((*finished())["exitCode"], 3);
}

// What each stand-in ignores decides which signal ends it; every one ends
// "cancelado", with its process group (a background sleep) gone. The next signal of the
// escalation goes only once the script has answered the one before, however slowly a
// loaded machine lets it run its trap.
TEST_F(HostRuns, CancelEndsScriptsAndTheirGroups) {
  struct Case {
    const char* traps;
    std::vector<std::string> answers;  // printed as SIGINT, then SIGTERM, reach the script
  };
  std::vector<Case> cases{
      {"trap 'echo got-int; exit 130' INT", {"got-int"}},
      {"trap 'echo ignored-int' INT", {"ignored-int"}},
      {"trap 'echo ignored-int' INT; trap 'echo ignored-term' TERM", {"ignored-int", "ignored-term"}},
  };
  use_hand_clock();
  // Indexed in step with `answers`, so a case can have at most two, and the values must match
  // those in `settings`.
  const std::int64_t graces[] = {300, 300};  // cancel_grace_ms, term_grace_ms
  for (const auto& c : cases) {
    SCOPED_TRACE(c.traps);
    // Leftover events would satisfy `finished` and `seen` at once, and a leftover run.tsv would
    // show the previous case's state as that of the new run.
    events.clear();
    std::filesystem::remove(tmp / "proj/.phases/state/run.tsv");
    script(std::string(c.traps) +
           "\nsleep 1000 &\necho $! > sleeper.pid\n"
           "put \"META\\tpid\\t$$\\nMETA\\trun\\tr-3\\nMETA\\tstatus\\trunning\\n\"\n"
           "echo pronto\nwhile :; do sleep 0.05; done\n");
    ASSERT_NE(runs->start(request()), nullptr);
    run_until([&] { return seen("run.state"); }, true);
    bool cancelled = false;
    runs->cancel((tmp / "proj").string(), [&] { cancelled = true; });
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      const std::string& answer = c.answers[i];
      // Hand time stands still during this wait, so the next signal cannot overtake the trap's
      // answer. The shell runs a trap after its foreground command ends, here within a 0.05 s
      // sleep.
      run_until([&] {
        auto lines = log_lines();
        return std::find(lines.begin(), lines.end(), answer) != lines.end();
      });
      // Expires exactly the grace that follows this answer. In the third case the first 300 ms
      // lead to SIGTERM; after "ignored-term" another 300 ms pass, and only a signal that no trap
      // can catch ends the script.
      hand_clock->advance(graces[i]);
    }
    // The cancel callback and the finished event are separate signals, so both are awaited, with
    // time flowing for any timers that remain.
    run_until([&] { return cancelled && finished() != nullptr; }, true);
    ASSERT_TRUE(finished());
    EXPECT_EQ((*finished())["status"], "cancelado");
    auto lines = log_lines();
    for (const auto& answer : c.answers) EXPECT_NE(std::find(lines.begin(), lines.end(), answer), lines.end());
    auto pid_text = read_file(tmp / "proj/sleeper.pid");
    ASSERT_TRUE(pid_text);
    pid_t sleeper = std::stoi(*pid_text);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      // Signal 0 delivers nothing and only tests whether the pid exists. A killed orphan still
      // counts as existing until it is reaped, hence up to 500 tries 20 ms apart, about 10 s.
      gone = ::kill(sleeper, 0) != 0;
      if (!gone) ::usleep(20000);
    }
    EXPECT_TRUE(gone) << "a process of the run's group survived";
    if (!gone) ::kill(sleeper, SIGKILL);
  }
}

}  // namespace
}  // namespace nv::core

namespace nv::core {
namespace {

TEST(RunRequestsTest, SnapshotAndCancelRequests) {
  uv_loop_t loop{};
  // The inner block destroys everything that uses the loop before the last turn and the close.
  uv_loop_init(&loop);
  {
    UvClock clock(&loop);
    UvSpawner spawner(&loop);
    UvWatcher watcher(&loop);
    std::vector<Json> events;
    std::optional<std::string> root;
    RunRequestsSettings s;
    s.emit = [&](const Json& e) { events.push_back(e); };
    // Reads `root` by reference at each request, so assigning it later acts as core.init without
    // building a new RunRequests.
    s.harness_root = [&] { return root; };
    s.host = Host{&clock, &spawner};
    s.watcher = &watcher;
    RunRequests requests(s);
    // False means the request is not one of these; a run request returns true even when its answer
    // is an error event.
    EXPECT_FALSE(requests.handle(Json{{"type", "session.start"}}));
    EXPECT_TRUE(requests.handle(Json{{"type", "run.snapshot"}, {"project", "/nada"}, {"runId", "r"}}));
    EXPECT_EQ(events.back().dump(),
              R"({"type":"error","context":"command","message":"run.snapshot antes de core.init"})");
    EXPECT_TRUE(requests.handle(Json{{"type", "run.start"}, {"project", "/nada"}}));
    EXPECT_EQ(events.back()["message"], "run.start antes de core.init");
    // With a root set, a project without state gets a normal snapshot answer with a reason, not an
    // error.
    root = "/tmp";
    EXPECT_TRUE(requests.handle(Json{{"type", "run.snapshot"}, {"project", "/nada"}, {"runId", "r"}}));
    EXPECT_EQ(events.back().dump(),
              R"({"type":"run.snapshot","project":"/nada","runId":"r","matched":false,"reason":"missing_state"})");
    EXPECT_TRUE(requests.handle(Json{{"type", "run.cancel"}, {"project", "/nada"}}));
    EXPECT_EQ(events.back()["message"], "nenhum run ativo em /nada");
    bool done = false;
    // With no active run the callback comes before `cancel_all` returns, with no turn of the loop.
    requests.cancel_all([&] { done = true; });
    EXPECT_TRUE(done);
  }
  uv_run(&loop, UV_RUN_NOWAIT);
  uv_loop_close(&loop);
}

}  // namespace
}  // namespace nv::core
