/*
 * Pins the exact text and JSON of history output against two fixed rows. run_row and session_row
 * build a fresh record on each call, and tests then change single fields, so a later expectation
 * depends on the changes made before it. No store is opened: the tests cover formatting and
 * serialising alone.
 */
#include "src/cli/history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/cli/output.h"

using namespace nv;
using namespace nv::cli;

namespace {

store::RunRow run_row() {
  store::RunRow r;
  r.id = 7;
  r.project_path = "/p";
  r.run_id = "run-0102-030405";
  r.input = ".spec/features/x/PHASES.md";
  r.engine = "claude";
  // The members are out of order on purpose of the check below: the detail line expects "engine"
  // before "model".
  r.options = Json{{"model", "opus"}, {"engine", "claude"}};
  // Second 0 prints as 1970-01-01 00:00:00. ended_at stays unset, which gives the dash after the
  // arrow.
  r.started_at = 0;
  r.status = "finished";
  r.tokens_in = 1;
  r.tokens_out = 2;
  r.tokens_cache_read = 3;
  r.tokens_cache_create = 4;
  r.cost_usd = 1.23456;
  r.origin = "cli";
  return r;
}

store::SessionRow session_row() {
  store::SessionRow s;
  s.id = 3;
  s.project_path = "/p";
  s.command = "chat";
  s.session_id = "abc";
  s.started_at = 86400;
  // 61 seconds after the start at 86400 (one full day), hence 00:01:01 on 1970-01-02.
  s.ended_at = 86461;
  s.tokens = Json{{"out", 2}, {"in", 1}};
  s.engine = "codex";
  s.title = "Conversa";
  return s;
}

}  // namespace

TEST(HistoryLines, RunAndSessionColumns) {
  auto r = run_row();
  EXPECT_EQ(history_run_line(r), "run-0102-030405  finished   cli      claude  1970-01-01 00:00:00 → —  10 tokens  "
                                 "US$ 1.2346  .spec/features/x/PHASES.md");
  // Shorter than the engine column of 4, so two padding blanks appear before the two separating
  // ones.
  r.engine = "ab";
  r.ended_at = 60;
  r.cost_usd = 0;
  r.status = "running";
  EXPECT_EQ(history_run_line(r), "run-0102-030405  running    cli      ab    1970-01-01 00:00:00 → 1970-01-01 "
                                 "00:01:00  10 tokens  US$ 0.0000  .spec/features/x/PHASES.md");
  auto s = session_row();
  EXPECT_EQ(history_session_line(s), "session:3     chat        codex   1970-01-02 00:00:00 → 1970-01-02 00:01:01  "
                                     "modelo não informado  custo não informado");
  s.model = "gpt-5";
  s.cost_usd = 0.5;
  s.ended_at.reset();
  // Five digits exceed the id column of 4; the id must stay whole and just push the line right.
  s.id = 12345;
  EXPECT_EQ(history_session_line(s),
            "session:12345  chat        codex   1970-01-02 00:00:00 → —  gpt-5  US$ 0.5000");
}

TEST(HistoryRecords, ListingLeavesOutWhatOnlyShowPrints) {
  auto s = session_row();
  // JSON has no infinity, so the cost has to come out as null in both forms.
  s.cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json_dump(history_session_value(s, true)),
            R"({"command":"chat","costUsd":null,"endedAt":86461,"engine":"codex","id":3,"model":null,)"
            R"("projectPath":"/p","sessionId":"abc","startedAt":86400,"tokens":{"in":1,"out":2}})");
  EXPECT_EQ(json_dump(history_session_value(s, false)),
            R"({"command":"chat","conversationId":null,"costUsd":null,"endedAt":86461,"engine":"codex","id":3,)"
            R"("model":null,"projectPath":"/p","sessionId":"abc","startedAt":86400,"title":"Conversa",)"
            R"("tokens":{"in":1,"out":2},"worktreePath":null})");
}

TEST(HistoryRecords, ShowLinesAreSortedAndAligned) {
  auto lines = history_detail_lines(store::run_row_serialise(run_row()));
  ASSERT_EQ(lines.size(), 15u);
  // The detail line keeps the full cost, where the run line rounds it to four decimals.
  EXPECT_EQ(lines[0], "costUsd            1.23456");
  EXPECT_EQ(lines[1], "endedAt            —");
  EXPECT_EQ(lines[5], R"(options            {"engine":"claude","model":"opus"})");
  EXPECT_EQ(lines[9], "startedAt          0 (1970-01-01 00:00:00)");
  EXPECT_EQ(lines[11], "tokensCacheCreate  4");
}
