/*
 * Pins the exact text the command line prints: escape stripping, the colour rule, durations,
 * costs, UTC dates and JSON objects. Expected strings are compared whole, so a changed space, dash
 * or key order fails a test. Times are passed in as fixed numbers, so no clock is read.
 */
#include "src/cli/output.h"

#include <gtest/gtest.h>

using namespace nv;
using namespace nv::cli;

TEST(CliOutput, StripEscapes) {
  struct { std::string in, out; } cases[] = {
      {"\x1b[31mvermelho\x1b[0m", "vermelho"},
      {"linha\r\n", "linha\n"},
      {"a\x1b]0;titulo\ab", "ab"},              // OSC ended by BEL vanishes with it
      {"a\x1b]0;titulo\x1b\\b", "ab"},          // ... or by ESC backslash
      {"a\x1b]0;titulo\x1bXb", "aXb"},          // ESC + other letter leaves the letter
      {"\x1b(Btexto", "texto"},
      {"fim\x1b", "fim"},
      {"a\x1b[", "a"},                           // unfinished sequence drops the rest
      {"a\xc2\x9b" "1;2mb", "ab"},              // 8-bit CSI
      {"a\x1b=b", "ab"},
      {"ação ✓", "ação ✓"},
  };
  for (auto& c : cases) EXPECT_EQ(strip_escapes(c.in), c.out) << c.in;
}

// An empty fourth argument counts as not set. Either of the first two flags being true, or the
// third being false, is enough to turn colour off.
TEST(CliOutput, ColourRule) {
  EXPECT_TRUE(colour_enabled(false, false, true, nullptr));
  EXPECT_TRUE(colour_enabled(false, false, true, ""));
  EXPECT_FALSE(colour_enabled(false, false, true, "1"));
  EXPECT_FALSE(colour_enabled(true, false, true, nullptr));
  EXPECT_FALSE(colour_enabled(false, true, true, nullptr));
  EXPECT_FALSE(colour_enabled(false, false, false, nullptr));
  // Without colour the message loses its own escapes too; with colour they pass through unchanged.
  EXPECT_EQ(cli_error_text(false, "\x1b[31mx\x1b[0m"), "norvane: x");
  EXPECT_EQ(cli_error_text(true, "\x1b[31mx"), "norvane: \x1b[31mx");
}

TEST(CliOutput, DurationsAndSummary) {
  // Units after the first are padded to two digits: 7325 is 2*3600 + 2*60 + 5, hence 2h02m05s. An
  // end before the start counts as zero.
  struct { std::int64_t d; const char* text; } cases[] = {
      {59, "59s"}, {61, "1m01s"}, {3599, "59m59s"}, {3600, "1h00m00s"}, {7325, "2h02m05s"}, {-5, "0s"}};
  for (auto& c : cases) EXPECT_EQ(duration_text(100, 100 + c.d), c.text) << c.d;
  EXPECT_EQ(duration_text(100, std::nullopt), "—");
  // The text line rounds the cost to four decimals, while the JSON below keeps 1.23456.
  EXPECT_EQ(run_summary_line("finished", "run-0101-000000", 0, 61, 1200, 1.23456),
            "finished run-0101-000000 — duração 1m01s — tokens 1200 — custo US$ 1.2346");
  EXPECT_EQ(run_summary_line("failed", "", 0, 0, 0, 0), "failed — duração 0s — tokens 0 — custo US$ 0.0000");
  EXPECT_EQ(json_dump(run_summary("r", "failed", 5, std::nullopt, 3, 1.23456)),
            R"({"runId":"r","status":"failed","startedAt":5,"endedAt":null,"tokensTotal":3,"costUsd":1.23456})");
  // JSON has no infinity, so an infinite cost becomes null.
  EXPECT_EQ(json_dump(cost_value(1.0 / 0.0)), "null");
}

TEST(CliOutput, DatesAndDetailLines) {
  EXPECT_EQ(utc_datetime_text(0), "1970-01-01 00:00:00");
  EXPECT_EQ(utc_datetime_text(-1), "1969-12-31 23:59:59");
  // The last argument is the width the key is padded to, before two spaces: "model" at width 9
  // gets six spaces in all.
  EXPECT_EQ(history_detail_line("startedAt", 0, 9), "startedAt  0 (1970-01-01 00:00:00)");
  EXPECT_EQ(history_detail_line("model", nullptr, 9), "model      —");
  EXPECT_EQ(history_detail_line("tokens", Json{{"in", 1}}, 6), "tokens  {\"in\":1}");
  EXPECT_EQ(json_dump(update_outcome(false, std::nullopt, std::string("x"))),
            R"({"updated":false,"version":null,"reason":"x"})");
  EXPECT_EQ(json_dump(log_event("r", "l", nullptr, "t")), R"({"event":"log","runId":"r","line":"l","phase":null,"ts":"t"})");
}
