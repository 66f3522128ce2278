// The real toolkit on a real loop, with short-lived shell children.
#include "core/platform/uvkit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/liveness.h"
#include "base/process.h"
#include "core/platform/lineage.h"
#include "tests/core/support/fakekit.h"
#include "tests/support/temp_dir.h"

using namespace nv::core;

namespace {

struct Loop {
  uv_loop_t loop;
  UvClock clock{&loop};
  UvSpawner spawner{&loop};
  Loop() { uv_loop_init(&loop); }
  ~Loop() {
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
  }
  void run() { uv_run(&loop, UV_RUN_DEFAULT); }
};

ChildSpec sh(const std::string& script) {
  ChildSpec s;
  s.file = "/bin/sh";
  s.args = {"-c", script};
  s.env = nv::current_environment();
  return s;
}

}  // namespace

TEST(UvSpawner, ExitComesBeforeCloseAndStreamsAreSeparate) {
  Loop l;
  std::vector<std::string> order;
  std::string out, err;
  ChildEvents ev;
  ev.on_stdout = [&](std::string_view b) { out.append(b); };
  ev.on_stderr = [&](std::string_view b) { err.append(b); };
  ev.on_exit = [&](const ExitInfo& i) { order.push_back("exit " + std::to_string(i.code.value_or(-1))); };
  ev.on_close = [&](const ExitInfo& i) { order.push_back("close " + std::to_string(i.code.value_or(-1))); };
  std::string error;
  // The background writer keeps stdout open after the shell itself has exited.
  auto c = l.spawner.spawn(sh("(sleep 0.2; echo late) & echo out; echo err >&2; exit 3"), ev, &error);
  ASSERT_TRUE(c) << error;
  l.run();
  EXPECT_EQ(order, (std::vector<std::string>{"exit 3", "close 3"}));
  EXPECT_EQ(out, "out\nlate\n");
  EXPECT_EQ(err, "err\n");
}

// An engine writes a line at a time: its output reaches us through a pipe, which gathers
// the writes, not through a socket, which keeps each apart for the reader to walk.
TEST(UvSpawner, ChildOutputIsAPipe) {
  Loop l;
  std::string out;
  ChildEvents ev;
  ev.on_stdout = [&](std::string_view b) { out.append(b); };
  std::string error;
  auto c = l.spawner.spawn(sh("if [ -p /dev/stdout ]; then echo pipe; else echo other; fi"), ev, &error);
  ASSERT_TRUE(c) << error;
  l.run();
  EXPECT_EQ(out, "pipe\n");
}

TEST(UvSpawner, OwnProcessGroupAndStdin) {
  Loop l;
  std::string out;
  ChildEvents ev;
  ev.on_stdout = [&](std::string_view b) { out.append(b); };
  std::string error;
  auto c = l.spawner.spawn(sh("ps -o pgid= -p $$ | tr -d ' '; cat"), ev, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_TRUE(c->stdin_open());
  EXPECT_TRUE(c->write("entrada\n"));
  c->close_stdin();
  EXPECT_FALSE(c->stdin_open());
  EXPECT_FALSE(c->write("tarde\n"));
  l.run();
  EXPECT_EQ(out, std::to_string(c->pid()) + "\nentrada\n");
  EXPECT_FALSE(c->running());
}

// A child that does not lead a group of its own shares ours: a signal to its "tree"
// reaches it alone, and nothing at all once it has ended (its pid may be reused).
TEST(UvSpawner, SignalTreeWithoutOwnGroupReachesTheChildAlone) {
  Loop l;
  std::optional<ExitInfo> closed;
  ChildEvents ev;
  ev.on_close = [&](const ExitInfo& i) { closed = i; };
  auto spec = sh("exec sleep 300");
  spec.own_group = false;
  std::string error;
  auto c = l.spawner.spawn(spec, ev, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(::getpgid(c->pid()), ::getpgrp());
  EXPECT_TRUE(c->signal_tree(SIGTERM));
  l.run();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->signal.value_or(""), "SIGTERM");
  EXPECT_FALSE(c->signal_tree(SIGTERM));
  EXPECT_FALSE(c->signal(SIGTERM));
}

TEST(UvSpawner, KillTreeReachesGrandchildren) {
  Loop l;
  std::optional<ExitInfo> closed;
  ChildEvents ev;
  ev.on_close = [&](const ExitInfo& i) { closed = i; };
  std::string error;
  // The grandchild holds stdout open; only a group kill lets "close" arrive.
  auto c = l.spawner.spawn(sh("sleep 300 & wait"), ev, &error);
  ASSERT_TRUE(c) << error;
  auto t = l.clock.timer();
  t->start(100, 0, [&] { EXPECT_TRUE(c->signal_tree(SIGTERM)); });
  l.run();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->signal.value_or(""), "SIGTERM");
  EXPECT_FALSE(closed->code);
}

// Nothing a finished child started outlives it: what it left running in its group is
// ended when its output closes, and a job that holds the output open is ended after a
// grace, which lets "close" come at all. What left the group (a setsid, a daemon's double
// fork) is found by the mark it inherited; and once the child itself has ended, its
// output is not waited for past a short grace, whoever holds it. A process without a
// mark is never taken for the finished child's while another child lives: it may be that
// one's.
TEST(UvSpawner, WhatAChildLeftEndsWithIt) {
  struct Case {
    const char* name;
    const char* script;
    bool unknown;  // without a mark: it outlives the child while another one lives
  } cases[] = {
      {"output let go", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!", false},
      {"output held", "sleep 300 & echo $!", false},
      {"setsid", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!", false},
      {"setsid com a saída", "setsid sleep 300 2>/dev/null & echo $!", false},
      {"fork duplo", "sh -c 'setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!'", false},
      {"fork duplo com a saída", "sh -c 'setsid sleep 300 2>/dev/null & echo $!'", false},
      {"sem a marca, com a saída", "sh -c 'env -i setsid sleep 300 2>/dev/null & echo $!'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop l;
    auto reaper = adopt_orphans(&l.loop);
    ASSERT_TRUE(reaper);
    std::string out;
    bool closed = false;
    std::optional<bool> alive_at_close;
    ChildEvents ev;
    ev.on_stdout = [&](std::string_view b) { out.append(b); };
    ev.on_close = [&](const ExitInfo&) { closed = true; };
    std::string error;
    // Another child that lives on meanwhile, and ends once the first has closed.
    auto other = l.spawner.spawn(sh("exec sleep 300"), {}, &error);
    ASSERT_TRUE(other) << error;
    auto child = l.spawner.spawn(sh(c.script), ev, &error);
    ASSERT_TRUE(child) << error;
    auto until_closed = l.clock.timer();
    until_closed->start(20, 20, [&] {
      if (!closed) return;
      until_closed->stop();
      alive_at_close = nv::process_alive(static_cast<pid_t>(std::atol(out.c_str())));
      other->signal(SIGKILL);
    });
    l.run();
    EXPECT_TRUE(closed);
    pid_t left = static_cast<pid_t>(std::atol(out.c_str()));
    ASSERT_GT(left, 0) << out;
    if (c.unknown) EXPECT_EQ(alive_at_close, std::optional<bool>(true));
    // Once no child lives, what has no mark is ended too.
    for (int i = 0; i < 500 && nv::process_alive(left); ++i) ::usleep(10000);
    EXPECT_FALSE(nv::process_alive(left));
    if (nv::process_alive(left)) ::kill(left, SIGKILL);
    reaper.reset();
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// A child leads its own group but stays in its starter's session, and is signalled
// when the starter dies, even by SIGKILL, which runs no clean-up of its own.
TEST(UvSpawner, ChildrenEndWithAKilledStarter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t starter = ::fork();
  if (starter == 0) {
    ::close(fds[0]);
    ::setsid();
    uv_loop_t loop;
    uv_loop_init(&loop);
    UvSpawner spawner(&loop);
    std::string error;
    auto child = spawner.spawn(sh("exec sleep 300"), {}, &error);
    pid_t ids[3] = {child ? child->pid() : 0, 0, 0};
    if (child) {
      ids[1] = ::getpgid(ids[0]);
      ids[2] = ::getsid(ids[0]);
    }
    ssize_t w = ::write(fds[1], ids, sizeof ids);
    (void)w;
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t ids[3] = {0, 0, 0};
  ASSERT_EQ(::read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
  ::close(fds[0]);
  ASSERT_GT(ids[0], 0);
  EXPECT_EQ(ids[1], ids[0]);   // its own group
  EXPECT_EQ(ids[2], starter);  // in the starter's session
  EXPECT_TRUE(nv::process_alive(ids[0]));
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  for (int i = 0; i < 3000 && nv::process_alive(ids[0]); ++i) ::usleep(10000);
  EXPECT_FALSE(nv::process_alive(ids[0]));
  if (nv::process_alive(ids[0])) ::kill(ids[0], SIGKILL);
}

TEST(UvSpawner, MissingProgramIsAnError) {
  Loop l;
  std::string error;
  ChildSpec s;
  s.file = "/nao/existe/programa";
  auto c = l.spawner.spawn(s, {}, &error);
  EXPECT_FALSE(c);
  EXPECT_NE(error.find("/nao/existe/programa"), std::string::npos);
  // Callers that word their own message get the system's reason alone.
  EXPECT_EQ(spawn_failure_reason(s.file, error), "no such file or directory");
  EXPECT_EQ(spawn_failure_reason("/outro", error), error);
}

TEST(RunCommand, OutcomesTable) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> args;
    std::uint64_t timeout_ms;
    std::size_t cap;
    std::optional<int> code;
    bool timed_out;
    bool error;
    std::string out;
  };
  std::vector<Case> cases = {
      {"success", "/bin/sh", {"-c", "printf ok"}, 10000, 1048576, 0, false, false, "ok"},
      {"failure code", "/bin/sh", {"-c", "printf x; exit 7"}, 10000, 1048576, 7, false, false, "x"},
      {"killed at the limit", "/bin/sh", {"-c", "sleep 300"}, 150, 1048576, std::nullopt, true, false, ""},
      {"output past cap", "/bin/sh", {"-c", "head -c 5000 /dev/zero | tr '\\0' y; sleep 300"}, 20000,
       1000, std::nullopt, false, true, std::string(1000, 'y')},
      {"cannot start", "/nao/existe", {}, 10000, 1048576, std::nullopt, false, true, ""},
      {"stdin is closed", "/bin/sh", {"-c", "cat; printf fim"}, 10000, 1048576, 0, false, false, "fim"},
      {"invalid utf-8 replaced", "/bin/sh", {"-c", "printf 'a\\377b'"}, 10000, 1048576, 0, false, false,
       "a\xEF\xBF\xBD" "b"},
  };
  for (auto& c : cases) {
    Loop l;
    std::optional<ExecResult> got;
    ExecOptions o;
    o.env = nv::current_environment();
    o.timeout_ms = c.timeout_ms;
    o.max_output = c.cap;
    run_command(l.spawner, l.clock, c.file, c.args, o, [&](ExecResult r) { got = std::move(r); });
    l.run();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->code, c.code) << c.name;
    EXPECT_EQ(got->timed_out, c.timed_out) << c.name;
    EXPECT_EQ(got->error.has_value(), c.error) << c.name;
    EXPECT_EQ(got->out, c.out) << c.name;
  }
}

// Past the cap a command may also run on to its end with the first bytes kept.
TEST(RunCommand, OutputPastCapKeptWhenAskedTo) {
  Loop l;
  std::optional<ExecResult> got;
  ExecOptions o;
  o.env = nv::current_environment();
  o.max_output = 1000;
  o.stop_at_cap = false;
  run_command(l.spawner, l.clock, "/bin/sh", {"-c", "head -c 5000 /dev/zero | tr '\\0' y; exit 4"}, o,
              [&](ExecResult r) { got = std::move(r); });
  l.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->out, std::string(1000, 'y'));
  EXPECT_FALSE(got->error);
  EXPECT_EQ(got->code, 4);
}

// One-shot timers: each fires once, a destroyed one never, and none keeps the loop
// running on its own.
TEST(UvClock, AfterFiresOnceAndNeverKeepsTheLoopAlive) {
  Loop l;
  std::vector<std::string> fired;
  std::unique_ptr<Timer> self_reset;
  auto a = l.clock.after(20, [&] { fired.push_back("a"); });
  auto dropped = l.clock.after(10, [&] { fired.push_back("dropped"); });
  dropped.reset();
  self_reset = l.clock.after(5, [&] {
    fired.push_back("self");
    self_reset.reset();  // destroying a timer inside its own callback is allowed
  });
  auto keep = l.clock.timer(true);
  keep->start(40, 0, [] {});
  l.run();
  EXPECT_EQ(fired, (std::vector<std::string>{"self", "a"}));
  EXPECT_FALSE(a->active());
  // Alone on the loop, a pending one-shot lets the loop end without firing.
  auto idle = l.clock.after(60000, [&] { fired.push_back("idle"); });
  EXPECT_EQ(uv_run(&l.loop, UV_RUN_DEFAULT), 0);
  EXPECT_EQ(fired.size(), 2u);
}

TEST(UvWatcher, NotifiesChangesAndRefusesMissingFolder) {
  Loop l;
  UvWatcher w(&l.loop);
  nv::testing::TempDir folder{"nvwatch"};
  const std::string dir = folder.str();
  EXPECT_FALSE(w.watch(dir + "/nada", [] {}, [] {}));
  int changes = 0;
  std::unique_ptr<DirWatch> watch;
  watch = w.watch(dir, [&] {
    if (++changes == 1) watch.reset();  // stopping inside the notification is allowed
  }, [] {});
  ASSERT_TRUE(watch);
  auto t = l.clock.timer();
  t->start(20, 0, [&] { nv::write_file_atomic(dir + "/f", "x"); });
  // Safety net only: the watch is unreferenced, so the loop ends once the timers do.
  auto guard = l.clock.timer();
  guard->start(2000, 0, [] {});
  while (changes == 0 && uv_run(&l.loop, UV_RUN_ONCE)) {
  }
  EXPECT_GE(changes, 1);
  guard->stop();
}

TEST(FakeClock, FiresTimersInTimeOrder) {
  FakeClock c;
  std::vector<std::string> fired;
  auto a = c.timer(), b = c.timer(), r = c.timer();
  a->start(30, 0, [&] { fired.push_back("a"); });
  b->start(10, 0, [&] { fired.push_back("b"); });
  r->start(20, 20, [&] { fired.push_back("r"); });
  c.advance(60);
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "r", "a", "r", "r"}));
  b.reset();
  r->stop();
  c.advance(100);
  EXPECT_EQ(fired.size(), 5u);
  EXPECT_FALSE(c.next_due());
  auto once = c.after(30, [&] { fired.push_back("once"); });
  auto gone = c.after(10, [&] { fired.push_back("gone"); });
  EXPECT_EQ(c.next_due(), c.now_ms() + 10);
  gone.reset();
  EXPECT_EQ(c.next_due(), c.now_ms() + 30);
  c.advance(100);
  EXPECT_EQ(fired.back(), "once");
  EXPECT_EQ(fired.size(), 6u);
  EXPECT_EQ(c.active_timers(), 0u);
}

// What is gathered in one turn of the loop is worked out as one batch on a pool thread and
// comes back on the loop's thread; the next turn's jobs make the next batch. A batch still
// out when its owner is gone is worked out and dropped without calling back.
TEST(PoolBatches, OneBatchPerTurnWorkedOffTheLoop) {
  struct Batch {
    std::vector<int> jobs;
    std::thread::id ran_on;
  };
  Loop l;
  const auto loop_thread = std::this_thread::get_id();
  std::mutex m;
  std::condition_variable cv;
  bool owner_gone = false;
  std::vector<std::vector<int>> done;
  {
    PoolBatches<Batch> batches(
        &l.loop,
        [&](Batch& b) {
          b.ran_on = std::this_thread::get_id();
          if (b.jobs == std::vector<int>{4}) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return owner_gone; });
          }
        },
        [&](Batch& b) {
          EXPECT_NE(b.ran_on, loop_thread);
          EXPECT_EQ(std::this_thread::get_id(), loop_thread);
          done.push_back(b.jobs);
        });
    batches.current().jobs.push_back(1);
    batches.current().jobs.push_back(2);
    uv_run(&l.loop, UV_RUN_NOWAIT);
    batches.current().jobs.push_back(3);
    l.run();
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::vector<int>>{{1, 2}, {3}}));
    batches.current().jobs.push_back(4);
    uv_run(&l.loop, UV_RUN_NOWAIT);
  }
  {
    std::lock_guard<std::mutex> lock(m);
    owner_gone = true;
  }
  cv.notify_all();
  l.run();
  EXPECT_EQ(done.size(), 2u);
}
