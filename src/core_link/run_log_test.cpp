/*
 * Checks log paths and the line follower against real files in temporary folders. The follower's
 * cases come from a table: after each append there is one read, whose lines and byte offset are
 * compared, and at the end the leftover is taken.
 */
#include "src/core_link/run_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core_link/test_support.h"
#include "src/git/project_key.h"

using namespace nv::core_link;
using nv::core_link::testing::TempDir;

TEST(RunLog, PathUsesTheShortProjectKey) {
  TempDir t;
  std::string project = t.sub("proj");
  // The trailing slash must not change the key, or one project would get two folders.
  EXPECT_EQ(run_log_path("/d", project + "/", "r-1"), "/d/logs/" + nv::git::project_key_short(project) + "/r-1.log");
  // A path that cannot be made canonical still gets a folder, keyed as written.
  EXPECT_EQ(run_log_path("/d", "rel/ausente", "r"), "/d/logs/" + nv::git::project_key_short("rel/ausente") + "/r.log");
}

TEST(RunLog, FollowingTable) {
  struct Case {
    std::vector<std::string> appends;  // one read after each
    std::vector<std::vector<std::string>> reads;
    std::optional<std::string> rest;
  } cases[] = {
      {{"a\r\nb\n"}, {{"a\r", "b"}}, std::nullopt},
      {{"par", "tial\n"}, {{}, {"partial"}}, std::nullopt},
      {{"x\nsem fim"}, {{"x"}}, std::string("sem fim")},
      {{"\n\n"}, {{"", ""}}, std::nullopt},
      {{"\xff\xfe\n"}, {{"\xEF\xBF\xBD\xEF\xBF\xBD"}}, std::nullopt},
      {{"", ""}, {{}, {}}, std::nullopt},
  };
  for (auto& c : cases) {
    TempDir t;
    std::string path = t.str() + "/r.log";
    // The file has to exist before open, which does not create it.
    std::ofstream(path) << "";
    std::string err;
    auto f = RunLogFollower::open(path, &err);
    ASSERT_TRUE(f) << err;
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < c.appends.size(); ++i) {
      // The temporary stream closes at the end of this statement, so the bytes are in the file
      // before the read.
      std::ofstream(path, std::ios::app | std::ios::binary) << c.appends[i];
      written += c.appends[i].size();
      auto lines = f->read_new_lines();
      EXPECT_EQ(lines.error, "");
      EXPECT_EQ(lines.lines, c.reads[i]);
      // Counts pending bytes too: after "par" it is 3 although no line came out.
      EXPECT_EQ(f->offset(), written);
    }
    EXPECT_EQ(f->take_rest(), c.rest);
    // The first take emptied the pending text.
    EXPECT_EQ(f->take_rest(), std::nullopt);
  }
}

TEST(RunLog, MissingFileAndReadErrors) {
  TempDir t;
  std::string err;
  EXPECT_EQ(RunLogFollower::open(t.str() + "/nada.log", &err), nullptr);
  EXPECT_EQ(err, "No such file or directory");
  // A folder opens but cannot be read: the error comes back and nothing moves.
  auto f = RunLogFollower::open(t.str(), &err);
  ASSERT_TRUE(f);
  auto r = f->read_new_lines();
  EXPECT_EQ(r.error, "Is a directory");
  EXPECT_EQ(f->offset(), 0u);
}
