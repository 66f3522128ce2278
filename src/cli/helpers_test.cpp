/*
 * Checks the exact bytes of painted text, and which output settings silence the informational and
 * verbose writers. Output is captured from the real standard streams.
 */
#include "src/cli/helpers.h"

#include <gtest/gtest.h>

using namespace nv::cli;

TEST(CliHelpers, PaintKeepsTextWithoutColour) {
  std::string padded = "claude  ";
  EXPECT_EQ(cli_paint(false, TextStyle::Green, padded), padded);
  EXPECT_EQ(cli_paint(true, TextStyle::Red, "x"), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(cli_paint(true, TextStyle::Dim, "x"), "\x1b[2mx\x1b[0m");
}

TEST(CliHelpers, TextWritersRespectJsonAndQuiet) {
  struct { OutputSettings s; std::string expected; } cases[] = {
      {{false, false, false, false}, "titulo\n\n"},
      {{true, false, false, false}, ""},
      {{false, true, false, false}, ""},
      {{true, true, false, false}, ""},
  };
  for (auto& c : cases) {
    testing::internal::CaptureStdout();
    cli_print_text(c.s, "titulo");
    // An empty text still writes its line feed, which is the second "\n" of the first case.
    cli_print_text(c.s, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
  testing::internal::CaptureStderr();
  // Colour is off here, so the bold sequence is stripped before the message is written.
  cli_verbose({false, false, true, false}, "\x1b[1mdiag");
  cli_verbose({false, false, false, false}, "nada");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "norvane: diag\n");
}
