/*
 * Exercises the core link at two levels. Most process tests start a fake core program through a
 * fixture and wait for what it records in a file or for events reaching the sink; the others use a
 * scripted spawner and call the pump's callbacks by hand, so the results are there when the call
 * returns. Line framing and message texts are checked without any process. Because ends and
 * restarts run on other threads, the fixture must outlive them, and its destructor sees to that.
 */
#include "src/core_link/sidecar.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/liveness.h"
#include "base/text.h"
#include "src/core_link/neighbours.h"
#include "src/core_link/requests.h"
#include "src/core_link/test_support.h"
#include "src/git/worktree_registry.h"
#include "tests/support/env_var.h"

using namespace nv::core_link;
using nv::core_link::testing::LogLines;
using nv::core_link::testing::TempDir;
using nv::core_link::testing::WaitingSink;

namespace {

// Without the variable the path is relative, so the tests must then run from the folder that holds
// "build".
std::string fake_core_path() {
  const char* b = std::getenv("NORVANE_BUILD_DIR");
  return std::string(b ? b : "build") + "/tests/fakes/fake_core";
}

using nv::testing::EnvVar;

// A state wired to the fake core, with a sink and log that keep what they receive. The registry
// starts empty, so code asking for a neighbour finds none.
struct Link {
  TempDir dir;
  std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
  std::shared_ptr<nv::app::StateRegistry> states = std::make_shared<nv::app::StateRegistry>();
  LogLines logs;
  std::shared_ptr<SidecarState> state;
  std::string record;

  // Passing nullopt stands for "no store registered": the core then gets this process's own PATH.
  explicit Link(std::optional<std::string> path = std::string("/custom/bin:/bin")) {
    ::signal(SIGPIPE, SIG_IGN);
    record = dir.str() + "/record.txt";
    LinkDeps deps;
    deps.sink = sink;
    deps.states = states;
    deps.core_program = fake_core_path();
    deps.effective_path = [path] { return path; };
    // The pause is ignored and the restart runs at once on its own thread, which keeps the restart
    // tests short. The closure uses this fixture's members, hence the careful destructor.
    deps.after = [this](std::chrono::milliseconds, std::function<void()> fn) {
      std::lock_guard lk(threads_mu);
      threads.emplace_back(fn);
    };
    deps.log = logs.fn();
    state = std::make_shared<SidecarState>("/harness root", dir.str() + "/data", deps);
  }
  std::mutex threads_mu;
  std::vector<std::thread> threads;
  // A thread is taken out under the mutex but joined outside it, so a core ending meanwhile can
  // still add its restart.
  void join_threads() {
    for (;;) {
      std::thread t;
      {
        std::lock_guard lk(threads_mu);
        if (threads.empty()) break;
        t = std::move(threads.back());
        threads.pop_back();
      }
      t.join();
    }
  }
  ~Link() {
    // The core's end is reported before its pump has finished with the state: a restart
    // it schedules after `core://down` would reach this fixture's members once gone. The
    // fixture goes away only when no pump or restart holds the state any more.
    for (int i = 0; i < 6000; ++i) {
      // Repeated on each pass because a restart already past the exit check may have put a fresh
      // core in the slot, whose input must be closed too.
      core_shutdown_input(*state);
      join_threads();
      // Pump callbacks and restart closures hold the state by shared_ptr, so a count of 1 means
      // only the fixture is left. The loop gives up after about 60 seconds.
      if (state.use_count() == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    join_threads();
  }
  std::vector<std::string> recorded() {
    auto text = nv::read_file(record).value_or("");
    return nv::split(text, '\n');
  }
  // Waits for n finished lines, for about 10 seconds at most. For n = 2, "a\nb" splits into 2
  // pieces and is not enough, while "a\nb\n" gives 3.
  bool wait_recorded(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      auto r = recorded();
      if (r.size() > n) return true;  // split leaves one empty tail
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<nv::Json> events() {
    std::vector<nv::Json> out;
    for (auto& i : sink->items())
      if (i.event == "core://event") out.push_back(i.payload);
    return out;
  }
};

}  // namespace

// Chunks of a case go through one buffer in order. One "\r" before the newline is dropped, blank
// lines vanish, and finished lines keep their outer spaces; only the unterminated rest is trimmed.
TEST(CoreLines, FramingTable) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::optional<std::string> rest;
  } cases[] = {
      {{"{\"a\":1}\r\n"}, {"{\"a\":1}"}, std::nullopt},
      {{"x\r\r\n"}, {"x\r"}, std::nullopt},
      {{"   \n\n\t\r\n"}, {}, std::nullopt},
      {{"{\"a\"", ":1}\n"}, {"{\"a\":1}"}, std::nullopt},
      {{"  keep  \n"}, {"  keep  "}, std::nullopt},
      {{"a\nb"}, {"a"}, std::string("b")},
      {{"a\n  rest  "}, {"a"}, std::string("rest")},
      {{"\xff\n"}, {"\xEF\xBF\xBD"}, std::nullopt},
      {{"\xE2\x82", "\xAC\n"}, {"\xE2\x82\xAC"}, std::nullopt},  // split inside a sequence
  };
  for (auto& c : cases) {
    std::string buf;
    std::vector<std::string> got;
    for (auto& ch : c.chunks)
      for (auto& l : split_core_lines(buf, ch)) got.push_back(l);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(take_core_line_rest(buf), c.rest);
    // Taking the rest must also empty the buffer, even when there was nothing to return.
    EXPECT_TRUE(buf.empty());
  }
}

// The first message carries its own newline because it is written straight to the child; the
// cancel message has none, which core_send_line would add.
TEST(CoreLines, Messages) {
  EXPECT_EQ(core_init_message("/h", "/d"), "{\"type\":\"core.init\",\"harnessRoot\":\"/h\",\"dataDir\":\"/d\"}\n");
  EXPECT_EQ(run_cancel_message("/p q"), "{\"type\":\"run.cancel\",\"project\":\"/p q\"}");
  EXPECT_EQ(core_down_payload(std::nullopt, 9, 2, true).dump(),
            "{\"code\":null,\"signal\":9,\"restarts\":2,\"restarting\":true}");
}

// The record path lies in the fixture's folder, so the variable gets its value only once Link
// exists, yet before the start, which copies the environment.
TEST(CoreProcess, StartsWithEnvironmentAndFirstLine) {
  EnvVar rec("FAKE_CORE_RECORD", "");
  Link link;
  ::setenv("FAKE_CORE_RECORD", link.record.c_str(), 1);
  ASSERT_EQ(sidecar_start(link.state), "");
  EXPECT_TRUE(core_status(*link.state)["up"].get<bool>());
  ASSERT_TRUE(link.wait_recorded(2));
  auto lines = link.recorded();
  ASSERT_EQ(lines[0].rfind("#env ", 0), 0u);
  auto env = nv::Json::parse(lines[0].substr(5));
  EXPECT_EQ(env["NORVANE_HARNESS_ROOT"], "/harness root");
  EXPECT_EQ(env["NORVANE_DATA_DIR"], link.dir.str() + "/data");
  EXPECT_EQ(env["PATH"], "/custom/bin:/bin");
  EXPECT_EQ(lines[1], nv::trim(core_init_message("/harness root", link.dir.str() + "/data")));
  ASSERT_EQ(core_send_line(*link.state, "{\"type\":\"x\"}"), "");
  ASSERT_EQ(core_send_line(*link.state, "{\"type\":\"y\"}\n"), "");
  // Sent without and with a newline, both requests arrive as one line each, with no blank line
  // between them.
  ASSERT_TRUE(link.wait_recorded(4));
  lines = link.recorded();
  EXPECT_EQ(lines[2], "{\"type\":\"x\"}");
  EXPECT_EQ(lines[3], "{\"type\":\"y\"}");
}

TEST(CoreProcess, WithoutStoreTheOwnPathIsGiven) {
  EnvVar rec("FAKE_CORE_RECORD", "");
  // The added entry makes this PATH differ from the one the fixture hands out by default.
  std::string own = std::string(std::getenv("PATH")) + ":/nv-own";
  EnvVar path("PATH", own);
  Link link(std::nullopt);
  ::setenv("FAKE_CORE_RECORD", link.record.c_str(), 1);
  ASSERT_EQ(sidecar_start(link.state), "");
  ASSERT_TRUE(link.wait_recorded(2));
  EXPECT_EQ(nv::Json::parse(link.recorded()[0].substr(5))["PATH"], own);
}

// Sends the fake core text to print, then compares the routed events, the logged error output and
// the final report.
TEST(CoreProcess, OutputIsFramedAndRouted) {
  Link link;
  ASSERT_EQ(sidecar_start(link.state), "");
  // Seven printed lines give five events: the empty line and the line of spaces are skipped, and
  // "not json" becomes an error event.
  nv::Json req = {{"type", "fake.print"},
                  {"text", "{\"type\":\"a\"}\r\n\n   \n{\"type\":\"b\",\"x\":\"\xff\"}\nnot json\n{\"type\":\"c\"}\n  {\"type\":\"d\"}  "}};
  // A plain dump would throw on the byte \xff; the replace handler writes U+FFFD instead, which is
  // what the second event shows.
  ASSERT_EQ(core_send_line(*link.state, req.dump(-1, ' ', false, nv::Json::error_handler_t::replace)), "");
  ASSERT_EQ(core_send_line(*link.state, R"({"type":"fake.stderr","text":"aviso \u00e9 \n\n"})"), "");
  ASSERT_EQ(core_send_line(*link.state, R"({"type":"fake.exit","code":4})"), "");
  // Waiting for the end is enough for the events, since the last partial line is routed before the
  // end is announced.
  ASSERT_TRUE(link.sink->wait_for([](auto& items) {
    for (auto& i : items)
      if (i.event == "core://down") return true;
    return false;
  }));
  auto ev = link.events();
  ASSERT_EQ(ev.size(), 5u) << nv::json_dump(nv::Json(ev));
  EXPECT_EQ(ev[0]["type"], "a");
  EXPECT_EQ(ev[1]["x"], "\xEF\xBF\xBD");
  EXPECT_EQ(ev[2]["type"], "error");
  EXPECT_EQ(ev[2]["context"], "transport");
  EXPECT_EQ(ev[2]["message"].get<std::string>().rfind("linha inválida do sidecar: ", 0), 0u);
  EXPECT_EQ(nv::json_dump(ev[2]).rfind("{\"context\":\"transport\",\"message\":", 0), 0u);
  EXPECT_EQ(ev[3]["type"], "c");
  EXPECT_EQ(ev[4]["type"], "d");  // the unterminated last line, trimmed, at the end
  for (auto& i : link.sink->items()) EXPECT_EQ(i.window, "*");  // no window directory: everyone
  auto logs = link.logs.get();
  // The trailing space and newlines of the error output are gone from the logged line.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[norvane-core] aviso é"), logs.end());
  auto down = link.sink->items().back();
  EXPECT_EQ(down.event, "core://down");
  EXPECT_EQ(nv::json_dump(down.payload), "{\"code\":4,\"signal\":null,\"restarts\":1,\"restarting\":true}");
}

// The fake core ends with code 3 right after its first message, so each start leads to one end
// until the limit stops the chain.
TEST(CoreProcess, RestartsFiveTimesThenStaysDown) {
  EnvVar rec("FAKE_CORE_RECORD", "");
  EnvVar die("FAKE_CORE_EXIT_AFTER_INIT", "3");
  Link link;
  ::setenv("FAKE_CORE_RECORD", link.record.c_str(), 1);
  ASSERT_EQ(sidecar_start(link.state), "");
  ASSERT_TRUE(link.sink->wait_for([](auto& items) {
    int n = 0;
    for (auto& i : items) n += i.event == "core://down";
    // The first start plus five restarts make six ends; only the sixth says that no restart
    // follows.
    return n == 6;
  }));
  std::vector<std::string> downs;
  for (auto& i : link.sink->items())
    if (i.event == "core://down") downs.push_back(nv::json_dump(i.payload));
  std::vector<std::string> want;
  for (int n = 1; n <= 6; ++n)
    want.push_back("{\"code\":3,\"signal\":null,\"restarts\":" + std::to_string(n) +
                   ",\"restarting\":" + (n < 6 ? "true" : "false") + "}");
  EXPECT_EQ(downs, want);
  // The slot was emptied before the sixth end was announced, so this needs no further waiting.
  EXPECT_EQ(core_send_line(*link.state, "{\"type\":\"x\"}"), "sidecar indisponível");
  // One "#env " line is recorded per start, so counting them shows how many cores really ran.
  int starts = 0;
  for (auto& l : link.recorded()) starts += l.rfind("#env ", 0) == 0;
  EXPECT_EQ(starts, 6);
  auto st = core_status(*link.state);
  EXPECT_EQ(nv::json_dump(st), "{\"up\":false,\"restarts\":6,\"harnessRoot\":\"/harness root\",\"dataDir\":\"" +
                                   link.dir.str() + "/data\"}");
}

TEST(CoreProcess, SignalEndReportsNullCode) {
  Link link;
  ASSERT_EQ(sidecar_start(link.state), "");
  // Set directly rather than through core_shutdown_input, which would also close the input and so
  // prevent the request below.
  link.state->shutting_down = true;  // no restart for this one
  ASSERT_EQ(core_send_line(*link.state, R"({"type":"fake.signal","signal":9})"), "");
  ASSERT_TRUE(link.sink->wait_for([](auto& items) { return !items.empty() && items.back().event == "core://down"; }));
  EXPECT_EQ(nv::json_dump(link.sink->items().back().payload),
            "{\"code\":null,\"signal\":9,\"restarts\":1,\"restarting\":false}");
}

TEST(CoreProcess, ExitSendsCancelAllAndClosesInput) {
  EnvVar rec("FAKE_CORE_RECORD", "");
  Link link;
  ::setenv("FAKE_CORE_RECORD", link.record.c_str(), 1);
  ASSERT_EQ(sidecar_start(link.state), "");
  // A real lock with a file on disk, so that its release can be seen as the file disappearing.
  auto lock = run_lock_acquire(link.state->data_dir, "/projeto", "gui", 1);
  ASSERT_TRUE(lock.guard);
  std::string lock_path = lock.guard->lock_path();
  link.state->run_locks.lock()->emplace("/projeto", RunLockEntry{std::move(lock.guard), false, false});
  core_shutdown_input(*link.state);
  // Checked without waiting: the locks are released before core_shutdown_input returns, whether or
  // not the core has ended.
  EXPECT_FALSE(std::filesystem::exists(lock_path));
  EXPECT_TRUE(link.state->run_locks.lock()->empty());
  ASSERT_TRUE(link.sink->wait_for([](auto& items) { return !items.empty() && items.back().event == "core://down"; }));
  EXPECT_EQ(link.sink->items().back().payload["restarting"], false);
  // Code 0 shows that the core finished by itself and was not killed.
  EXPECT_EQ(link.sink->items().back().payload["code"], 0);
  auto lines = link.recorded();
  ASSERT_GE(lines.size(), 3u);
  // Third in the record, after the environment line and the first message.
  EXPECT_EQ(lines[2], "{\"type\":\"core.cancelAll\"}");
}

TEST(CoreProcess, StartFailuresReturnTheirText) {
  Link link;
  // Changing it after construction works because the program path is read at each start.
  link.state->deps.core_program = link.dir.str() + "/no-such-core";
  EXPECT_EQ(sidecar_start(link.state), "No such file or directory");
  // A failed spawn puts nothing in the slot.
  EXPECT_EQ(core_send_line(*link.state, "{}"), "sidecar indisponível");
}

using nv::core_link::testing::ScriptedCore;

// Runs on the scripted spawner: no process exists, writes land in a string, and the test decides
// when the core "ends" and when the pause is over.
TEST(CoreProcess, DeadCoreWriteIsAnErrorNotACrash) {
  auto spawner = std::make_shared<ScriptedCore::Spawner>();
  auto sink = std::make_shared<WaitingSink>();
  LogLines logs;
  std::vector<std::function<void()>> pending;
  LinkDeps deps;
  deps.sink = sink;
  deps.spawner = spawner;
  deps.core_program = "core";
  deps.log = logs.fn();
  // Keeps the restart instead of running it, so the state between the end and the restart can be
  // examined.
  deps.after = [&](std::chrono::milliseconds d, std::function<void()> fn) {
    EXPECT_EQ(d.count(), 500);
    pending.push_back(fn);
  };
  auto state = std::make_shared<SidecarState>("/h", "/d", deps);
  ASSERT_EQ(sidecar_start(state), "");
  EXPECT_EQ(spawner->children[0]->written, core_init_message("/h", "/d"));
  spawner->children[0]->fail = "Broken pipe";
  EXPECT_EQ(core_send_line(*state, "{\"type\":\"x\"}"), "falha ao escrever no sidecar: Broken pipe");
  // A request made through core_request must pass on the same write error.
  EXPECT_EQ(core_request(*state, nv::Json{{"type", "session.send"}}, "main"), "falha ao escrever no sidecar: Broken pipe");

  // The end arrives; the restart waits its pause, then fails to start: logged, no further event.
  spawner->pumps[0].on_exit(1, std::nullopt);
  // Exactly one restart is scheduled; the slot is already empty while it waits.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(core_send_line(*state, "{}"), "sidecar indisponível");
  spawner->fail_spawn = true;
  pending[0]();
  EXPECT_EQ(logs.get().back(), "[norvane-core] falha ao reiniciar: spawn recusado");
  // A restart that fails to start has no exit callback, so no second end is announced.
  EXPECT_EQ(sink->count("core://down"), 1u);
}

// The first write fails after the spawn succeeded, so there is a process to get rid of though the
// start reports an error. No sink is given, which the link accepts.
TEST(CoreProcess, FirstWriteFailureAbandonsTheNewProcess) {
  auto spawner = std::make_shared<ScriptedCore::Spawner>();
  LinkDeps deps;
  deps.spawner = spawner;
  deps.core_program = "core";
  deps.log = [](const std::string&) {};
  auto state = std::make_shared<SidecarState>("/h", "/d", deps);
  spawner->fail_write = "Bad file descriptor";
  EXPECT_EQ(sidecar_start(state), "Bad file descriptor");
  EXPECT_FALSE(core_status(*state)["up"].get<bool>());
  ASSERT_EQ(spawner->pumps.size(), 1u);  // still read and reaped
  // The pump was given empty callbacks: output of the abandoned process is not routed.
  EXPECT_FALSE(spawner->pumps[0].on_stdout);
}

// Puts one item in every place the end handler clears: a run lock, a run, a session, a worktree
// and a cancelled worktree.
TEST(CoreProcess, EndClearsWhatTheApplicationBelievedRunning) {
  auto spawner = std::make_shared<ScriptedCore::Spawner>();
  auto sink = std::make_shared<WaitingSink>();
  auto states = std::make_shared<nv::app::StateRegistry>();
  auto work = std::make_shared<ActiveWork>();
  auto worktrees = std::make_shared<nv::git::WorktreeRegistry>();
  states->manage(work);
  states->manage(worktrees);
  TempDir dir;
  LinkDeps deps;
  deps.sink = sink;
  deps.states = states;
  deps.spawner = spawner;
  deps.core_program = "core";
  deps.log = [](const std::string&) {};
  // Drops the restart, yet the report still says "restarting": it tells what was scheduled, not
  // what happened.
  deps.after = [](auto, auto) {};
  auto state = std::make_shared<SidecarState>("/h", dir.str(), deps);
  ASSERT_EQ(sidecar_start(state), "");
  auto lock = run_lock_acquire(dir.str(), "/p", "gui", 1);
  std::string lock_path = lock.guard->lock_path();
  state->run_locks.lock()->emplace("/p", RunLockEntry{std::move(lock.guard), true, false});
  work->runs.lock()->emplace("/p", ActiveWorkEntry{"l", "/p", std::nullopt, "run"});
  work->sessions.lock()->emplace("s", ActiveWorkEntry{"l", "/p", "s", "sessão"});
  worktrees->insert("/w");
  worktrees->mark_cancelled("/w2");
  // No newline, so it stays in the buffer until the exit callback takes it as the rest.
  spawner->pumps[0].on_stdout("{\"type\":\"partial\"");
  spawner->pumps[0].on_exit(std::nullopt, 15);
  EXPECT_FALSE(std::filesystem::exists(lock_path));
  EXPECT_TRUE(state->run_locks.lock()->empty());
  EXPECT_TRUE(work->runs.lock()->empty());
  EXPECT_TRUE(work->sessions.lock()->empty());
  EXPECT_TRUE(worktrees->snapshot().empty());
  EXPECT_FALSE(worktrees->contains("/w2"));
  auto items = sink->items();
  // First the error for the broken rest, then the end.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].payload["context"], "transport");  // the unfinished rest still went through the router
  EXPECT_EQ(nv::json_dump(items[1].payload), "{\"code\":null,\"signal\":15,\"restarts\":1,\"restarting\":true}");
}

// The core runs a shell that ignores the polite signals and starts a sleep. After the stop, both
// processes, the shell's folder and the lock file must be gone.
TEST(CoreProcess, ExitStopKillsTheCoreAndWhatItStartedBeforeReleasingTheLocks) {
  Link link;
  ASSERT_EQ(sidecar_start(link.state), "");
  auto lock = run_lock_acquire(link.state->data_dir, "/projeto", "gui", 1);
  ASSERT_TRUE(lock.guard);
  std::string lock_path = lock.guard->lock_path();
  link.state->run_locks.lock()->emplace("/projeto", RunLockEntry{std::move(lock.guard), false, false});
  // A developer script that ignores the polite signals, with a test process of its own
  // and its temporary folder, which it never gets to remove.
  std::string pid_file = link.dir.str() + "/script.pid";
  std::string temp_root = link.dir.str() + "/tmp";
  std::filesystem::create_directories(temp_root);
  const char* tmpdir_before = std::getenv("TMPDIR");
  // Copied, since the setenv below may invalidate the pointer from getenv. core_stop reads TMPDIR
  // from this process, so the old value returns only after it.
  std::string tmpdir_kept = tmpdir_before ? tmpdir_before : "";
  ::setenv("TMPDIR", temp_root.c_str(), 1);
  nv::Json spawn = {{"type", "fake.spawn"},
                {"argv", {"sh", "-c", "mkdir " + temp_root + "/norvane-developer-$$-aBc123 && trap '' TERM INT HUP; sleep 300 & wait"}},
                {"pidFile", pid_file}};
  ASSERT_EQ(core_send_line(*link.state, nv::json_dump(spawn)), "");
  std::optional<std::string> text;
  for (int i = 0; i < 1000 && !(text = nv::read_file(pid_file)); ++i) ::usleep(10000);
  ASSERT_TRUE(text);
  // This number serves as process id, as group id and, through "$$", as part of the folder's name.
  pid_t script = static_cast<pid_t>(std::stol(*text));
  std::vector<nv::ProcInfo> group;
  // The sleep may start later than the pid file appears, so the search repeats until both members
  // of the group are seen.
  for (int i = 0; i < 1000 && group.size() < 2; ++i) {
    group.clear();
    for (const auto& p : nv::proc_descendants(::getpid()))
      if (p.pgrp == script) group.push_back(p);
    if (group.size() < 2) ::usleep(10000);
  }
  ASSERT_EQ(group.size(), 2u) << "the script and its sleep";

  std::string folder = temp_root + "/norvane-developer-" + std::to_string(script) + "-aBc123";
  // The folder must exist before the stop, or its absence afterwards would prove nothing.
  for (int i = 0; i < 1000 && !std::filesystem::exists(folder); ++i) ::usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(folder));

  core_stop(*link.state);
  if (tmpdir_before) ::setenv("TMPDIR", tmpdir_kept.c_str(), 1);
  else ::unsetenv("TMPDIR");
  for (const auto& p : group) EXPECT_FALSE(nv::process_alive(p.pid)) << p.pid;
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the killed script's temporary folder";
  EXPECT_FALSE(std::filesystem::exists(lock_path));
  EXPECT_TRUE(link.state->run_locks.lock()->empty());
  // Although core_stop took the handle away, the pump still reports the end, without a restart.
  ASSERT_TRUE(link.sink->wait_for([](auto& items) { return !items.empty() && items.back().event == "core://down"; }));
  EXPECT_EQ(link.sink->items().back().payload["restarting"], false);
}
