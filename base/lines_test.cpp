/*
 * Feeds LineFramer streams cut in mid-line and checks that lines come out whole and in order, with
 * the unfinished rest kept back.
 */
#include "base/lines.h"

#include <gtest/gtest.h>

TEST(LineFramer, SplitsAcrossChunksAndDropsOneCarriageReturn) {
  nv::LineFramer f;
  EXPECT_TRUE(f.push("{\"a\"").empty());
  auto lines = f.push(":1}\r\n\nnext\r\r\npart");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"a\":1}");
  EXPECT_EQ(lines[1], "");
  // Only the carriage return next to the newline goes.
  EXPECT_EQ(lines[2], "next\r");
  EXPECT_EQ(f.take_rest(), "part");
}

TEST(LineFramer, LongLineInManyReadsComesOutWhole) {
  nv::LineFramer f;
  std::string line(100000, 'x');
  std::vector<std::string> got;
  for (std::size_t i = 0; i < line.size(); i += 7)
    for (auto& l : f.push(std::string_view(line).substr(i, 7))) got.push_back(l);
  EXPECT_TRUE(got.empty());
  // The return arrives before its newline, so it must wait in the buffer.
  for (auto& l : f.push("\r")) got.push_back(l);
  for (auto& l : f.push("\nfim\n")) got.push_back(l);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], line);
  EXPECT_EQ(got[1], "fim");
  EXPECT_EQ(f.pending(), 0u);
}
