/*
 * Runs the metrics_dataset command through a dispatcher against a store in a temporary folder, so
 * argument decoding, the SQL and the JSON text are checked together. Each test builds its own
 * fixture, which seeds the same few runs, phases and sessions. The expected ids, phase counts and
 * orders all derive from those seeded rows, so changing one row can shift several tests.
 */
#include "src/store/metrics.h"

#include <gtest/gtest.h>

#include "src/bus/dispatcher.h"
#include "src/store/commands.h"
#include "src/store/test_support.h"

using namespace nv;
using namespace nv::app;
using namespace nv::store;
using namespace nv::store::testing;

namespace {

// Project /p worked in its folder and in one worktree; /p/sub is another project that
// merely lies inside it; /q has only old work.
struct MetricsFixture {
  // Declared first so that it is destroyed last, after the dispatcher and the store that use the
  // folder.
  TempDir dir;
  std::shared_ptr<Store> store = store_open(dir.path);
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};

  // The store is handed to the dispatcher's states before any call, because the command has no
  // other way to reach it here.
  MetricsFixture() {
    register_history_commands(d);
    d.states().manage(store);
    // Start times differ between runs (5, 100, 150, 200), and ids do not follow them, so ordering
    // by time is distinguishable from ordering by id. Phases of run 1 go in as 2 then 1 for the
    // same reason.
    store->with([](Db& db) {
      db.exec(R"sql(
INSERT INTO worktrees (id, project_path, path, branch, base_branch, base_commit, kind, status, created_at)
  VALUES ('w1', '/p', '/dados/worktrees/p-1', 'nv/run-1', 'main', 'abc', 'run', 'ativa', 1);
INSERT INTO runs (id, project_path, run_id, input, engine, model, started_at, ended_at, status, tokens_in, cost_usd)
  VALUES (1, '/p', 'r1', 'PHASES.md', 'claude', 'sonnet', 100, 160, 'finished', 10, 1.5),
         (2, '/dados/worktrees/p-1', 'r2', 'PHASES.md', 'codex', NULL, 200, NULL, 'running', 0, 0),
         (3, '/p/sub', 'r3', 'PHASES.md', 'claude', NULL, 150, 151, 'failed', 0, 0.25),
         (4, '/q', 'r4', 'PHASES.md', 'claude', NULL, 5, 6, 'finished', 0, 0);
INSERT INTO run_phases (run_row_id, num, title, status, attempt)
  VALUES (1, 2, 'Login', 'failed', 2), (1, 1, 'Cadastro', 'done', 1), (2, 1, 'Busca', 'running', 1), (4, 1, 'Velha', 'done', 1);
INSERT INTO sessions (id, project_path, command, model, started_at, ended_at, cost_usd, tokens_json, engine)
  VALUES (7, '/p', 'chat', 'sonnet', 120, 130, NULL, 'não é json', 'claude'),
         (8, '/dados/worktrees/p-1', 'planning', NULL, 210, NULL, 0.75, '{"input_tokens":5}', 'codex');
)sql");
      return 0;
    });
  }
  Json data(const std::string& query) {
    Invocation inv;
    inv.name = "metrics_dataset";
    // The query is spliced in as JSON text, so it must itself be valid JSON.
    inv.payload = Json::parse(R"({"query":)" + query + "}");
    auto [ok, text] = d.call_now(inv);
    EXPECT_TRUE(ok) << text;
    // A failed call is already recorded above; returning null avoids parsing its error text as a
    // dataset.
    return ok ? Json::parse(text) : Json();
  }
  // Counterpart of data for calls that must fail: success is recorded as a test failure and the
  // text is returned for matching.
  std::string error(const std::string& query) {
    Invocation inv;
    inv.name = "metrics_dataset";
    inv.payload = Json::parse(R"({"query":)" + query + "}");
    auto [ok, text] = d.call_now(inv);
    EXPECT_FALSE(ok);
    return text;
  }
};

// Keeps the rows' order, so comparing the result checks sorting as well as membership.
std::vector<std::int64_t> ids(const Json& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r["id"].get<std::int64_t>());
  return out;
}

}  // namespace

TEST(MetricsDataset, AProjectGathersItsWorktreesWork) {
  MetricsFixture f;
  Json all = f.data(R"({"project":"/p","from":0,"to":1000})");
  EXPECT_EQ(ids(all["runs"]), (std::vector<std::int64_t>{1, 2}));
  // Run 2 is stored under the worktree folder, yet is reported under the project.
  EXPECT_EQ(all["runs"][1]["project"], "/p");
  // Comparing the dump pins member names, their order and the explicit nulls at once.
  EXPECT_EQ(all["runs"][0].dump(),
            R"({"id":1,"project":"/p","runId":"r1","engine":"claude","model":"sonnet","cardId":null,"startedAt":100,)"
            R"("endedAt":160,"status":"finished","tokensIn":10,"tokensOut":0,"tokensCacheRead":0,"tokensCacheCreate":0,"costUsd":1.5})");
  EXPECT_EQ(ids(all["sessions"]), (std::vector<std::int64_t>{7, 8}));
  // A stored token text that is not JSON reads as none; a missing cost stays missing.
  EXPECT_EQ(all["sessions"][0]["tokens"], Json::object());
  // Null rather than 0: an unknown cost must stay distinct from a free session.
  EXPECT_EQ(all["sessions"][0]["costUsd"], Json(nullptr));
  EXPECT_EQ(all["sessions"][1]["project"], "/p");
  EXPECT_EQ(all["sessions"][1].dump(),
            R"({"id":8,"project":"/p","command":"planning","engine":"codex","model":null,"cardId":null,"startedAt":210,)"
            R"("endedAt":null,"tokens":{"input_tokens":5},"costUsd":0.75})");
  EXPECT_EQ(all["phases"][0].dump(),
            R"({"runRowId":1,"num":1,"title":"Cadastro","status":"done","attempt":1,"model":null,"effort":null})");
  // Flattens the phases to "run.num" pairs, showing that they sort by run and then by number
  // despite the insertion order.
  std::string phases;
  for (const auto& p : all["phases"]) phases += std::to_string(p["runRowId"].get<int>()) + "." + std::to_string(p["num"].get<int>()) + " ";
  EXPECT_EQ(phases, "1.1 1.2 2.1 ");
  // Every project with work anywhere in time, never a worktree folder.
  EXPECT_EQ(all["projects"], Json::parse(R"(["/p","/p/sub","/q"])"));

  // The worktree folder is not a project of its own, and a folder inside /p is not /p.
  EXPECT_TRUE(f.data(R"({"project":"/dados/worktrees/p-1","from":0,"to":1000})")["runs"].empty());
  // Matching is by whole path, not by prefix, so /p/sub finds run 3 alone.
  EXPECT_EQ(ids(f.data(R"({"project":"/p/sub","from":0,"to":1000})")["runs"]), (std::vector<std::int64_t>{3}));
}

TEST(MetricsDataset, RangeAndRestrictions) {
  MetricsFixture f;
  // In the first case 200 to 200 keeps run 2, which starts exactly there, while session 8 at 210
  // falls out. A blank model restricts nothing, giving runs by start time and all four phases.
  // "sonnet" drops rows whose model is NULL, leaving run 1 with its two phases. The last range,
  // 101 to 199, misses /p's runs at 100 and 200 but holds session 7 at 120; its project also shows
  // that a no-break space is trimmed.
  struct {
    const char* query;
    std::vector<std::int64_t> runs;
    std::vector<std::int64_t> sessions;
    std::size_t phases;
  } cases[] = {
      {R"({"from":200,"to":200})", {2}, {}, 1},
      {R"({"from":0,"to":1000,"engine":"  codex "})", {2}, {8}, 1},
      {R"({"from":0,"to":1000,"model":""})", {4, 1, 3, 2}, {7, 8}, 4},
      {R"({"from":0,"to":1000,"model":"sonnet","project":null})", {1}, {7}, 2},
      {R"({"from":101,"to":199,"project":"  /p\u00a0"})", {}, {7}, 0},
  };
  for (auto& c : cases) {
    Json d = f.data(c.query);
    EXPECT_EQ(ids(d["runs"]), c.runs) << c.query;
    EXPECT_EQ(ids(d["sessions"]), c.sessions) << c.query;
    EXPECT_EQ(d["phases"].size(), c.phases) << c.query;
  }
}

TEST(MetricsDataset, RefusesABackwardRangeAndBadArguments) {
  MetricsFixture f;
  // Checked whole, as the text comes from the range test; 10 to 9 is the smallest backward step.
  EXPECT_EQ(f.error(R"({"from":10,"to":9})"), "invalid_range: período inválido (início 10 depois do fim 9)");
  EXPECT_NE(f.error(R"({"from":10})").find("missing field `to`"), std::string::npos);
  // A number written as a string is refused, not converted.
  EXPECT_NE(f.error(R"({"from":"10","to":20})").find("invalid type: string \"10\", expected i64"), std::string::npos);
  EXPECT_NE(f.error(R"({"from":1,"to":2,"engine":3})").find("invalid type: integer `3`, expected a string"), std::string::npos);
}
