#include "src/cli/run_readers.h"

#include <gtest/gtest.h>

using namespace nv;
using namespace nv::cli;

TEST(RunReaders, Timestamps) {
  auto base = timestamp_parse("2026-03-01T12:30:00Z");
  ASSERT_TRUE(base);
  struct { const char* text; std::optional<std::int64_t> delta; } cases[] = {
      {"2026-03-01 12:30:00", 0},
      {"2026-03-01T12:30:00.123Z", 0},
      {" 2026-03-01T12:30 ", 0},
      {"2026-03-01T12:30:00-03:00", 3 * 3600},
      {"2026-03-01T12:30:00+0530", -(5 * 3600 + 30 * 60)},
      {"2026-03-01T12:30:00+05:30", -(5 * 3600 + 30 * 60)},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-03-32T00:00:00Z", std::nullopt},
      {"2026-03-01", std::nullopt},
      {"", std::nullopt},
      {"2026-03-01T12:30:00+5", std::nullopt},
  };
  for (auto& c : cases) {
    auto v = timestamp_parse(c.text);
    if (!c.delta) EXPECT_FALSE(v) << c.text;
    else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v - *base, *c.delta) << c.text;
    }
  }
  EXPECT_EQ(*timestamp_parse("2026-02-31T00:00:00Z"), *timestamp_parse("2026-03-03T00:00:00Z"));
  EXPECT_EQ(*timestamp_parse("1970-01-01T00:00:00Z"), 0);
}

TEST(RunReaders, TextFieldsAndLeadingIntegers) {
  Json meta = {{"tokens_in", " 1.2k "}, {"tokens_out", "n/a"}, {"tokens_cache_read", ""},
               {"tokens_cache_create", "-5"}, {"cost_usd", "0.5"}, {"n", "+7"}, {"big", "4294967296"}};
  EXPECT_EQ(*json_text_field(meta, "tokens_in"), "1.2k");
  EXPECT_FALSE(json_text_field(meta, "tokens_cache_read"));
  EXPECT_FALSE(json_text_field(Json::array(), "x"));
  EXPECT_EQ(*json_u32_text_field(meta, "n"), 7u);
  EXPECT_FALSE(json_u32_text_field(meta, "big"));
  struct { std::optional<std::string> in; std::int64_t out; } ints[] = {
      {"123 tokens", 123}, {"12.7", 12}, {"+5", 0}, {"abc", 0}, {"-", 0}, {"-4x", -4}, {std::nullopt, 0},
      {"99999999999999999999", 0}};
  for (auto& c : ints) EXPECT_EQ(leading_integer(c.in), c.out) << c.in.value_or("<none>");
  auto t = run_tokens(meta);
  EXPECT_EQ(t.in, 1);
  EXPECT_EQ(t.out, 0);
  EXPECT_EQ(t.cache_create, -5);
  EXPECT_EQ(t.total(), 1u);  // negative counts stay out of the total
  EXPECT_EQ(*run_cost(meta), 0.5);
  EXPECT_FALSE(run_cost(Json{{"cost_usd", "inf"}}));
  EXPECT_FALSE(run_cost(Json{{"cost_usd", "abc"}}));
}

TEST(RunReaders, SnapshotPhases) {
  Json ok = {{"matched", true},
             {"state", {{"run", {{"phases", Json::array({Json{{"num", 1}, {"title", "Base"}, {"status", "ok"}},
                                                          Json::array({2, "Dois", "failed", 2, "m", "high"})})}}}}}};
  auto phases = run_snapshot_phases(ok);
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0].title, "Base");
  EXPECT_EQ(phases[1].num, 2u);
  EXPECT_EQ(*phases[1].attempt, 2u);
  EXPECT_EQ(*phases[1].effort, "high");
  Json not_matched = ok;
  not_matched["matched"] = false;
  Json null_phases = ok;
  null_phases["state"]["run"]["phases"] = nullptr;
  Json missing_num = ok;
  missing_num["state"]["run"]["phases"][0].erase("num");
  Json too_long = ok;
  too_long["state"]["run"]["phases"][1].push_back("x");
  for (auto* bad : {&not_matched, &null_phases, &missing_num, &too_long}) EXPECT_TRUE(run_snapshot_phases(*bad).empty());
}
