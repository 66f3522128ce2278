/*
 * Runs the row operations against a real store in a temporary folder, from insert and lookup to
 * finish and delete. The row helper makes 'ativa' session rows of project "/p" unless given
 * another status. Within a test the later checks build on changes made by the earlier ones, so
 * their order matters.
 */
#include "src/git/worktree_rows.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fs.h"
#include "tests/support/temp_dir.h"

using namespace nv::git;

namespace {

// Members are built in this order: the folder must exist before its path is read and the store
// opened there. Destruction runs in reverse, so this hold on the store ends before the folder
// goes.
struct Db {
  nv::testing::TempDir folder{"nv-wt"};
  std::string dir = folder.str();
  std::shared_ptr<nv::store::Store> store = nv::store::store_open(dir);
};

WorktreeRow row(const std::string& id, const std::string& path, std::int64_t created, std::string status = "ativa") {
  WorktreeRow r;
  r.id = id;
  r.project_path = "/p";
  r.path = path;
  r.branch = "norvane/x-" + id;
  r.base_branch = "main";
  r.base_commit = "abc";
  r.kind = "session";
  r.status = status;
  r.created_at = created;
  return r;
}

}  // namespace

TEST(WorktreeRows, StoreOperations) {
  Db db;
  auto& s = *db.store;
  ASSERT_EQ(worktree_insert(s, row("a", "/d/a", 10)), "");
  ASSERT_EQ(worktree_insert(s, row("b", "/d/b", 20)), "");
  ASSERT_EQ(worktree_insert(s, row("c", "/d/c", 20)), "");
  // The id is new but the path belongs to row "a", so the insert must fail. Only the prefix is
  // compared, as the rest is the database's wording.
  auto dup = worktree_insert(s, row("d", "/d/a", 30));
  EXPECT_EQ(dup.rfind("worktrees insert: ", 0), 0u) << dup;
  auto bad = worktree_insert(s, row("e", "/d/e", 30, "ATIVA"));  // refused by the table's CHECK
  EXPECT_EQ(bad.rfind("worktrees insert: ", 0), 0u) << bad;

  auto list = worktree_list_rows(s, "/p");
  ASSERT_TRUE(list.ok()) << list.error;
  std::vector<std::string> ids;
  for (auto& r : *list.value) ids.push_back(r.id);
  // "b" and "c" share created_at 20, so the higher id comes first; "a" with 10 is last, and the
  // refused "d" and "e" are absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));

  auto found = worktree_find_by_path(s, "/d/b");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(*found.value);
  EXPECT_EQ((*found.value)->id, "b");
  EXPECT_EQ((*found.value)->command, std::nullopt);
  EXPECT_FALSE(*worktree_find_by_path(s, "/d/none").value);

  ASSERT_EQ(worktree_set_execution(s, "b", "sess-1", std::string("chat")), "");
  ASSERT_EQ(worktree_set_execution(s, "b", "sess-2", std::nullopt), "");  // the command stays
  // The first star opens the query result, the second the row in it.
  auto b = **worktree_get(s, "b").value;
  EXPECT_EQ(b.execution_id, "sess-2");
  EXPECT_EQ(b.command, "chat");

  WorktreeRegistry reg;
  reg.insert("/d/b");
  ASSERT_EQ(worktree_finish(s, &reg, b, "cancelada", 99), "");
  b = **worktree_get(s, "b").value;
  EXPECT_EQ(b.status, "concluida");
  EXPECT_EQ(b.outcome, "cancelada");
  EXPECT_EQ(b.ended_at, 99);
  EXPECT_TRUE(reg.snapshot().empty());
  // A row that is no longer active is left as it is.
  ASSERT_EQ(worktree_finish(s, &reg, b, "ok", 100), "");
  // b was reloaded as 'concluida', so the second finish returned before any update.
  EXPECT_EQ((**worktree_get(s, "b").value).outcome, "cancelada");

  EXPECT_TRUE(*worktree_set_status(s, "a", "orfa").value);
  EXPECT_FALSE(*worktree_set_status(s, "zz", "orfa").value);
  ASSERT_EQ(worktree_delete(s, "a"), "");
  EXPECT_FALSE(*worktree_get(s, "a").value);
  auto wrong = worktree_set_execution(s, "c", "x", std::string("nope"));  // CHECK on command
  EXPECT_EQ(wrong.rfind("worktrees set_execution: ", 0), 0u) << wrong;
}

TEST(WorktreeRows, ProjectOfAFolder) {
  Db db;
  auto& s = *db.store;
  ASSERT_EQ(worktree_insert(s, row("a", "/d/a", 10)), "");
  EXPECT_EQ(resolve_project_path(s, "/d/a"), "/p");
  // The lookup matches whole paths, so a folder inside a worktree resolves to itself.
  EXPECT_EQ(resolve_project_path(s, "/d/a/sub"), "/d/a/sub");
  EXPECT_EQ(resolve_project_path(s, "/p"), "/p");
}
