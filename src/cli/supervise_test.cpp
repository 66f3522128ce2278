/*
 * Checks the supervisor's one-line report format both ways: lines parsed into a kind and text, and
 * a report written back as a line.
 */
#include "src/cli/supervise.h"

#include <gtest/gtest.h>

using namespace nv::cli;

TEST(SupervisorLine, ParseTable) {
  using K = SupervisorReport::Kind;
  // A "started" line needs text after the word, while "error" alone parses with empty text.
  struct { const char* line; std::optional<K> kind; const char* text; } cases[] = {
      {"started run-0101-120000\r", K::Started, "run-0101-120000"},
      {"  started   run-1  ", K::Started, "run-1"},
      {"started", std::nullopt, ""},
      {"started   ", std::nullopt, ""},
      {"blocked Já existe um run", K::Blocked, "Já existe um run"},
      {"error", K::Error, ""},
      {"iniciado run-1", std::nullopt, ""},
  };
  for (auto& c : cases) {
    auto r = supervisor_line_parse(c.line);
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.line;
    if (r) {
      EXPECT_EQ(r->kind, *c.kind) << c.line;
      EXPECT_EQ(r->text, c.text) << c.line;
    }
  }
  // The leading blank and the final line break vanish.
  EXPECT_EQ(supervisor_line({SupervisorReport::Kind::Error, " linha1\nlinha2\r\n"}), "error linha1 linha2\n");
}
