// The windows against the real SQLite store: opened folders land in the projects
// table, and worktree rows lead events to the window of their main project.
#include "src/app/projects_store.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "tests/support/windows_fakes.h"
#include "src/store/sqlite.h"

using namespace nv;
using namespace nv::app;
using namespace nv::app::testing;

namespace {

// Sorting by path makes the result comparable as a whole: " qualquer " begins with a space and so
// comes before the absolute paths, which begin with a slash.
std::vector<std::pair<std::string, std::int64_t>> rows(store::Store& s) {
  return s.with([](store::Db& db) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto st = db.prepare("SELECT path, last_opened_at FROM projects ORDER BY path");
    while (st.step()) out.emplace_back(st.get_text(0), st.get_int(1));
    return out;
  });
}

}  // namespace

TEST(ProjectsStore, OpenedFoldersAndWorktrees) {
  App app(false);
  auto store = store::store_open(app.dir / "data");
  auto table = std::make_shared<StoreProjects>(store);
  // The SQLite-backed table is registered under its interface, so opening a window below writes to
  // the same database that rows() reads.
  app.states->manage<ProjectsTable>(table);
  app.states->manage(app.wp);
  app.states->manage(app.reg);
  app.states->manage<WindowOps>(app.ops);
  app.states->manage(std::make_shared<EventsHandle>(EventsHandle{app.sink}));

  std::string a = app.folder("a"), b = app.folder("b");
  EXPECT_EQ(table->record_opened(a, 100), "");
  EXPECT_EQ(table->record_opened(a, 200), "");  // only the time moves
  EXPECT_EQ(table->record_opened(" qualquer ", 5), "");
  // Three calls leave two rows: the second call for a replaced 100 with 200, and the path with
  // spaces was stored untrimmed.
  EXPECT_EQ(rows(*store), (std::vector<std::pair<std::string, std::int64_t>>{{" qualquer ", 5}, {a, 200}}));

  // Taken before the open, so the recorded time can equal it within the same second but can't be
  // smaller.
  auto before = now_seconds();
  app.open(b, "main");
  auto r = rows(*store);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].first, b);
  EXPECT_GE(r[2].second, before);

  // Focusing the window that already shows a folder writes nothing.
  app.open(b + "/");
  EXPECT_EQ(rows(*store), r);

  // The row is inserted directly with SQL. The lookup under test uses just its path and
  // project_path columns.
  store->with([&](store::Db& db) {
    db.prepare(
          "INSERT INTO worktrees (id, project_path, path, branch, base_branch, base_commit, kind, status, "
          "created_at) VALUES ('w1', ?1, '/tmp/nv-wt-x', 'norvane/x', 'main', 'abc', 'run', 'ativa', 1)")
        .bind_text(1, b)
        .run();
  });
  EXPECT_EQ(table->worktree_project("/tmp/nv-wt-x"), b);
  EXPECT_EQ(table->worktree_project("/tmp/nv-wt-y"), std::nullopt);
  // The worktree query matches a path exactly, so the file has to be traced up to /tmp/nv-wt-x
  // first. That row gives b, and b is shown by "main".
  EXPECT_EQ(window_for_path(*app.states, "/tmp/nv-wt-x/src/a.c"), (EventTarget{EventTarget::One, "main"}));
}
