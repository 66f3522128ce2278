/*
 * Checks how the status command turns a lock and an optional state into a view, how that view
 * becomes JSON or text lines, and how core messages are sorted into kinds. The tests feed
 * hand-made locks and literal JSON to these functions and compare the results, so no core process
 * or store takes part. The lock gives the base values, and the state is laid over them where its
 * members have usable types.
 */
#include "src/cli/status_view.h"

#include <gtest/gtest.h>

using namespace nv;
using namespace nv::cli;

namespace {
// started_at is 0 so that a start taken from the state, such as 100, can be told from the lock's.
core_link::LockInfo lock_of(std::string run) {
  core_link::LockInfo l;
  l.pid = 10;
  l.run_id = std::move(run);
  l.origin = "gui";
  l.started_at = 0;
  return l;
}
}  // namespace

TEST(StatusView, FromLockAloneAndFromState) {
  auto v = run_status_view("/p", lock_of(""), nullptr);
  EXPECT_EQ(json_dump(status_json("/p", v)),
            R"({"project":"/p","active":{"runId":"","origin":"gui","status":"running","phase":{"current":0,"total":0,"title":""},"activity":"","tokensTotal":0,"costUsd":0.0,"startedAt":0}})");
  EXPECT_EQ(json_dump(status_json("/p", std::nullopt)), R"({"project":"/p","active":null})");

  // The total is given as text and must come out as 7, not as the length 1 of the phase list. The
  // live activity wins over the one in meta, and the lock's r1 wins over r-meta.
  Json state = {{"run", {{"meta", {{"phase_total", "7"}, {"run", "r-meta"}, {"started", "12ab"}, {"activity", "meta"}}}}},
                {"live", {{"phase", 3}, {"activity", "testando"}}},
                {"merged", {{"phases", Json::array({Json{{"num", 3}, {"title", "Terceira"}}})},
                            {"costTotal", 1.5}, {"tokensTotal", 42}, {"waiting", true}}}};
  auto s = run_status_view("/p", lock_of("r1"), &state);
  EXPECT_EQ(s.phase_current, 3u);
  EXPECT_EQ(s.phase_total, 7u);
  EXPECT_EQ(s.phase_title, "Terceira");
  EXPECT_EQ(s.activity, "testando");
  EXPECT_EQ(s.status, "waiting");
  EXPECT_EQ(s.run_id, "r1");
  EXPECT_EQ(s.started_at, 0);  // "12ab" is not a number: the lock's value stays
  auto lines = status_lines(s, false);
  EXPECT_EQ(lines, (std::vector<std::string>{"r1 (gui) — waiting", "fase 3/7 Terceira", "atividade: testando",
                                             "tokens: 42 — custo: US$ 1.5000", "início: 1970-01-01 00:00:00"}));
  // Only the text line pads the cost to four decimals; the JSON keeps 1.5.
  EXPECT_NE(json_dump(status_json("/p", s)).find("\"costUsd\":1.5"), std::string::npos);
}

TEST(StatusView, NoPhaseListNoTotalLeavesThePhaseLineOut) {
  Json state = {{"live", {{"phase", 2}}}, {"run", {{"meta", {{"started", "+100"}}}}}};
  auto s = run_status_view("/p", lock_of("r1"), &state);
  EXPECT_EQ(s.phase_current, 2u);
  EXPECT_EQ(s.phase_total, 0u);
  EXPECT_EQ(s.started_at, 100);
  auto lines = status_lines(s, false);
  // The header, tokens and start lines remain, as an empty activity drops its line too.
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("tokens:", 0), 0u);
}

TEST(StatusView, CoreMessagesOfAnyShape) {
  struct Case {
    const char* line;
    SnapshotReply::Kind kind;
    std::string error;
  } cases[] = {
      {R"({"type":"run.snapshot","project":"/p","runId":"r1","matched":true})", SnapshotReply::Answer, ""},
      {R"({"type":"run.snapshot","project":"/q","runId":"r1"})", SnapshotReply::Other, ""},
      {R"({"type":"run.snapshot","project":"/p","runId":"r2"})", SnapshotReply::Other, ""},
      {R"({"type":7,"project":"/p","runId":"r1"})", SnapshotReply::Other, ""},
      {R"({"type":"run.snapshot","project":["/p"],"runId":"r1"})", SnapshotReply::Other, ""},
      {R"({"type":"run.snapshot","project":"/p","runId":{"id":"r1"}})", SnapshotReply::Other, ""},
      {R"({"type":"error","context":"runner","message":"sem harness"})", SnapshotReply::Failure, "sem harness"},
      {R"({"type":"error","context":"runner","message":3})", SnapshotReply::Failure, "erro do norvane-core"},
      {R"({"type":"error","context":false,"message":"x"})", SnapshotReply::Other, ""},
      {R"(["run.snapshot"])", SnapshotReply::Other, ""},
      {R"("texto")", SnapshotReply::Other, ""},
  };
  // A message of another project or run is Other, and so is one whose identifying member has the
  // wrong type. A runner error stays a Failure even when its message is 3, with a default text in
  // its place.
  for (const auto& c : cases) {
    auto r = snapshot_reply(*json_parse(c.line), "/p", "r1");
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }

  std::string why;
  EXPECT_NE(snapshot_state(*json_parse(R"({"matched":true,"state":{}})"), &why), nullptr);
  for (const char* no : {R"({"matched":"yes","state":{},"reason":"x"})", R"({"matched":true,"state":[],"reason":"x"})",
                         R"({"matched":false,"reason":"x"})"}) {
    EXPECT_EQ(snapshot_state(*json_parse(no), &why), nullptr) << no;
    EXPECT_EQ(why, "x") << no;
  }
  // The reason 5 is not text, so the "x" left by the loop must be overwritten with "?".
  EXPECT_EQ(snapshot_state(*json_parse(R"({"matched":1,"reason":5})"), &why), nullptr);
  EXPECT_EQ(why, "?");
}
