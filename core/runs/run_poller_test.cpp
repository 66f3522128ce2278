/*
 * Drives StatePoller with a fake clock and watcher over real files in a temporary folder. Writing
 * a file notifies nobody: a test either advances the clock to the next timer or calls notify_all()
 * itself. Each on_state call is recorded in `states`, so its size tells reported states from
 * silent reads.
 */
#include "core/runs/run_poller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "tests/core/support/fakekit.h"
#include "tests/support/temp_dir.h"

namespace nv::core {
namespace {

struct PollerFixture : ::testing::Test {
  nv::testing::TempDir folder{"nv-poll"};
  const std::filesystem::path& dir = folder.path;
  FakeClock clock;
  FakeWatcher watcher;
  std::vector<std::pair<std::string, std::string>> states;  // run text, ts
  std::unique_ptr<StatePoller> poller;

  // The poller holds raw pointers to the clock and the watcher, so it goes before them.
  void TearDown() override { poller.reset(); }
  void make(std::optional<pid_t> pid) {
    StatePollerSettings s;
    s.project = dir.string();
    s.child_pid = pid;
    s.clock = &clock;
    s.watcher = &watcher;
    s.on_state = [this](const StateSnapshot& snap, const std::string& ts) {
      states.emplace_back(*snap.run_text, ts);
    };
    poller = std::make_unique<StatePoller>(s);
  }
  void write(const std::string& name, const std::string& text) {
    make_dirs(dir / ".phases/state");
    write_file_atomic(dir / ".phases/state" / name, text);
  }
  // Milliseconds until the nearest timer; with no timer left it gives -1 minus the current time.
  std::int64_t next_due() { return clock.next_due().value_or(-1) - clock.now_ms(); }
};

TEST_F(PollerFixture, BootstrapsFastThenSlowsDownOnceWatched) {
  make(777);
  poller->start();
  EXPECT_EQ(next_due(), 50);  // nothing yet: fast polls, no folder to watch
  clock.advance(50);
  EXPECT_EQ(next_due(), 50);
  EXPECT_EQ(watcher.live_all(), 0u);
  write("run.tsv", "META\tpid\t777\nMETA\trun\tr1\nMETA\tphase_cur\t2\n");
  clock.advance(50);
  ASSERT_EQ(states.size(), 1u);
  // The state was written after the poll at 50 ms and found by the one at 100 ms.
  EXPECT_EQ(states[0].second, "2026-01-01T00:00:00.100Z");
  EXPECT_EQ(watcher.live_all(), 1u);
  EXPECT_EQ(next_due(), 500);
  EXPECT_EQ(poller->run_id(), "r1");
  EXPECT_EQ(poller->current_phase(), 2);
  // Idle: reads go on but nothing is reported.
  clock.advance(5000);
  // Ten slow polls fit in these 5000 ms, all reading the same text.
  EXPECT_EQ(states.size(), 1u);
}

TEST_F(PollerFixture, StateOfAnotherProcessIsIgnoredUntilRewritten) {
  write("run.tsv", "META\tpid\t111\nMETA\trun\told\n");
  make(777);
  poller->start();
  // Each read is dropped for its pid, so there is no last state and the poller stays at its 50 ms
  // pace.
  clock.advance(1000);
  EXPECT_TRUE(states.empty());
  EXPECT_FALSE(poller->last());
  EXPECT_EQ(poller->run_id(), "");
  write("run.tsv", "META\tpid\t777\nMETA\trun\tnew\n");
  clock.advance(50);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(poller->run_id(), "new");
}

TEST_F(PollerFixture, IdenticalRewritesAreNotReported) {
  make(std::nullopt);
  write("run.tsv", "META\trun\tr\n");
  write("live.tsv", "PHASE\t1\n");
  poller->start();
  ASSERT_EQ(states.size(), 1u);
  write("run.tsv", "META\trun\tr\n");
  write("live.tsv", "PHASE\t1\n");
  watcher.notify_all();
  // Long enough for both the debounced read at 10 ms and the tick at 500 ms to see the rewritten
  // files.
  clock.advance(600);
  EXPECT_EQ(states.size(), 1u);
  write("live.tsv", "PHASE\t2\n");  // only live changed: still a new state
  watcher.notify_all();
  // The next tick is due at 1000 ms, so only the debounced read at 610 ms can find this change.
  clock.advance(10);
  EXPECT_EQ(states.size(), 2u);
}

TEST_F(PollerFixture, NotificationsAreDebounced) {
  make(std::nullopt);
  write("run.tsv", "META\trun\tr\n");
  poller->start();
  ASSERT_EQ(states.size(), 1u);
  write("run.tsv", "META\trun\tr\nMETA\tphase_cur\t1\n");
  watcher.notify_all();
  clock.advance(3);
  watcher.notify_all();
  watcher.notify_all();
  clock.advance(6);
  EXPECT_EQ(states.size(), 1u);  // 9 ms: the debounce has not fired
  // Written at 9 ms, before the read at 10 ms, so the text with phase_cur 1 is never reported.
  write("run.tsv", "META\trun\tr\nMETA\tphase_cur\t2\n");
  clock.advance(1);
  ASSERT_EQ(states.size(), 2u);  // one read 10 ms after the first notification
  EXPECT_EQ(states[1].second, "2026-01-01T00:00:00.010Z");
  EXPECT_NE(states[1].first.find("phase_cur\t2"), std::string::npos);
}

TEST_F(PollerFixture, WatcherErrorDetachesAndATickReattaches) {
  make(std::nullopt);
  write("run.tsv", "META\trun\tr\n");
  poller->start();
  EXPECT_EQ(watcher.live_all(), 1u);
  // The failure only sets a flag; the tick at 500 ms drops the old watch and attaches a new one.
  watcher.fail_all();
  clock.advance(500);
  EXPECT_EQ(watcher.live_all(), 1u);  // re-attached on the tick
  EXPECT_TRUE(poller->watching());
}

TEST_F(PollerFixture, StopEndsTimersButPollStillReads) {
  make(std::nullopt);
  write("run.tsv", "META\trun\tr\n");
  poller->start();
  poller->stop();
  EXPECT_EQ(watcher.live_all(), 0u);
  // No timer is left, neither the tick nor a debounce.
  EXPECT_EQ(next_due(), -1 - clock.now_ms());
  write("run.tsv", "META\trun\tr\nMETA\tstatus\tfinished\n");
  watcher.notify_all();
  clock.advance(1000);
  EXPECT_EQ(states.size(), 1u);
  // A direct poll() still reports through on_state, since stop() leaves the signature and the
  // callback in place.
  auto last = poller->poll();
  ASSERT_TRUE(last);
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(last->run.meta_or_empty("status"), "finished");
}

TEST_F(PollerFixture, MissingRunFileKeepsTheLastSnapshot) {
  make(std::nullopt);
  write("run.tsv", "META\trun\tr\n");
  poller->start();
  std::filesystem::remove(dir / ".phases/state/run.tsv");
  // The failed read returns before last_ is touched, so the run's id stays available.
  EXPECT_FALSE(poller->poll());
  ASSERT_TRUE(poller->last());
  EXPECT_EQ(poller->run_id(), "r");
}

}  // namespace
}  // namespace nv::core
