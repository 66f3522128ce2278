#include "base/lines.h"

#include <gtest/gtest.h>

TEST(LineFramer, SplitsAcrossChunksAndDropsOneCarriageReturn) {
  nv::LineFramer f;
  EXPECT_TRUE(f.push("{\"a\"").empty());
  auto lines = f.push(":1}\r\n\nnext\r\r\npart");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"a\":1}");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "next\r");
  EXPECT_EQ(f.take_rest(), "part");
}
