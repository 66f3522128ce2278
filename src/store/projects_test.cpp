/*
 * Checks that reopening a folder updates its row instead of adding another.
 */
#include "src/store/projects.h"

#include <gtest/gtest.h>

#include "src/store/test_support.h"

using namespace nv::store;
using namespace nv::store::testing;

TEST(Projects, OpeningAgainOnlyRefreshesTheTime) {
  TempDir t;
  auto store = store_open(t.path);
  projects_record_opened(*store, "/a", 10);
  projects_record_opened(*store, "/b", 20);
  // Moves /a from 10 to 30, ahead of /b at 20.
  projects_record_opened(*store, "/a", 30);
  EXPECT_EQ(raw_rows(t.db(), "SELECT path, last_opened_at FROM projects ORDER BY last_opened_at DESC"),
            (std::vector<std::string>{"/a|30", "/b|20"}));
}
