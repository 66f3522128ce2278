/*
 * Drives the run manager with a fake clock, watcher and spawner, so no script runs and the
 * manager's time moves only when a test advances it. The fixture gives each test a temporary
 * harness and project, and collects emitted events and sent signals in vectors. A test typically
 * starts a run, writes a state file, moves the clock, and plays the child's output, exit and close
 * by hand; it then checks the events in order. The fake child ends inside the signal call itself,
 * so cancels can complete before they return.
 */
#include "core/runs/run_manager.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "base/fs.h"
#include "base/hash.h"
#include "core/platform/env.h"
#include "base/process.h"
#include "tests/core/support/fakekit.h"
#include "tests/support/temp_dir.h"

namespace nv::core {
namespace {

// The fakes and the event lists belong to the fixture and survive a TearDown and SetUp pair, while
// the folder, root, settings and manager are made anew.
struct RunFixture : ::testing::Test {
  // A test may start over in a fresh folder: TearDown, then SetUp.
  std::optional<nv::testing::TempDir> folder;
  std::filesystem::path tmp, harness, project;
  FakeClock clock;
  FakeWatcher watcher;
  FakeSpawner spawner;
  // Every signal sent to a run's group, and when; the child ends at the first one
  // that is not in `next_ignored` (as the scripts' children do).
  struct Signal {
    std::int64_t at;
    pid_t pid;
    int sig;
  };
  std::vector<Signal> signals;
  std::set<int> next_ignored;
  std::vector<Json> events;
  std::optional<std::string> root;
  std::unique_ptr<RunManager> runs;
  RunManagerSettings settings;
  const std::string script_text = "#!/bin/bash\necho hi\n";

  void SetUp() override {
    folder.emplace("nv-runs");
    tmp = folder->path;
    harness = tmp / "harness";
    project = tmp / "proj";
    make_dirs(harness / "scripts");
    make_dirs(project);
    write_file_atomic(harness / "scripts/developer.sh", script_text);
    root = harness.string();
    RunManagerSettings s;
    s.emit = [this](const Json& e) { events.push_back(e); };
    s.harness_root = [this] { return root; };
    s.clock = &clock;
    s.spawner = &spawner;
    s.watcher = &watcher;
    spawner.on_spawn = [this](FakeChild& c) {
      // next_ignored is copied at spawn time, so a test must set it before start; later changes
      // touch only later children.
      c.on_tree_signal = [this, ignored = next_ignored](FakeChild& c, int sig) {
        signals.push_back({clock.now_ms(), c.pid(), sig});
        if (ignored.count(sig)) return;
        // Exit and close arrive before signal_tree returns to the manager, which exercises its
        // checks right after each signal.
        c.exit(std::nullopt, signal_name(sig));
        c.close();
      };
    };
    // TMPDIR points into the test's folder so that the sweeps of a start and of an end stay there;
    // CLAUDECODE is there to be dropped from the child's environment.
    s.base_env = {{"HOME", "/home/u"}, {"CLAUDECODE", "1"}, {"TMPDIR", (tmp / "t").string()}};
    make_dirs(tmp / "t");
    settings = s;
    runs = std::make_unique<RunManager>(s);
  }
  void TearDown() override {
    runs.reset();
    folder.reset();
  }
  // extra goes in before the closing brace and so must begin with a comma, as in
  // ,"engineEnv":{...}.
  Json request(const std::string& extra = "") {
    return Json::parse(R"({"type":"run.start","project":")" + project.string() +
                       R"(","options":{"engine":"claude","maxCycles":3,"verify":"auto","doc":""},)"
                       R"("pathEnv":"/usr/bin:/bin")" + extra + "}");
  }
  void write_state(const std::string& text) {
    make_dirs(project / ".phases/state");
    write_file_atomic(project / ".phases/state/run.tsv", text);
  }
  std::vector<std::string> types() const {
    std::vector<std::string> t;
    for (auto& e : events) t.push_back(e["type"]);
    return t;
  }
  FakeChild& child() { return spawner.last(); }
  std::string pid_line() { return "META\tpid\t" + std::to_string(child().pid()) + "\n"; }
};

TEST_F(RunFixture, Refusals) {
  struct Case {
    std::function<void(RunFixture&)> arrange;
    std::string message;
  };
  // The spawn failure has to stay last: SetUp does not clear fail_with on the spawner, so a case
  // after it could inherit the failure.
  std::vector<Case> cases{
      {[](RunFixture& f) { f.root.reset(); }, "run.start antes de core.init"},
      {[](RunFixture& f) { std::filesystem::remove(f.harness / "scripts/developer.sh"); },
       "developer.sh não encontrado em <harness>/scripts/developer.sh"},
      {[](RunFixture& f) { remove_tree(f.project); },
       "pasta do projeto não encontrada: <project>"},
      {[](RunFixture& f) { f.spawner.fail_with = "sem memória"; },
       "falha ao iniciar developer.sh: sem memória"},
  };
  for (auto& c : cases) {
    TearDown();
    events.clear();
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(runs->start(request()), nullptr);
    ASSERT_EQ(events.size(), 1u);
    std::string msg = c.message;
    if (auto p = msg.find("<harness>"); p != std::string::npos) msg.replace(p, 9, harness.string());
    if (auto p = msg.find("<project>"); p != std::string::npos) msg.replace(p, 9, project.string());
    EXPECT_EQ(events[0].dump(),
              Json({{"type", "error"}, {"context", "runner"}, {"message", msg}}).dump());
    EXPECT_EQ(runs->active_runs(), 0u);
  }
}

TEST_F(RunFixture, MissingInterpreterIsASpawnFailure) {
  auto req = request();
  req["pathEnv"] = (tmp / "nothing-here").string();
  EXPECT_EQ(runs->start(req), nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "falha ao iniciar developer.sh: bash não encontrado no PATH");
}

TEST_F(RunFixture, SpawnsBashWithArgumentsAndEnvironment) {
  // X is empty and must be left out; meu.token-1 is no valid shell variable name, yet must still
  // be listed among the secrets.
  auto* run = runs->start(request(R"(,"engineEnv":{"ANTHROPIC_API_KEY":"sk-abc","X":"","meu.token-1":"t-9"})"));
  ASSERT_NE(run, nullptr);
  const auto& spec = child().spec;
  EXPECT_EQ(std::filesystem::path(spec.file).filename(), "bash");
  // The empty doc becomes the default document path at the end, and verify travels as a variable
  // instead of an argument.
  EXPECT_EQ(spec.args,
            (std::vector<std::string>{(harness / "scripts/developer.sh").string(), "--engine",
                                      "claude", "--max-cycles", "3",
                                      ".spec/init/project-phases.md"}));
  EXPECT_EQ(spec.cwd, project.string());
  EXPECT_EQ(spec.env.at("DEVELOPER_VERIFY"), "auto");
  EXPECT_EQ(spec.env.at("ANTHROPIC_API_KEY"), "sk-abc");
  EXPECT_EQ(spec.env.at("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(spec.env.count("CLAUDECODE"), 0u);
  EXPECT_EQ(spec.env.count("X"), 0u);
  // The script is told which of its variables are secrets, by name only.
  EXPECT_EQ(spec.env.at("DEVELOPER_SECRET_VARS"), "ANTHROPIC_API_KEY\nmeu.token-1\n");
  // Output lines carry no secret of the engine environment.
  child().out("token sk-abc\n");
  // The only event is the log line: run.started waits for the first state or the end of the run.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["line"], "token [redigido]");
}

TEST_F(RunFixture, StartedPrecedesStateAndCarriesTheScriptsRunId) {
  auto* run = runs->start(request());
  ASSERT_NE(run, nullptr);
  clock.advance(200);
  EXPECT_TRUE(events.empty());
  write_state(pid_line() + "META\trun\trun-7\nMETA\tstatus\trunning\nMETA\tphase_cur\t1\n");
  clock.advance(50);
  ASSERT_EQ(types(), (std::vector<std::string>{"run.started", "run.state"}));
  const Json& st = events[0];
  EXPECT_EQ(st["run"], "run-7");
  EXPECT_EQ(st["project"], project.string());
  EXPECT_EQ(st["startedAt"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(st["scriptSha256"], sha256_hex(script_text));
  EXPECT_EQ(st["argv"], Json::parse(R"(["--engine","claude","--max-cycles","3",)"
                                    R"(".spec/init/project-phases.md"])"));
  EXPECT_EQ(st["options"], request()["options"]);
  EXPECT_EQ(events[1]["run"]["meta"]["run"], "run-7");
  EXPECT_TRUE(events[1].contains("merged"));
  // A log line now carries the phase of the state.
  child().err("\x1b[1mGate 2\x1b[0m\n");
  EXPECT_EQ(events.back()["phase"], 1);
  EXPECT_EQ(events.back()["line"], "Gate 2");

  // A second start is refused while this one runs, naming it.
  EXPECT_EQ(runs->start(request()), nullptr);
  EXPECT_EQ(events.back()["type"], "run.blocked");
  EXPECT_EQ(events.back()["reason"], run_blocked_reason("run-7"));

  // The clock stays still from here on, so only the last poll at the run's end can see this state.
  write_state(pid_line() + "META\trun\trun-7\nMETA\tstatus\tfinished\nMETA\tphase_cur\t1\n");
  // No newline follows, so this line comes out only through the flush at the end.
  child().out("last words");
  child().exit(0, std::nullopt);
  child().close();
  auto t = types();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[t.size() - 3], "run.state");  // the changed state before the end
  EXPECT_EQ(t[t.size() - 2], "run.log");
  EXPECT_EQ(t.back(), "run.finished");
  const Json& fin = events.back();
  EXPECT_EQ(fin["status"], "finished");
  EXPECT_EQ(fin["exitCode"], 0);
  EXPECT_EQ(fin["run"], "run-7");
  EXPECT_EQ(fin["meta"]["status"], "finished");
  EXPECT_EQ(runs->active_runs(), 0u);
  // What the script left in its group goes with it at a normal end too.
  EXPECT_EQ(child().leftovers_killed, 1);
  // The clock has not moved, so the old run still waits to be freed, yet it no longer blocks its
  // project.
  EXPECT_NE(runs->start(request()), nullptr);  // accepted again
}

TEST_F(RunFixture, EndsAfterCloseGraceWhenPipesStayOpen) {
  runs->start(request());
  child().exit(0, std::nullopt);
  // The close grace is 2000 ms by default: 1999 must leave the run open, and one more ends it,
  // with no close from the child.
  clock.advance(1999);
  EXPECT_TRUE(events.empty());
  clock.advance(1);
  EXPECT_EQ(types(), (std::vector<std::string>{"run.started", "run.finished"}));
}

// No snapshot exists, so the run id is empty, meta falls back to a bare failed status, and
// run.started is first sent by the end itself.
TEST_F(RunFixture, ScriptThatEndsBeforeWritingState) {
  runs->start(request());
  child().exit(2, std::nullopt);
  child().close();
  ASSERT_EQ(types(), (std::vector<std::string>{"run.started", "run.finished"}));
  EXPECT_EQ(events[0]["run"], "");
  EXPECT_EQ(events[1]["status"], "failed");
  EXPECT_EQ(events[1]["exitCode"], 2);
  EXPECT_EQ(events[1]["meta"].dump(), R"({"status":"failed"})");
}

TEST_F(RunFixture, FinalStatusFromHowTheScriptEnded) {
  struct Case {
    const char* status;
    std::optional<int> code;
    std::optional<std::string> signal;
    const char* expect;
  };
  // A status still open at the end is judged by the exit: running with code 1 gives failed,
  // without a code cancelado, and waiting with code 0 cancelado. A recorded failed or finished
  // stands.
  std::vector<Case> cases{
      {"running", 1, std::nullopt, "failed"},           // crashed without recording it
      {"running", std::nullopt, "SIGKILL", "cancelado"},  // group killed from outside
      {"failed", 0, std::nullopt, "failed"},
      {"finished", 0, std::nullopt, "finished"},
      {"waiting", 0, std::nullopt, "cancelado"},
  };
  for (auto& c : cases) {
    events.clear();
    runs->start(request());
    write_state(pid_line() + "META\trun\tr\nMETA\tstatus\t" + c.status + "\n");
    clock.advance(50);
    child().exit(c.code, c.signal);
    child().close();
    EXPECT_EQ(events.back()["type"], "run.finished");
    EXPECT_EQ(events.back()["status"], c.expect) << c.status;
    EXPECT_EQ(events.back()["exitCode"], c.code ? Json(*c.code) : Json(nullptr));
    // Lets the zero-delay sweep free the finished run before the next case.
    clock.advance(1);
  }
}

// A process id that nothing holds any more.
pid_t gone_pid() {
  // _exit ends the child at once without running the test program's exit handlers; the waitpid
  // reaps it, so the pid is not left as a zombie that would still count as existing.
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

// The temporary folders of scripts killed outright go at the end of the next run and
// when the manager starts (a core killed with its runs); what is still in use,
// another's, a link or another name stays.
TEST_F(RunFixture, SweepsTheFoldersOfDeadScripts) {
  // The same folders are judged twice, by the sweep at a run's end and by the one in the manager's
  // constructor.
  for (bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "no início" : "no fim de um run");
    auto t = tmp / "t";
    auto outside = tmp / "outside";
    remove_tree(t);
    remove_tree(outside);
    make_dirs(t);
    make_dirs(outside);
    write_file_atomic(outside / "kept.txt", "kept");
    // The number in a folder's name is the owner's pid: a reaped child's for the dead, this test's
    // own for the living.
    std::string dead = std::to_string(gone_pid()), live = std::to_string(::getpid());
    struct Case {
      std::string name;
      std::function<void(const std::filesystem::path&)> make;
      bool removed;
    };
    int held = -1;
    std::vector<Case> cases{
        {"norvane-developer-" + dead + "-aaaaaa",
         [&](const auto& d) {
           make_dirs(d);
           write_file_atomic(d / ".lock", "");
           write_file_atomic(d / "call.err", "saída");
           // The link sits inside a folder that must go, while the file it points to must survive,
           // so the removal may not follow it.
           std::filesystem::create_symlink(outside / "kept.txt", d / "link");
         },
         true},
        {"norvane-developer-" + dead + "-nolock", [](const auto& d) { make_dirs(d); }, true},
        {"norvane-developer-" + live + "-alive", [](const auto& d) { make_dirs(d); }, false},
        {"norvane-developer-" + dead + "-held",
         [&](const auto& d) {
           make_dirs(d);
           write_file_atomic(d / ".lock", "");
           // flock belongs to the open file, so a lock taken through this descriptor also
           // conflicts with another open of the file in this same process. It is held until the
           // close at the end of the loop.
           held = ::open((d / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
           ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
         },
         false},
        {"norvane-developer-" + dead + "-link",
         [&](const auto& d) { std::filesystem::create_directory_symlink(outside, d); }, false},
        {"norvane-other-" + dead, [](const auto& d) { make_dirs(d); }, false},
    };
    for (auto& c : cases) c.make(t / c.name);
    if (at_start) {
      runs = std::make_unique<RunManager>(settings);
    } else {
      runs->start(request());
      child().exit(1, std::nullopt);
      child().close();
    }
    // symlink_status looks at the entry itself; exists alone would follow the link case to its
    // target.
    for (auto& c : cases) EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(t / c.name)), c.removed) << c.name;
    EXPECT_EQ(read_file(outside / "kept.txt").value_or(""), "kept");
    ::close(held);
  }
}

TEST_F(RunFixture, CancelWithoutRun) {
  bool done = false;
  // An error is reported and done still runs, so a caller that waits on it is not left hanging.
  runs->cancel(project.string(), [&] { done = true; });
  EXPECT_TRUE(done);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "nenhum run ativo em " + project.string());
}

// Escalation of a cancel by what the script ignores: when each signal is sent, and
// when the cancel completes (the run's end, or the last wait).
TEST_F(RunFixture, CancelEscalation) {
  struct Case {
    std::set<int> ignored;
    std::vector<std::pair<std::int64_t, int>> signals;  // ms after the cancel, signal
    std::int64_t done_at;
    const char* status;
  };
  // Graces of 10000 and 5000 ms place SIGTERM at 10000 and SIGKILL at 15000. The child ends inside
  // the first signal it heeds, so done_at equals the time of the last one sent.
  std::vector<Case> cases{
      {{}, {{0, SIGINT}}, 0, "cancelado"},
      {{SIGINT}, {{0, SIGINT}, {10000, SIGTERM}}, 10000, "cancelado"},
      {{SIGINT, SIGTERM}, {{0, SIGINT}, {10000, SIGTERM}, {15000, SIGKILL}}, 15000, "cancelado"},
  };
  for (auto& c : cases) {
    events.clear();
    signals.clear();
    next_ignored = c.ignored;
    runs->start(request());
    write_state(pid_line() + "META\trun\tr\nMETA\tstatus\trunning\n");
    clock.advance(50);
    std::int64_t t0 = clock.now_ms();
    std::optional<std::int64_t> done_at;
    runs->cancel(project.string(), [&] { done_at = clock.now_ms() - t0; });
    clock.advance(20000);
    ASSERT_EQ(signals.size(), c.signals.size());
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      EXPECT_EQ(signals[i].at - t0, c.signals[i].first);
      EXPECT_EQ(signals[i].sig, c.signals[i].second);
      EXPECT_EQ(signals[i].pid, child().pid());
    }
    ASSERT_TRUE(done_at);
    EXPECT_EQ(*done_at, c.done_at);
    EXPECT_EQ(events.back()["status"], c.status);
    EXPECT_EQ(runs->active_runs(), 0u);
    EXPECT_EQ(child().leftovers_killed, 1);
  }
}

TEST_F(RunFixture, CancelOfAnUnkillableRunCompletesAtTheLatestAfterItsWaits) {
  next_ignored = {SIGINT, SIGTERM, SIGKILL};  // a process stuck in the kernel
  runs->start(request());
  std::int64_t t0 = clock.now_ms();
  std::optional<std::int64_t> done_at;
  runs->cancel(project.string(), [&] { done_at = clock.now_ms() - t0; });
  int second = 0;
  runs->cancel(project.string(), [&] { ++second; });  // joins the first cancel
  // The graces take 10000 + 5000 ms, then come 2000 of close grace and 100 more: done is due at
  // 17100, and 17099 is just before it.
  clock.advance(17099);
  EXPECT_FALSE(done_at);
  clock.advance(1);
  EXPECT_EQ(done_at, 17100);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(runs->active_runs(), 1u);  // still there: its end has not been seen
  // The end arrives after the cancel has completed; it still finalizes the run and keeps the
  // cancelled status.
  child().exit(std::nullopt, "SIGKILL");
  child().close();
  EXPECT_EQ(events.back()["status"], "cancelado");
  EXPECT_EQ(runs->active_runs(), 0u);
}

TEST_F(RunFixture, FinishedWinsOverCancel) {
  // With SIGINT ignored the child outlives the cancel and ends by itself with code 0; its recorded
  // finished outweighs the cancel.
  next_ignored = {SIGINT};
  runs->start(request());
  write_state(pid_line() + "META\trun\tr\nMETA\tstatus\tfinished\n");
  clock.advance(50);
  runs->cancel(project.string(), nullptr);
  child().exit(0, std::nullopt);
  child().close();
  EXPECT_EQ(events.back()["status"], "finished");
}

TEST_F(RunFixture, CancelAllCancelsEveryRunAtOnce) {
  runs->start(request());
  auto other = tmp / "other";
  make_dirs(other);
  auto req = request();
  req["project"] = other.string();
  runs->start(req);
  ASSERT_EQ(runs->active_runs(), 2u);
  bool done = false;
  runs->cancel_all([&] { done = true; });
  // No clock step is needed: both children end inside their signal, so the second one completes
  // the count before cancel_all returns.
  EXPECT_TRUE(done);
  EXPECT_EQ(signals.size(), 2u);
  EXPECT_EQ(runs->active_runs(), 0u);
  bool empty_done = false;
  runs->cancel_all([&] { empty_done = true; });
  EXPECT_TRUE(empty_done);
}

}  // namespace
}  // namespace nv::core

namespace nv::core {
namespace {

// A key the script or its engine prints reaches no run.log line (from which the
// command line's output and the data folder's run logs are written), whichever way it
// came: the request's engine environment or the engines' key variables of the core's
// own environment.
TEST_F(RunFixture, KeysNeverReachRunLogLines) {
  const std::string key = "sk-chave-0123456789abcdef";
  struct Way {
    const char* name;
    std::string extra;  // request members
    Env core_env;
  } ways[] = {
      {"engineEnv", R"(,"engineEnv":{"MEU_TOKEN":")" + key + R"("})", {}},
      {"ambiente do core", "", {{"CURSOR_API_KEY", key}}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // The secrets of the core's environment are kept outside the manager, so each way sets its
    // own, and the test clears them at the end lest they reach other tests.
    set_environment_secrets(way.core_env);
    events.clear();
    ASSERT_NE(runs->start(request(way.extra)), nullptr);
    child().out("a engine disse " + key + "\n");
    // Two keys side by side with nothing between them must both be replaced.
    child().err("erro: " + key + key + "\n");
    child().exit(1, std::nullopt);
    child().close();
    std::vector<std::string> lines;
    for (const auto& e : events) {
      // The key is sought in the whole event, so run.started and run.finished are covered as well
      // as the lines.
      EXPECT_EQ(e.dump().find(key), std::string::npos) << e.dump();
      if (e["type"] == "run.log") lines.push_back(e["line"]);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a engine disse [redigido]", "erro: [redigido][redigido]"}));
  }
  set_environment_secrets({});
}

}  // namespace
}  // namespace nv::core
