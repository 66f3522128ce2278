/*
 * Drives the follower against a real temporary file that grows between reads.
 */
#include "src/cli/run_log_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"

using namespace nv;
using namespace nv::cli;

TEST(RunLogFollower, CompleteLinesOnlyAcrossAppends) {
  char tmpl[] = "/tmp/nv-log-XXXXXX";
  int wfd = ::mkstemp(tmpl);
  std::string path = tmpl;
  RunLogFollower f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::string> lines;
  std::string err;
  auto put = [&](const std::string& s) { ASSERT_EQ(::write(wfd, s.data(), s.size()), (ssize_t)s.size()); };
  ASSERT_TRUE(f.read_new_lines(lines, &err));
  EXPECT_TRUE(lines.empty());
  // The carriage return stays, empty lines count, and "mei" is held back for want of a newline.
  put("a\r\nb\n\n\nmei");
  ASSERT_TRUE(f.read_new_lines(lines, &err));
  EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "b", "", ""}));
  lines.clear();
  // Completes the held "mei" to "meio"; the invalid byte becomes U+FFFD. "fim" is handed out once
  // by take_rest.
  put("o\xff\nfim");
  ASSERT_TRUE(f.read_new_lines(lines, &err));
  EXPECT_EQ(lines, std::vector<std::string>{"meio\xEF\xBF\xBD"});
  EXPECT_EQ(*f.take_rest(), "fim");
  EXPECT_FALSE(f.take_rest());
  ::close(wfd);
  ::unlink(path.c_str());
}
