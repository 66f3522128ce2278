#include "src/core_link/stale_runs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "src/core_link/run_lock.h"
#include "src/core_link/test_support.h"
#include "src/store/history.h"

using namespace nv;
using nv::core_link::testing::TempDir;

namespace {

std::int64_t insert_running(store::Store& s, const std::string& project, const std::string& run_id) {
  store::RunRecord r;
  r.project_path = project;
  r.run_id = run_id;
  r.input = "PHASES.md";
  r.engine = "claude";
  r.started_at = 1000;
  r.origin = "cli";
  return store::history_insert_run(s, r);
}

std::map<std::int64_t, store::RunRow> rows_by_id(store::Store& s) {
  std::map<std::int64_t, store::RunRow> out;
  for (auto& r : store::history_list_rows(s, std::nullopt, std::nullopt).runs) out[r.id] = r;
  return out;
}

}  // namespace

// Each kind of owner a "running" row can have: only a row whose run nobody runs any
// more turns failed, with the repair's time as its end, and only once.
TEST(StaleRuns, MarksFailedTheRunsWhoseOwnerIsGone) {
  TempDir t;
  const std::string data = t.sub("data");
  auto s = store::store_open(data);
  const std::string no_lock = t.sub("sem-trava"), owned = t.sub("com-dono"), starting = t.sub("comecando"),
                    crashed = t.sub("dono-morto");

  const auto gone = insert_running(*s, no_lock, "r-sem-trava");
  const auto live = insert_running(*s, owned, "r-vivo");
  const auto older = insert_running(*s, owned, "r-anterior");
  const auto unknown_yet = insert_running(*s, starting, "r-comecando");
  const auto crashed_row = insert_running(*s, crashed, "r-dono-morto");
  const auto done = insert_running(*s, no_lock, "r-terminado");
  store::RunUpdate fin;
  fin.status = "finished";
  fin.ended_at = 1500;
  store::history_apply_run_update(*s, done, fin);

  // A live owner that recorded its run; one that has not yet; and the record a killed
  // `norvane run` left behind (its flock went with it).
  auto held = core_link::run_lock_acquire(data, owned, "cli", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(held.guard) << held.error;
  core_link::run_lock_record_started(*held.guard, "r-vivo", std::nullopt);
  auto fresh = core_link::run_lock_acquire(data, starting, "gui", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(fresh.guard) << fresh.error;
  pid_t child = ::fork();
  if (child == 0) {
    auto r = core_link::run_lock_acquire(data, crashed, "cli", static_cast<std::uint32_t>(::getpid()));
    if (r.guard) core_link::run_lock_record_started(*r.guard, "r-dono-morto", std::nullopt);
    ::_exit(r.guard ? 0 : 1);  // no release: the files stay as a kill would leave them
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_EQ(WEXITSTATUS(st), 0);

  auto marked = core_link::stale_runs_mark_failed(*s, data, std::nullopt, 2000);
  EXPECT_EQ(marked, (std::vector<std::int64_t>{gone, older, crashed_row}));
  auto rows = rows_by_id(*s);
  for (auto id : {gone, older, crashed_row}) {
    EXPECT_EQ(rows[id].status, "failed") << rows[id].run_id;
    EXPECT_EQ(rows[id].ended_at, 2000) << rows[id].run_id;
  }
  for (auto id : {live, unknown_yet}) {
    EXPECT_EQ(rows[id].status, "running") << rows[id].run_id;
    EXPECT_EQ(rows[id].ended_at, std::nullopt) << rows[id].run_id;
  }
  EXPECT_EQ(rows[done].status, "finished");
  EXPECT_EQ(rows[done].ended_at, 1500);

  // Once: a later look finds nothing to mark and keeps the first end time.
  EXPECT_TRUE(core_link::stale_runs_mark_failed(*s, data, std::nullopt, 3000).empty());
  EXPECT_EQ(rows_by_id(*s)[gone].ended_at, 2000);

  // The owner gone now: its row follows, and a look at one project touches only it.
  held.guard->release();
  fresh.guard->release();
  EXPECT_EQ(core_link::stale_runs_mark_failed(*s, data, owned, 4000), (std::vector<std::int64_t>{live}));
  EXPECT_EQ(rows_by_id(*s)[unknown_yet].status, "running");
  EXPECT_EQ(core_link::stale_runs_mark_failed(*s, data, std::nullopt, 4000), (std::vector<std::int64_t>{unknown_yet}));
}
