#include "core/project/snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/hash.h"
#include "tests/core/support/test_support.h"
#include "tests/support/unprivileged_user.h"

using namespace nv::core;
using nv::core::testing::TempDir;

namespace {
std::vector<std::string> paths(const Snapshot& s) {
  std::vector<std::string> out;
  for (auto& [p, d] : s) out.push_back(p);
  return out;
}
}  // namespace

TEST(SnapshotTree, WalkOrderIsByteOrderWithFoldersInPlace) {
  TempDir d;
  d.write("docs/b.md", "b");
  d.write("docs/a/x.md", "x");
  d.write("docs/C.md", "c");
  d.write("docs/a/sub/y.md", "y");
  auto s = snapshot_tree(d.path(), "docs");
  EXPECT_EQ(paths(s), (std::vector<std::string>{"docs/C.md", "docs/a/sub/y.md", "docs/a/x.md",
                                                "docs/b.md"}));
  EXPECT_EQ(s[0].second, nv::sha256_hex("c"));
}

TEST(SnapshotTree, FolderSpellingsGiveTheSamePaths) {
  TempDir d;
  d.write(".spec/features/login/SPEC.md", "s");
  auto clean = paths(snapshot_tree(d.path(), ".spec/features"));
  EXPECT_EQ(clean, (std::vector<std::string>{".spec/features/login/SPEC.md"}));
  EXPECT_EQ(paths(snapshot_tree(d.path(), ".spec/features/")), clean);
  EXPECT_EQ(paths(snapshot_tree(d.path(), ".spec\\features")), clean);
  EXPECT_EQ(paths(snapshot_tree(d.path(), ".spec\\features\\")), clean);
}

TEST(SnapshotTree, LinksAreSkippedAndAbsentFolderIsEmpty) {
  TempDir d;
  d.write("f/real.md", "r");
  ASSERT_EQ(::symlink((d.path() + "/f/real.md").c_str(), (d.path() + "/f/link.md").c_str()), 0);
  d.write("outside/o.md", "o");
  ASSERT_EQ(::symlink((d.path() + "/outside").c_str(), (d.path() + "/f/dirlink").c_str()), 0);
  EXPECT_EQ(paths(snapshot_tree(d.path(), "f")), (std::vector<std::string>{"f/real.md"}));
  EXPECT_TRUE(snapshot_tree(d.path(), "nada").empty());
}

TEST(DiffSnapshots, ReportsCreatedAndChangedInAfterOrder) {
  TempDir d;
  d.write("f/same.md", "1");
  d.write("f/changed.md", "1");
  d.write("f/deleted.md", "1");
  auto before = snapshot_tree(d.path(), "f");
  d.write("f/same.md", "1");  // rewritten with identical bytes
  d.write("f/changed.md", "2");
  ::unlink(d.at("f/deleted.md").c_str());
  d.write("f/a-new.md", "n");
  auto after = snapshot_tree(d.path(), "f");
  auto ch = diff_snapshots(before, after);
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].path, "f/a-new.md");
  EXPECT_EQ(ch[0].change, "criado");
  EXPECT_EQ(ch[1].path, "f/changed.md");
  EXPECT_EQ(ch[1].change, "alterado");
}

TEST(SnapshotTree, UnreadableFileFailsTheSnapshot) {
  nv::testing::as_unprivileged_user([] {
    TempDir d;
    d.write("f/secret.md", "s", 0000);
    EXPECT_THROW(snapshot_tree(d.path(), "f"), std::runtime_error);
  });
}
