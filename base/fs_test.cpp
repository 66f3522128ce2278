/*
 * Checks the atomic write, the tree removal and the path comparison, the first two on real files
 * in a temporary folder.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

using namespace nv;

using nv::testing::TempDir;

TEST(Fs, AtomicWriteKeepsModeAndLeavesNoTemporary) {
  TempDir t;
  auto f = t.path / "a.txt";
  ASSERT_EQ(write_file_atomic(f, "one", 0600), "");
  ::chmod(f.c_str(), 0640);
  // The default mode here is 0644, so finding 0640 afterwards shows that it came from the existing
  // file.
  ASSERT_EQ(write_file_atomic(f, "two"), "");
  EXPECT_EQ(*read_file(f), "two");
  struct stat st{};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A single entry means the temporary file was renamed, not left beside the target.
  int entries = 0;
  for (auto& e : fs::directory_iterator(t.path)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Fs, RemoveTreeDoesNotFollowLinks) {
  TempDir t;
  make_dirs(t.path / "outside");
  write_file_atomic(t.path / "outside" / "keep", "x");
  make_dirs(t.path / "tree" / "sub");
  // The link points outside the tree, so following it would delete "keep".
  fs::create_directory_symlink(t.path / "outside", t.path / "tree" / "sub" / "link");
  ASSERT_EQ(remove_tree(t.path / "tree"), "");
  EXPECT_FALSE(fs::exists(t.path / "tree"));
  EXPECT_TRUE(fs::exists(t.path / "outside" / "keep"));
}

TEST(Fs, PathWithin) {
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b/c"));
  EXPECT_FALSE(path_within("/a/b", "/a/bc"));
  EXPECT_FALSE(path_within("/a/b", "/a"));
  EXPECT_TRUE(path_within("/", "/x"));
}
