/*
 * Checks the run lock against real files, flocks and forked processes. The first tests pin the
 * text form of the record; later ones take a lock in a fresh TempDir and look at it from outside,
 * through the file on disk, a second acquire or an inspection. Two facts decide those outcomes:
 * whether someone holds the flock, and whether the record is readable and names a live process.
 * Forked children leave through _exit or a signal, so the test runner's exit handlers and the
 * guards' destructors do not run in them.
 */
#include "src/core_link/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "src/core_link/test_support.h"
#include "src/git/project_key.h"

using namespace nv::core_link;
using nv::core_link::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Passed as the Sleeper where a stale holder is expected, so the retries run without real pauses.
void no_sleep(std::chrono::milliseconds) {}


// A pid that is certainly not alive: a child that has been reaped.
pid_t dead_pid() {
  pid_t p = ::fork();
  // _exit rather than exit: the child shares copies of the runner's buffered output and must not
  // flush them a second time.
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

// Waits for a child's exit but leaves it unreaped: while it is a zombie its pid goes to no
// other process, so a busy machine cannot hand it to a new group leader mid-test.
void wait_unreaped(pid_t p) {
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT);
}

}  // namespace

TEST(LockInfo, WrittenInFixedOrderWithNulls) {
  // Positional initialisation follows the field order of LockInfo, so a field inserted in the
  // middle of the struct shifts the values here and in the other tests that build a record this
  // way.
  LockInfo i{4242, std::nullopt, "", "gui", "/srv/projeto", 1760000000, false, std::nullopt};
  EXPECT_EQ(lock_info_serialize(i),
            R"({"pid":4242,"pgid":null,"runId":"","origin":"gui","workdir":"/srv/projeto","startedAt":1760000000,)"
            R"("cancelRequested":false,"cancelAckAt":null})");
}

TEST(LockInfo, ReadingIsStrict) {
  // The first accepted text shows what strictness does not cover: surrounding spaces, any key
  // order and an unknown key are fine. In the int64 case, 9223372036854775808 is exactly one above
  // the largest signed 64-bit value.
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {R"( {"workdir":"/p","origin":"cli","startedAt":5,"pid":7,"extra":[1]} )", true},
      {R"({"pid":7,"origin":"gui","workdir":"/p","startedAt":5,"pgid":9,"runId":"r","cancelRequested":true,"cancelAckAt":6})",
       true},
      {R"({"pid":7,"origin":"gui","workdir":"/p"})", false},                              // no startedAt
      {R"({"pid":7,"pid":8,"origin":"gui","workdir":"/p","startedAt":5})", false},        // repeated key
      {R"({"pid":7.5,"origin":"gui","workdir":"/p","startedAt":5})", false},              // not an integer
      {R"({"pid":9223372036854775808,"origin":"gui","workdir":"/p","startedAt":5})", false},  // beyond int64
      {R"({"pid":7,"origin":"gui","workdir":"/p","startedAt":5,"runId":null})", false},   // null only for two
      {R"({"pid":7,"origin":1,"workdir":"/p","startedAt":5})", false},
      {R"({"pid":7,"origin":"gui","workdir":"/p","startedAt":5,"cancelRequested":"yes"})", false},
      {R"([{"pid":7}])", false},
      {"garbage", false},
      {R"({"pid":7,"origin":"gui","workdir":"/p","startedAt":5} x)", false},
  };
  for (auto& c : cases) EXPECT_EQ(lock_info_parse(c.text).has_value(), c.readable) << c.text;
  // Only the four required keys are given, so pgid, runId, cancelRequested and cancelAckAt must
  // come out as the defaults of LockInfo.
  auto defaults = lock_info_parse(R"({"pid":7,"origin":"cli","workdir":"/p","startedAt":5})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (LockInfo{7, std::nullopt, "", "cli", "/p", 5, false, std::nullopt}));
}

TEST(RunLock, AcquireWritesRecordAndReleaseRemovesBoth) {
  TempDir t;
  std::string project = t.sub("proj");
  // The trailing slash is deliberate: the path below is computed from the project without it and
  // must still match, and the stored workdir must have lost it. The data folder does not exist
  // yet, so acquiring has to create it.
  auto r = run_lock_acquire(t.str() + "/data", project + "/", "gui", 4242);
  ASSERT_TRUE(r.guard) << r.error;
  std::string lock = run_lock_path(t.str() + "/data", project);
  EXPECT_EQ(lock, t.str() + "/data/runs-active/" + nv::git::project_key(project) + ".lock");
  EXPECT_EQ(r.guard->lock_path(), lock);
  auto info = lock_info_read(lock);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, 4242);
  EXPECT_EQ(info->workdir, project);
  EXPECT_EQ(info->origin, "gui");
  EXPECT_TRUE(fs::exists(flock_path_for(lock)));
  EXPECT_EQ(fs::status(flock_path_for(lock)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The flock descriptor is not inherited by children.
  int flags = -1;
  // The guard does not expose its descriptor, so it is found by looking for the entry of this
  // process that links to the flock file. An entry that cannot be read gives an empty path and
  // simply does not match.
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == fs::path(flock_path_for(lock)))
      flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
  }
  ASSERT_NE(flags, -1);
  // A flock belongs to the open file, not to the process. A program started with a copy of the
  // descriptor would keep the lock held after the owner had closed it or died.
  EXPECT_TRUE(flags & FD_CLOEXEC);
  r.guard->release();
  r.guard->release();  // idempotent
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(flock_path_for(lock)));
}

TEST(RunLock, InvalidOriginTouchesNothing) {
  TempDir t;
  // A wrong case, a mere prefix and an empty string: only the exact words are accepted.
  for (std::string origin : {"GUI", "cl", ""}) {
    auto r = run_lock_acquire(t.str() + "/data", "/p", origin, 1);
    EXPECT_EQ(r.error, "origem de trava inválida: `" + origin + "`");
  }
  // Not even the data folder appears, so the origin has to be checked before any directory is
  // created.
  EXPECT_FALSE(fs::exists(t.str() + "/data"));
}

TEST(RunLock, FolderThatCannotBeCreated) {
  TempDir t;
  // A regular file stands where the data folder should be, so no directory can be made beneath it.
  std::ofstream(t.path / "file") << "x";
  auto r = run_lock_acquire(t.str() + "/file", "/p", "cli", 1);
  // rfind with position 0 is a prefix test; the system's own error text follows the prefix and is
  // left open.
  EXPECT_EQ(r.error.rfind("não foi possível criar " + t.str() + "/file/runs-active: ", 0), 0u) << r.error;
}

TEST(RunLock, SecondHolderInSameProcessIsBusyWithTheWinnersRecord) {
  TempDir t;
  auto first = run_lock_acquire(t.str(), "/p", "gui", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(first.guard);
  ASSERT_EQ(run_lock_record_started(*first.guard, "r-1", 77), "");
  // Even inside one process the second attempt conflicts with the first. It gets the record as
  // last rewritten on disk, with the run id and group added after the acquire.
  auto second = run_lock_acquire(t.str(), "/p", "cli", 1);
  ASSERT_TRUE(second.busy);
  EXPECT_EQ(second.busy->run_id, "r-1");
  EXPECT_EQ(second.busy->pgid, 77);
  auto seen = run_lock_inspect(t.str(), "/p");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->origin, "gui");
}

// Several processes race for one project: exactly one wins, every other one sees
// the winner as busy.
TEST(RunLock, ProcessesRacingForOneProject) {
  TempDir t;
  const int n = 6;
  // go starts the children together, results carries one verdict letter from each, and hold keeps
  // them alive until all verdicts are in.
  int go[2], results[2], hold[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(hold), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t p = ::fork();
    // Each child must drop its copies of the write ends. With its own copy of hold[1] open, its
    // read on hold would never see end of file and the parent would wait for it forever.
    if (p == 0) {
      ::close(go[1]);
      ::close(hold[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      auto r = run_lock_acquire(t.str(), "/projeto", "cli", static_cast<std::uint32_t>(::getpid()));
      // W is won, B is busy, E is an error. The guard in r stays alive while the child waits on
      // hold; if the winner let go earlier, a slower child could win as well.
      char verdict = r.guard ? 'W' : r.busy ? 'B' : 'E';
      if (::write(results[1], &verdict, 1) != 1) ::_exit(4);
      // Hold until the parent closes the hold pipe (EOF after the race).
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    kids.push_back(p);
  }
  ::close(results[1]);
  // One byte per child, written only after all six forks, so no child starts before the others
  // exist.
  std::string start(n, 'g');
  ASSERT_EQ(::write(go[1], start.data(), n), n);
  std::string verdicts;
  char c;
  while (verdicts.size() < static_cast<std::size_t>(n) && ::read(results[0], &c, 1) == 1) verdicts += c;
  ::close(go[1]);
  ::close(hold[1]);
  for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'W'), 1) << verdicts;
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'B'), n - 1) << verdicts;
}

// A killed owner leaves both files behind; nobody holds the flock, so the next
// acquirer takes over at once.
TEST(RunLock, KilledOwnerIsTakenOver) {
  TempDir t;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t owner = ::fork();
  if (owner == 0) {
    auto r = run_lock_acquire(t.str(), "/projeto", "cli", static_cast<std::uint32_t>(::getpid()));
    // The verdict is written after the acquire, so once the parent has read it the lock is known
    // to be held.
    char c = r.guard ? 'W' : 'X';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'W');
  EXPECT_TRUE(run_lock_acquire(t.str(), "/projeto", "gui", 1).busy);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  std::string lock = run_lock_path(t.str(), "/projeto");
  EXPECT_TRUE(fs::exists(lock));
  // The files are still there, but the kernel dropped the flock with the process, so the leftover
  // record does not count as a run.
  EXPECT_EQ(run_lock_inspect(t.str(), "/projeto"), std::nullopt);
  int sleeps = 0;
  auto r = run_lock_acquire(t.str(), "/projeto", "gui", 99, [&](auto) { ++sleeps; });
  ASSERT_TRUE(r.guard) << r.error;
  // A free flock is taken on the first attempt; the pauses are only for a flock that is still
  // held.
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(lock_info_read(lock)->pid, 99);
}

// The flock is held by a live holder whose record names a dead process: after 25
// stale attempts both files are replaced, and the old holder's release removes nothing.
TEST(RunLock, StaleRecordUnderALiveFlockIsBrokenAfterWaiting) {
  TempDir t;
  auto old = run_lock_acquire(t.str(), "/projeto", "cli", 1);
  ASSERT_TRUE(old.guard);
  LockInfo dead = old.guard->info();
  dead.pid = dead_pid();
  // Writes the file directly and leaves the guard alone: its descriptor still holds the flock
  // while the record now names a dead process.
  ASSERT_EQ(lock_info_write(old.guard->lock_path(), dead), "");
  int sleeps = 0;
  auto fresh = run_lock_acquire(t.str(), "/projeto", "gui", 55, [&](auto) { ++sleeps; });
  ASSERT_TRUE(fresh.guard) << fresh.error;
  EXPECT_EQ(sleeps, 25);
  // The old descriptor refers to the replaced file, no longer the one at the flock path, so this
  // release must close it without deleting the new owner's files.
  old.guard->release();
  std::string lock = fresh.guard->lock_path();
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_TRUE(fs::exists(flock_path_for(lock)));
  EXPECT_EQ(lock_info_read(lock)->pid, 55);
}

TEST(RunLock, GarbageRecordUnderALiveFlockCountsAsStale) {
  TempDir t;
  auto old = run_lock_acquire(t.str(), "/projeto", "cli", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(old.guard);
  // The second text is well-formed apart from its repeated pid and names a live process, so only
  // the strict reader makes it stale.
  for (std::string garbage : {"{not json", R"({"pid":1,"pid":1,"origin":"cli","workdir":"/","startedAt":1})"}) {
    std::ofstream(old.guard->lock_path(), std::ios::trunc) << garbage;
    EXPECT_EQ(run_lock_inspect(t.str(), "/projeto"), std::nullopt) << garbage;
  }
  auto fresh = run_lock_acquire(t.str(), "/projeto", "gui", 3, no_sleep);
  EXPECT_TRUE(fresh.guard) << fresh.error;
}

TEST(RunLock, LeftoverRecordWithoutHolderIsOverwritten) {
  TempDir t;
  std::string lock = run_lock_path(t.str(), "/projeto");
  fs::create_directories(fs::path(lock).parent_path());
  // The pid is this live process on purpose: the record alone looks valid, and only the missing
  // flock holder shows that it is a leftover.
  LockInfo crashed{static_cast<std::int64_t>(::getpid()), 5, "old", "cli", "/projeto", 1, true, 2};
  ASSERT_EQ(lock_info_write(lock, crashed), "");
  EXPECT_EQ(run_lock_inspect(t.str(), "/projeto"), std::nullopt);  // no .flock file at all
  std::ofstream(flock_path_for(lock)) << "";
  EXPECT_EQ(run_lock_inspect(t.str(), "/projeto"), std::nullopt);  // nobody holds it
  int sleeps = 0;
  auto r = run_lock_acquire(t.str(), "/projeto", "gui", 8, [&](auto) { ++sleeps; });
  ASSERT_TRUE(r.guard);
  EXPECT_EQ(sleeps, 0);
  // Compares all eight fields, so a value of the crashed record that the new guard does not hold
  // would show up here.
  EXPECT_EQ(*lock_info_read(lock), r.guard->info());
}

TEST(RunLock, RewriteKeepsCancelFieldsOfTheFile) {
  TempDir t;
  auto r = run_lock_acquire(t.str(), "/projeto", "gui", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(r.guard);
  // Plays the part of another process asking to cancel: read the record, set the flag, write the
  // whole record back.
  auto other = *lock_info_read(r.guard->lock_path());
  other.cancel_requested = true;
  ASSERT_EQ(lock_info_write(r.guard->lock_path(), other), "");
  // Recording the start rewrites the whole file, so the cancel fields must be merged from disk
  // first or the request would be lost.
  ASSERT_EQ(run_lock_record_started(*r.guard, "r-9", std::nullopt), "");
  auto now = lock_info_read(r.guard->lock_path());
  EXPECT_TRUE(now->cancel_requested);
  EXPECT_EQ(now->run_id, "r-9");
  EXPECT_EQ(now->pgid, std::nullopt);
  ASSERT_EQ(run_lock_record_started(*r.guard, "r-9", 4321), "");
  ASSERT_EQ(run_lock_record_started(*r.guard, "r-9", std::nullopt), "");  // an earlier group stays
  EXPECT_EQ(lock_info_read(r.guard->lock_path())->pgid, 4321);
  EXPECT_FALSE(r.guard->info().cancel_requested);  // the guard's own copy is not updated
}

TEST(RunLock, CancelProtocol) {
  TempDir t;
  auto r = run_lock_acquire(t.str(), "/projeto", "gui", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(r.guard);
  const auto& g = *r.guard;
  EXPECT_FALSE(run_lock_cancel_requested(g));
  auto f = *lock_info_read(g.lock_path());
  f.cancel_requested = true;
  ASSERT_EQ(lock_info_write(g.lock_path(), f), "");
  EXPECT_TRUE(run_lock_cancel_requested(g));
  ASSERT_EQ(run_lock_ack_cancel(g), "");
  auto acked = *lock_info_read(g.lock_path());
  EXPECT_TRUE(acked.cancel_requested);
  ASSERT_TRUE(acked.cancel_ack_at);
  // An acknowledgement already in the file is kept.
  acked.cancel_ack_at = 12345;
  ASSERT_EQ(lock_info_write(g.lock_path(), acked), "");
  ASSERT_EQ(run_lock_ack_cancel(g), "");
  EXPECT_EQ(lock_info_read(g.lock_path())->cancel_ack_at, 12345);

  // A record rewritten by hand for another run is restored, its request kept.
  auto foreign = *lock_info_read(g.lock_path());
  // The run id now differs from the guard's, which marks the record as foreign.
  foreign.run_id = "alheio";
  foreign.cancel_ack_at.reset();
  ASSERT_EQ(lock_info_write(g.lock_path(), foreign), "");
  // The call that finds a foreign record answers false and repairs the file. The request survives
  // the repair, so the next call, seeing the right run id, answers true.
  EXPECT_FALSE(run_lock_cancel_requested(g));
  auto restored = *lock_info_read(g.lock_path());
  EXPECT_EQ(restored.run_id, g.info().run_id);
  EXPECT_TRUE(restored.cancel_requested);
  EXPECT_TRUE(run_lock_cancel_requested(g));

  // An unreadable file is restored too.
  std::ofstream(g.lock_path(), std::ios::trunc) << "lixo";
  // Nothing can be saved from unreadable text, so the file becomes an exact copy of the guard's
  // record and any earlier request or acknowledgement is gone.
  EXPECT_FALSE(run_lock_cancel_requested(g));
  EXPECT_EQ(*lock_info_read(g.lock_path()), g.info());
}

TEST(RunLock, PidsAndGroups) {
  // 2147483648 is one past the largest 32-bit pid and would wrap if narrowed. Zero and negative
  // values mean process groups to kill, so they must be refused before any call.
  for (std::int64_t pid : {0LL, -5LL, 2147483648LL}) EXPECT_FALSE(pid_alive(pid)) << pid;
  EXPECT_TRUE(pid_alive(::getpid()));
  EXPECT_TRUE(pid_alive(1));  // EPERM or alive: both count
  EXPECT_FALSE(pid_alive(dead_pid()));
  // Exited but not reaped: a stale owner all the same.
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);
  // A signal 0 probe still succeeds on a zombie, so existence alone is not enough to count as
  // alive.
  EXPECT_FALSE(pid_alive(zombie));
  ::waitpid(zombie, nullptr, 0);
  // Group 1 must be refused: killpg(1) amounts to kill(-1), which signals every process the caller
  // may reach.
  EXPECT_EQ(signal_run_group(1, SIGTERM), "pgid inválido: 1");
  EXPECT_EQ(signal_run_group(2147483648LL, SIGTERM), "pgid inválido: 2147483648");
  // A vanished group is a success, since there is nothing left to stop.
  EXPECT_EQ(signal_run_group(dead_pid(), SIGTERM), "");  // a group that is gone
  pid_t leader = ::fork();
  // Both parent and child call setpgid, so the group exists before it is signalled whichever of
  // them runs first.
  if (leader == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ::setpgid(leader, leader);
  EXPECT_EQ(signal_run_group(leader, SIGKILL), "");
  int st = 0;
  ::waitpid(leader, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st));
}

// A group is signalled while it holds processes of the run: through its living leader,
// and after the leader exited, through the members that started with the run.
TEST(RunLock, WhichGroupsMayBeSignalled) {
  std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A leader that starts a member of its group, says so and exits.
  pid_t orphaned = ::fork();
  if (orphaned == 0) {
    ::setpgid(0, 0);
    // The member inherits the write end of ready and keeps it open for life. The parent closes its
    // own copy before forking anyone else, so end of file on the pipe means that this member has
    // exited.
    if (::fork() == 0) {
      ::close(ready[0]);
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  ::setpgid(orphaned, orphaned);
  ::close(ready[1]);
  // The leader forks the member before it exits, so after this wait the member exists and the
  // leader is a zombie.
  wait_unreaped(orphaned);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  wait_unreaped(gone);
  // A living leader, and a living process that leads no group.
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ::setpgid(leader, leader);
  // Never calls setpgid, so it stays in the test's own group and its pid is not a group id.
  pid_t follower = ::fork();
  if (follower == 0) {
    for (;;) ::pause();
  }
  // The started column is compared with the members' start times: now - 5 puts the run before they
  // were forked, now + 100 puts it after, which makes them strangers to the run.
  struct Case {
    const char* name;
    std::int64_t pgid, started;
    bool signallable;
  } cases[] = {
      {"leader alive and leading", leader, now - 5, true},
      {"leader gone, members of the run live on", orphaned, now - 5, true},
      {"leader gone, members older than the run", orphaned, now + 100, false},
      {"alive but leading no group", follower, now - 5, false},
      {"nothing left", gone, now - 5, false},
      {"no group id", 1, now - 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(run_group_signallable(c.pgid, c.started), c.signallable) << c.name;
  for (pid_t p : {leader, follower}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  ::killpg(orphaned, SIGKILL);
  char b;
  while (::read(ready[0], &b, 1) > 0) {
  }
  ::close(ready[0]);
  // The member's end of the pipe closes as it exits, a moment before the system shows it
  // as gone.
  bool signallable = true;
  // At most 500 rounds of 10 ms, about five seconds, ending at the first false. The member is not
  // a child of this process, so it cannot be waited for directly.
  for (int i = 0; i < 500 && (signallable = run_group_signallable(orphaned, now - 5)); ++i) ::usleep(10000);
  EXPECT_FALSE(signallable);
  // The two zombies are reaped last, which keeps their pids reserved through every check above.
  for (pid_t p : {orphaned, gone}) ::waitpid(p, nullptr, 0);
}

TEST(RunLock, BusyText) {
  EXPECT_EQ(run_active_message(""),
            "Já existe um run do developer ativo neste projeto; cancele-o ou aguarde o fim antes de executar as fases "
            "de novo.");
  EXPECT_EQ(run_active_message("r-1"),
            "Já existe um run do developer ativo neste projeto (r-1); cancele-o ou aguarde o fim antes de executar as "
            "fases de novo.");
}

TEST(RunLock, WaitReleasedInspectsAtLeastOnce) {
  TempDir t;
  EXPECT_TRUE(run_lock_wait_released(t.str(), "/projeto", std::chrono::milliseconds(0)));
  auto r = run_lock_acquire(t.str(), "/projeto", "gui", static_cast<std::uint32_t>(::getpid()));
  // With the lock held, a zero timeout gives false after one look instead of waiting.
  EXPECT_FALSE(run_lock_wait_released(t.str(), "/projeto", std::chrono::milliseconds(0)));
}

TEST(RunLock, WriteFailuresNameTheRightFile) {
  TempDir t;
  std::string lock = t.str() + "/missing-dir/x.lock";
  // The folder is missing, so creating the temporary file already fails and the message names that
  // file, not the lock.
  std::string e = lock_info_write(lock, LockInfo{});
  EXPECT_EQ(e.rfind("não foi possível gravar " + t.str() + "/missing-dir/x.tmp-", 0), 0u) << e;
  // Rename over a folder fails: the lock path is named and the temporary file is gone.
  fs::create_directories(t.path / "d.lock" / "inner");
  e = lock_info_write(t.str() + "/d.lock", LockInfo{});
  EXPECT_EQ(e.rfind("não foi possível gravar " + t.str() + "/d.lock: ", 0), 0u) << e;
  int temps = 0;
  // Each comparison adds 0 or 1. The folder of the lock is the place to look because the temporary
  // file is created beside it.
  for (auto& entry : fs::directory_iterator(t.path)) temps += entry.path().filename().string().find(".tmp-") != std::string::npos;
  EXPECT_EQ(temps, 0);
}

TEST(RunLock, ProbeFindsTheLiveLockOfAnyProject) {
  TempDir t;
  std::string data = t.str() + "/data";
  EXPECT_FALSE(active_run_lock_probe(data));
  nv::make_dirs(data + "/runs-active", 0777);
  std::ofstream(data + "/runs-active/lixo.lock") << "lixo";
  std::ofstream(data + "/runs-active/outro.txt") << "{}";
  EXPECT_FALSE(active_run_lock_probe(data));
  // The junk entries stay in the folder, so the probe must pass over them to find this lock.
  auto held = run_lock_acquire(data, "/srv/projeto-b", "cli", static_cast<std::uint32_t>(::getpid()), no_sleep);
  ASSERT_TRUE(held.guard) << held.error;
  auto found = active_run_lock_probe(data);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->workdir, "/srv/projeto-b");
  EXPECT_EQ(found->origin, "cli");
  held.guard->release();
  EXPECT_FALSE(active_run_lock_probe(data));
}
