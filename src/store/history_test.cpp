/*
 * Exercises the history store on a real database in a temporary directory, mostly by sending JSON
 * payloads through the dispatcher and comparing the exact answer text. What was stored is then
 * checked with plain SQL on the database file, apart from the store's own readers. Each fixture
 * starts with an empty database, so row ids count from 1 and expected values can be written as
 * literals. Damaged or old data is planted with direct SQL, because the store's write operations
 * would refuse or normalise it. The last tests cover a locked database, two processes writing at
 * once, and the agreement of the two ways of producing the list text.
 */
#include "src/store/history.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/timefmt.h"
#include "src/bus/dispatcher.h"
#include "src/store/commands.h"
#include "src/store/prefs.h"
#include "src/store/test_support.h"

using namespace nv;
using namespace nv::app;
using namespace nv::store;
using namespace nv::store::testing;

namespace {

// Members are initialised in the order declared: `dir` has to come before `store`, which opens a
// database inside it, and on destruction the store is released before the directory.
struct HistoryFixture {
  TempDir dir;
  std::shared_ptr<Store> store = store_open(dir.path);
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};

  HistoryFixture() {
    nv::store::register_store_commands(d);
    nv::store::register_history_commands(d);
    // The handlers look the store up in this registry, so commands sent through `call` and direct
    // calls on `store` work on the same object.
    d.states().manage(store);
  }
  // "ok <json>" or "err <text>".
  std::string call(const std::string& name, const std::string& payload) {
    Invocation inv;
    inv.name = name;
    inv.payload = Json::parse(payload);
    // The prefix for a success is exactly three characters, and tests rely on that when they take
    // a row id with `substr(3)`.
    auto [ok, text] = d.call_now(inv);
    return (ok ? "ok " : "err ") + text;
  }
  // Joins the result rows with " / "; within a row the columns are separated by "|" and a NULL
  // shows as "∅". No rows gives an empty string. A first row whose text is empty also leaves no
  // separator behind it.
  std::string rows(const std::string& sql) {
    std::string out;
    for (const auto& r : raw_rows(dir.db(), sql)) out += (out.empty() ? "" : " / ") + r;
    return out;
  }
  // Inserts directly, not through the command, so no origin is set and the row reads back as
  // "unknown". The run id is the same for each call; tests tell the rows apart by the returned row
  // id.
  std::int64_t run(const std::string& project = "/p", std::int64_t started = 100) {
    RunRecord r{.project_path = project, .run_id = "run-1", .input = "PHASES.md", .engine = "claude"};
    r.started_at = started;
    return history_insert_run(*store, r);
  }
  // Returns the exception's text, or an empty string when nothing was thrown, so a call that
  // wrongly succeeds shows up as a mismatch with the expected message.
  template <class F>
  std::string error_of(F&& fn) {
    try {
      fn();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

// `extra` is spliced in right after the engine member, so it must be empty or begin with a comma.
std::string record_run(const std::string& extra) {
  return R"({"record":{"projectPath":"/p","runId":"run-0101-120000","input":"PHASES.md","engine":"claude")" + extra +
         "}}";
}

}  // namespace

TEST(History, RecordedRunListsWithItsMembersInOrder) {
  HistoryFixture f;
  EXPECT_EQ(f.call("history_record_run",
                   record_run(R"(,"options":{"b":true,"a":{"d":[{"y":2,"x":1}],"c":1}},"startedAt":100,"origin":"cli")")),
            "ok 1");
  // Keys are sorted before they are stored, also in objects inside arrays: `{"y":2,"x":1}` becomes
  // `{"x":1,"y":2}`. The payload said "cli", yet the command stores "gui".
  EXPECT_EQ(f.rows("SELECT options_json, origin, status FROM runs"),
            R"({"a":{"c":1,"d":[{"x":1,"y":2}]},"b":true}|gui|running)");
  EXPECT_EQ(f.call("history_list", "{}"),
            R"(ok {"runs":[{"id":1,"projectPath":"/p","runId":"run-0101-120000","input":"PHASES.md","engine":"claude",)"
            R"("options":{"a":{"c":1,"d":[{"x":1,"y":2}]},"b":true},"startedAt":100,"endedAt":null,"status":"running",)"
            R"("tokensIn":0,"tokensOut":0,"tokensCacheRead":0,"tokensCacheCreate":0,"costUsd":0.0,"origin":"gui"}],)"
            R"("sessions":[]})");
  EXPECT_EQ(f.call("history_record_session",
                   R"({"record":{"projectPath":"/p","command":"chat","startedAt":5,"tokens":{"out":2,"in":1},)"
                   R"("costUsd":1,"title":"t","conversationId":"conv-0001"}})"),
            "ok 1");
  // Cuts the answer at the sessions member, since the run was compared above. The cost given as
  // the integer 1 comes back as 1.0, and the omitted engine reads as "claude".
  std::string listed = f.call("history_list", R"({"project":"/p"})");
  EXPECT_EQ(listed.substr(listed.find("\"sessions\"")),
            R"("sessions":[{"id":1,"projectPath":"/p","command":"chat","sessionId":null,"model":null,"startedAt":5,)"
            R"("endedAt":null,"costUsd":1.0,"tokens":{"in":1,"out":2},"engine":"claude","worktreePath":null,)"
            R"("title":"t","conversationId":"conv-0001"}]})");
}

TEST(History, ListingOrderFiltersAndDamagedColumns) {
  HistoryFixture f;
  f.run("/p", 100);
  f.run("/p", 200);
  f.run("/p", 200);  // same start: the higher row id first
  f.run("/q", 150);
  // Plain SQL gets past the insert rules and plants what they would never store: broken JSON and a
  // missing origin.
  f.store->with([](Db& db) {
    db.exec("UPDATE runs SET options_json = '{broken', origin = NULL WHERE id = 4");
    db.exec("INSERT INTO sessions (project_path, command, started_at, tokens_json) VALUES ('/q', 'chat', 1, 'nope')");
  });
  auto ids = [](const HistoryList& l) {
    std::string out;
    for (const auto& r : l.runs) out += std::to_string(r.id) + " ";
    return out;
  };
  // Newest start first: runs 2 and 3 both start at 200, so 3 precedes 2, then run 4 at 150 and run
  // 1 at 100.
  EXPECT_EQ(ids(history_list_rows(*f.store, std::nullopt, std::nullopt)), "3 2 4 1 ");
  EXPECT_EQ(ids(history_list_rows(*f.store, "/p", std::nullopt)), "3 2 1 ");
  EXPECT_EQ(ids(history_list_rows(*f.store, "/p", 2)), "3 2 ");
  // The largest unsigned value does not fit SQLite's signed 64-bit integers, where a plain
  // conversion would give -1. It has to behave as a limit nobody reaches.
  EXPECT_EQ(ids(history_list_rows(*f.store, std::nullopt, UINT64_MAX)), "3 2 4 1 ");
  EXPECT_EQ(f.call("history_list", R"({"project":"/none"})"), R"(ok {"runs":[],"sessions":[]})");
  EXPECT_EQ(f.call("history_list", R"({"project":null})"), f.call("history_list", "{}"));
  auto q = history_list_rows(*f.store, "/q", std::nullopt);
  // Unreadable JSON in one column becomes an empty object, so a damaged row does not take the rest
  // of the list with it.
  EXPECT_EQ(json_dump(q.runs[0].options), "{}");
  EXPECT_EQ(q.runs[0].origin, "unknown");
  EXPECT_EQ(json_dump(q.sessions[0].tokens), "{}");
  // A value of the wrong storage class fails the whole listing.
  f.store->with([](Db& db) { db.exec("UPDATE runs SET started_at = 'ontem' WHERE id = 1"); });
  // `rfind` with position 0 tests for a prefix, leaving the end of the message open. Column
  // numbers count from zero in kRunColumns, where started_at is the seventh name.
  EXPECT_EQ(f.call("history_list", "{}").rfind("err tipo de coluna inválido: TEXT na coluna 6 (started_at)", 0), 0u);
}

TEST(History, InsertRunRules) {
  HistoryFixture f;
  // Taken before the insert, so the start time chosen by the store can be bracketed between two
  // clock readings without assuming an exact second.
  std::int64_t before = now_seconds();
  // An explicit null start counts as absent and becomes the current time. The card id loses its
  // surrounding spaces before it is stored.
  EXPECT_EQ(f.call("history_record_run", record_run(R"(,"startedAt":null,"cardId":"  card-1 ")")), "ok 1");
  std::int64_t started = std::stoll(f.rows("SELECT started_at FROM runs WHERE id = 1"));
  EXPECT_GE(started, before);
  EXPECT_LE(started, now_seconds());
  EXPECT_EQ(f.rows("SELECT card_id FROM runs WHERE id = 1"), "card-1");

  // A blank card id falls back to the project's active card; a worktree maps to its project.
  prefs_write(*f.store, "trello.activeCard:/p", Json{{"cardId", "active-9"}, {"name", "n"}});
  f.store->with([](Db& db) {
    // Registers /wt/1 as a worktree of /p, so a run recorded under /wt/1 should find the card set
    // for /p.
    db.exec("INSERT INTO worktrees VALUES ('w1','/p','/wt/1','norvane/x','main','abc','run',NULL,NULL,'ativa',NULL,1,NULL)");
  });
  struct Case {
    std::string project, card, stored;
  } cases[] = {
      {"/p", R"(,"cardId":"   ")", "active-9"},
      {"/wt/1", "", "active-9"},
      {"/other", "", "∅"},
      {"/p", R"(,"cardId":"own")", "own"},
  };
  // A given card id wins over the active one, a blank one counts as not given, and /other has no
  // active card, so its column stays NULL.
  for (const auto& c : cases) {
    std::string payload = R"({"record":{"projectPath":")" + c.project + R"(","runId":"r","input":"i","engine":"e")" +
                          c.card + "}}";
    std::string answer = f.call("history_record_run", payload);
    // Stops here on an error answer; otherwise its text would be pasted into the SQL below as if
    // it were a row id.
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    EXPECT_EQ(f.rows("SELECT card_id FROM runs WHERE id = " + answer.substr(3)), c.stored) << payload;
  }
  prefs_write(*f.store, "trello.activeCard:/p", Json{{"cardId", "  "}});
  // An active card whose stored id is blank counts as no card, so NULL is stored and not the
  // spaces.
  EXPECT_EQ(f.rows("SELECT card_id FROM runs WHERE id = " + f.call("history_record_run", record_run("")).substr(3)), "∅");

  // The command line gives its own origin; anything else is refused.
  RunRecord cli{.project_path = "/p", .run_id = "r", .input = "i", .engine = "codex", .origin = "cli"};
  EXPECT_EQ(f.rows("SELECT origin FROM runs WHERE id = " + std::to_string(history_insert_run(*f.store, cli))), "cli");
  cli.origin = "web";
  // The origin is checked when the row is inserted, and the message lists the accepted values.
  EXPECT_EQ(f.error_of([&] { history_insert_run(*f.store, cli); }), "origem de run inválida: `web` (esperado um de gui, cli)");
}

TEST(History, UpdatesTouchOnlyWhatTheyCarry) {
  HistoryFixture f;
  auto id = std::to_string(f.run());
  // `u` is the whole update object, so each check below spells out only the members it sends.
  auto upd = [&](const std::string& u) { return f.call("history_update_run", R"({"id":)" + id + R"(,"update":)" + u + "}"); };
  const char* cols = "SELECT status, ended_at, tokens_in, tokens_out, tokens_cache_read, tokens_cache_create, cost_usd, model FROM runs";
  EXPECT_EQ(upd(R"({"status":"finished","tokensIn":10,"tokensOut":20,"tokensCacheRead":30,"tokensCacheCreate":40,"costUsd":1.25,"model":"m"})"),
            "ok null");
  EXPECT_EQ(f.rows(cols), "finished|∅|10|20|30|40|1.25|m");
  EXPECT_EQ(upd(R"({"endedAt":500})"), "ok null");
  // Only ended_at has changed; members absent from the update leave their columns as they were.
  EXPECT_EQ(f.rows(cols), "finished|500|10|20|30|40|1.25|m");
  // The stored word is "cancelado", so "cancelled" is refused. The end time 600 sent along with it
  // must not be stored either: the next comparison still shows 500.
  EXPECT_EQ(upd(R"({"status":"cancelled","endedAt":600})"),
            "err status de run inválido: `cancelled` (esperado um de running, finished, failed, cancelado)");
  EXPECT_EQ(upd(R"({"model":""})"), "ok null");  // a given model is stored even when empty
  EXPECT_EQ(f.rows(cols), "finished|500|10|20|30|40|1.25|");
  EXPECT_EQ(f.call("history_update_run", R"({"id":999,"update":{"status":"failed","phases":[{"num":1,"status":"done"}]}})"),
            "err run 999 não existe no histórico");
  // The update for the unknown run carried a phase. None may remain, or it would belong to a run
  // that does not exist.
  EXPECT_EQ(f.rows("SELECT count(*) FROM run_phases"), "0");
  EXPECT_EQ(f.rows(cols), "finished|500|10|20|30|40|1.25|");
}

TEST(History, PhasesReplaceTheRunsPhasesAndPickItsModel) {
  // Without a given model, the run takes the one most of its phases name. In the first case "a"
  // has phases 1 and 4 and "b" has 2 and 3, two each, so "a" wins by holding the lowest number.
  // Blank models are stored as NULL and not counted, but " x " keeps its spaces. When phase 1 is
  // sent twice the second entry stays, and as it names no model the run's is NULL.
  struct Case {
    const char* name;
    std::string phases;  // the "phases" array
    std::string model;   // the update's "model" member, or empty
    std::string run_model;
    std::string stored;  // num|status|attempt|model|effort of each phase row
  } cases[] = {
      {"tie goes to the lowest phase",
       R"([{"num":1,"status":"done","model":"a"},{"num":2,"status":"done","model":"b"},{"num":3,"status":"done","model":"b"},{"num":4,"status":"done","model":"a"}])",
       "", "a", "1|done|0|a|∅ / 2|done|0|b|∅ / 3|done|0|b|∅ / 4|done|0|a|∅"},
      {"most frequent wins", R"([{"num":1,"status":"done","model":"a"},{"num":2,"status":"done","model":"b"},{"num":3,"status":"done","model":"b"}])",
       "", "b", "1|done|0|a|∅ / 2|done|0|b|∅ / 3|done|0|b|∅"},
      {"order is by phase number, not array position",
       R"([{"num":4,"status":"done","model":"b"},{"num":1,"status":"done","model":"a"}])", "", "a",
       "1|done|0|a|∅ / 4|done|0|b|∅"},
      {"blank model and effort are stored empty and not counted",
       R"([{"num":1,"status":"failed","model":"   ","effort":" ","attempt":2,"title":"Um"},{"num":2,"status":"skipped","model":" x ","effort":"high"}])",
       "", " x ", "1|failed|2|∅|∅ / 2|skipped|0| x |high"},
      {"no phase model leaves none", R"([{"num":1,"status":"pending"}])", "", "∅", "1|pending|0|∅|∅"},
      {"empty phases clear phases and model", "[]", "", "∅", ""},
      {"given model wins", R"([{"num":1,"status":"done","model":"a"}])", R"(,"model":"z")", "z", "1|done|0|a|∅"},
      {"repeated number keeps the later phase",
       R"([{"num":1,"status":"done","title":"x"},{"num":1,"status":"running","title":"y"}])", "", "∅", "1|running|0|∅|∅"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFixture f;
    auto id = std::to_string(f.run());
    // Plants an old model and a phase 9 that no case sends. If either survived, the update would
    // have merged with the earlier state where it should replace it.
    f.store->with([&](Db& db) {
      db.exec("UPDATE runs SET model = 'old'");
      db.exec("INSERT INTO run_phases (run_row_id, num, status) VALUES (" + id + ", 9, 'done')");
    });
    // The case's model text carries its own leading comma, because it follows the phases array
    // inside the update object.
    EXPECT_EQ(f.call("history_update_run", R"({"id":)" + id + R"(,"update":{"phases":)" + c.phases + c.model + "}}"),
              "ok null");
    EXPECT_EQ(f.rows("SELECT model FROM runs"), c.run_model);
    EXPECT_EQ(f.rows("SELECT num, status, attempt, model, effort FROM run_phases ORDER BY num"), c.stored);
  }
}

TEST(History, BadPhasesRefuseTheWholeUpdate) {
  // A missing status is not a decoding error: it arrives as an empty string and is refused as an
  // invalid status. In the last case both values are wrong and the status is reported, so it is
  // checked before the attempt.
  struct Case {
    std::string phases, error;
  } cases[] = {
      {R"([{"num":1,"status":"done"},{"num":2,"status":"done","attempt":-1}])",
       "tentativa de fase inválida: -1 (esperado ≥ 0)"},
      {R"([{"num":1,"status":"done"},{"num":2}])",
       "status de fase inválido: `` (esperado um de pending, running, done, failed, skipped)"},
      {R"([{"num":1,"status":"Done","attempt":-1}])",
       "status de fase inválido: `Done` (esperado um de pending, running, done, failed, skipped)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phases);
    HistoryFixture f;
    auto id = std::to_string(f.run());
    EXPECT_EQ(f.call("history_update_run", R"({"id":)" + id + R"(,"update":{"status":"finished","phases":)" + c.phases + "}}"),
              "err " + c.error);
    // The update is all or nothing: the valid status "finished" and the valid first phase are
    // dropped together with the bad phase.
    EXPECT_EQ(f.rows("SELECT status FROM runs"), "running");
    EXPECT_EQ(f.rows("SELECT count(*) FROM run_phases"), "0");
  }
}

TEST(History, SessionsRecordAndUpdate) {
  HistoryFixture f;
  auto rec = [&](const std::string& r) { return f.call("history_record_session", R"({"record":)" + r + "}"); };
  const char* cols =
      "SELECT project_path, command, session_id, model, started_at, ended_at, cost_usd, tokens_json, engine, card_id, "
      "worktree_path, title, conversation_id FROM sessions";
  EXPECT_EQ(rec(R"({"projectPath":"/p","command":"chat","startedAt":10,"worktreePath":"/w","title":"T","conversationId":"conv-0001","cardId":"c"})"),
            "ok 1");
  // What the record left out gets its default: the tokens are an empty object and the engine is
  // "claude".
  EXPECT_EQ(f.rows(cols), "/p|chat|∅|∅|10|∅|∅|{}|claude|c|/w|T|conv-0001");
  // An end without title, worktree or conversation keeps them; the rest is rewritten.
  EXPECT_EQ(rec(R"({"id":1,"projectPath":"/p","command":"chat","sessionId":"s","model":"m","startedAt":10,"endedAt":20,"costUsd":0.5,"tokens":{"z":1,"a":{"y":1,"b":2}},"engine":"codex"})"),
            "ok 1");
  // The card id was not sent either and is kept as well. The token keys are sorted at both levels.
  EXPECT_EQ(f.rows(cols), R"(/p|chat|s|m|10|20|0.5|{"a":{"b":2,"y":1},"z":1}|codex|c|/w|T|conv-0001)");
  // A stored conversation id is never replaced.
  EXPECT_EQ(rec(R"({"id":1,"projectPath":"/p","command":"chat","startedAt":10,"conversationId":"conv-9999","title":"U","tokens":null})"),
            "ok 1");
  // Session id, model, end and cost go back to NULL and the engine to "claude", because this
  // record omits them. The new title replaces the old one. Tokens given as null are stored as the
  // JSON text null, not as an empty object.
  EXPECT_EQ(f.rows(cols), "/p|chat|∅|∅|10|∅|∅|null|claude|c|/w|U|conv-0001");
  // A missing one is filled in.
  EXPECT_EQ(rec(R"({"projectPath":"/p","command":"init","startedAt":11})"), "ok 2");
  // The first record of session 2 had no conversation id, so this one may set it; once set it
  // would stay.
  EXPECT_EQ(rec(R"({"id":2,"projectPath":"/p","command":"init","startedAt":11,"conversationId":"conv-0002"})"), "ok 2");
  EXPECT_EQ(f.rows("SELECT conversation_id FROM sessions WHERE id = 2"), "conv-0002");

  EXPECT_EQ(rec(R"({"projectPath":"/p","command":"chat","engine":"agent"})"),
            "err engine de sessão inválida: `agent` (esperado um de claude, codex, cursor)");
  EXPECT_EQ(rec(R"({"projectPath":"/p","command":"chat","conversationId":"../x"})"),
            "err identificação de conversa inválida: \"../x\"");
  // An id that matches no row is an error; the record is not inserted as a new session instead.
  EXPECT_EQ(rec(R"({"id":42,"projectPath":"/p","command":"chat"})"), "err sessão 42 não existe no histórico");
  // The three refused records left no row behind, so only sessions 1 and 2 exist.
  EXPECT_EQ(f.rows("SELECT count(*) FROM sessions"), "2");
}

TEST(History, ArgumentsAreDecodedStrictly) {
  HistoryFixture f;
  // Each expected text is the dispatcher's prefix, naming the argument and the command, followed
  // by the decoder's detail. The integer 9223372036854775808 is one above the largest signed
  // 64-bit value, so it is reported as an invalid value and not as a wrong type. A phase's model
  // may be left out but may not be null.
  struct Case {
    const char* command;
    std::string payload, error;
  } cases[] = {
      {"history_record_run", R"({"record":{"runId":"r","input":"i","engine":"e"}})",
       "invalid args `record` for command `history_record_run`: missing field `projectPath`"},
      {"history_record_run", R"({"record":"x"})",
       "invalid args `record` for command `history_record_run`: invalid type: string \"x\", expected struct RunRecord"},
      {"history_record_run", record_run(R"(,"startedAt":1.5)"),
       "invalid args `record` for command `history_record_run`: invalid type: floating point `1.5`, expected i64"},
      {"history_record_run", record_run(R"(,"startedAt":9223372036854775808)"),
       "invalid args `record` for command `history_record_run`: invalid value: integer `9223372036854775808`, expected i64"},
      {"history_record_run", R"({"record":{"projectPath":null,"runId":"r","input":"i","engine":"e"}})",
       "invalid args `record` for command `history_record_run`: invalid type: null, expected a string"},
      {"history_record_run", "{}",
       "invalid args `record` for command `history_record_run`: command history_record_run missing required key record"},
      {"history_update_run", R"({"id":"1","update":{}})",
       "invalid args `id` for command `history_update_run`: invalid type: string \"1\", expected i64"},
      {"history_update_run", R"({"id":1,"update":{"phases":[{"num":1,"status":"done","model":null}]}})",
       "invalid args `update` for command `history_update_run`: invalid type: null, expected a string"},
      {"history_update_run", R"({"id":1,"update":{"phases":[{"status":"done"}]}})",
       "invalid args `update` for command `history_update_run`: missing field `num`"},
      {"history_update_run", R"({"id":1,"update":{"phases":{"num":1}}})",
       "invalid args `update` for command `history_update_run`: invalid type: map, expected a sequence"},
      {"history_update_run", R"({"id":1,"update":{"tokensIn":"5"}})",
       "invalid args `update` for command `history_update_run`: invalid type: string \"5\", expected i64"},
      {"history_update_run", R"({"id":1,"update":{"costUsd":"1"}})",
       "invalid args `update` for command `history_update_run`: invalid type: string \"1\", expected f64"},
      {"history_record_session", R"({"record":{"projectPath":"/p","command":"chat","engine":null}})",
       "invalid args `record` for command `history_record_session`: invalid type: null, expected a string"},
      {"history_record_session", R"({"record":{"projectPath":"/p"}})",
       "invalid args `record` for command `history_record_session`: missing field `command`"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.command, c.payload), "err " + c.error) << c.payload;
  // Decoding comes before the store operation, so none of the refused payloads may have written a
  // row.
  EXPECT_EQ(f.rows("SELECT count(*) FROM runs"), "0");
  EXPECT_EQ(f.rows("SELECT count(*) FROM sessions"), "0");
  // Nulls on optional keys count as absent; unknown keys are ignored.
  EXPECT_EQ(f.call("history_record_session",
                   R"({"record":{"projectPath":"/p","command":"chat","sessionId":null,"costUsd":null,"extra":[1]}})"),
            "ok 1");
}

TEST(History, CommandLineLookups) {
  HistoryFixture f;
  auto a = f.run("/p", 100), b = f.run("/p", 100), c = f.run("/p", 50);
  f.store->with([&](Db& db) { db.exec("UPDATE runs SET run_id = 'other' WHERE id = " + std::to_string(b)); });
  // Runs `a` and `c` share the run id. `a` is found because it started later, at 100 against 50,
  // although `c` has the higher row id.
  EXPECT_EQ(history_find_run(*f.store, "/p", "run-1")->id, a);
  EXPECT_EQ(history_find_run(*f.store, "/p", "other")->id, b);
  EXPECT_FALSE(history_find_run(*f.store, "/q", "run-1").has_value());
  // The result tells whether a row was changed: true here, then false for a run that has already
  // ended and for an id that does not exist.
  EXPECT_TRUE(history_mark_run_failed(*f.store, c, 77));
  EXPECT_EQ(f.rows("SELECT status, ended_at FROM runs WHERE id = " + std::to_string(c)), "failed|77");
  EXPECT_FALSE(history_mark_run_failed(*f.store, c, 88));  // no longer running
  EXPECT_EQ(f.rows("SELECT status, ended_at FROM runs WHERE id = " + std::to_string(c)), "failed|77");
  EXPECT_FALSE(history_mark_run_failed(*f.store, 999, 88));
  Json out = Json::object();
  // The member written into `out` must match the row serialised on its own, so both ways of
  // showing a run stay the same.
  history_runs_field_write(out, {*history_find_run(*f.store, "/p", "run-1")});
  EXPECT_EQ(json_dump(out["runs"][0]), json_dump(run_row_serialise(*history_find_run(*f.store, "/p", "run-1"))));
  EXPECT_EQ(out["runs"][0]["origin"], "unknown");
}

// Another connection holding the write lock past the busy timeout makes a history write
// wait its turn, never lose it; a store that is broken otherwise fails at once.
TEST(History, WritesWaitWhileTheStoreIsBusy) {
  // The patience is 1000 ms and each pause lasts the default 200 ms, so a lock that is never
  // released is given up after 1000 / 200 = 5 pauses. The missing table is not a busy error, so it
  // must fail without a single pause.
  struct Case {
    const char* name;
    int release_after;  // pauses before the other connection lets go; -1: never
    bool broken;        // the runs table is gone
    std::string error;
    int pauses;
  } cases[] = {
      {"free", 0, false, "", 0},
      {"busy for three pauses", 3, false, "", 3},
      {"busy past the patience", -1, false, "database is locked", 5},
      {"no runs table", 0, true, "no such table: runs", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A busy timeout of 1 ms makes each attempt give up almost at once, which leaves the waiting
    // to store_retry_busy, the part under test.
    auto store = store_open(dir.path, {.busy_timeout_ms = 1, .retry_window = std::chrono::milliseconds(100)});
    Db other = Db::open(dir.db());
    if (c.broken) other.exec("DROP TABLE run_phases; DROP TABLE runs");
    bool held = c.release_after != 0;
    // BEGIN IMMEDIATE takes the write lock straight away; a plain BEGIN would take none until the
    // first statement.
    if (held) other.exec("BEGIN IMMEDIATE");
    // A made-up clock that only the injected sleep moves forward, so the patience runs out without
    // real waiting.
    auto t = std::chrono::steady_clock::time_point{};
    int pauses = 0;
    BusyRetry retry;
    retry.patience = std::chrono::milliseconds(1000);
    retry.now = [&] { return t; };
    retry.sleep = [&](std::chrono::milliseconds d) {
      t += d;
      // Releases the lock during the chosen pause, so the next attempt is the first that can
      // succeed.
      if (++pauses == c.release_after) other.exec("COMMIT");
    };
    std::string error;
    try {
      store_retry_busy([&] { history_insert_run(*store, RunRecord{.project_path = "/p", .run_id = "r", .input = "i", .engine = "e"}); },
                       retry);
    } catch (const StoreError& e) {
      error = e.what();
    }
    // Ends the other connection's transaction only if it is still open. It was never begun when
    // release_after is 0, and has been committed once the pauses reach that number; a ROLLBACK
    // without a transaction is an error in SQLite.
    if (pauses < c.release_after || c.release_after < 0) other.exec("ROLLBACK");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(pauses, c.pauses);
    if (!c.broken) {
      // One row also after three failed attempts, so retrying does not record the run twice; none
      // when the write was given up.
      EXPECT_EQ(raw_one(dir.db(), "SELECT count(*) FROM runs"), c.error.empty() ? "1" : "0");
    }
  }
}

TEST(History, TwoProcessesRecordingAtOnce) {
  HistoryFixture f;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    // The child must not go on into the parent's part of the test. It catches everything and
    // leaves through `_exit`, so the fixture's destructors and the test framework's own shutdown
    // do not run a second time on the shared directory.
    if (pid == 0) {
      int code = 0;
      try {
        // A SQLite connection must not be carried across a fork, so the child leaves the inherited
        // `f.store` alone.
        auto own = store_open(f.dir.path);  // each process has its own connection
        for (int i = 0; i < 100; ++i) {
          RunRecord r{.project_path = "/p" + std::to_string(k), .run_id = "r" + std::to_string(i), .input = "i", .engine = "e"};
          auto id = history_insert_run(*own, r);
          // The model is named only in the phase, so finding it on the run later shows that the
          // phases were stored and the model derived in the same update.
          history_apply_run_update(*own, id, RunUpdate{.status = "finished", .phases = std::vector<PhaseInput>{{.num = 1, .status = "done", .model = "m"}}});
        }
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no valid exit code, so both conditions are needed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A comparison gives 1 or 0 in SQLite, so each sum counts the rows that match. For each process
  // all 100 runs must exist, be finished and have their model.
  EXPECT_EQ(f.rows("SELECT project_path, count(*), count(DISTINCT id), sum(status = 'finished'), sum(model = 'm') FROM runs GROUP BY project_path"),
            "/p0|100|100|100|100 / /p1|100|100|100|100");
  // Two processes, 100 runs each, one phase per run.
  EXPECT_EQ(f.rows("SELECT count(*) FROM run_phases"), "200");
}

TEST(History, ListTextWrittenFromRowsMatchesTheValueTreeByteForByte) {
  HistoryFixture f;
  // Written as SQL because history_insert_run sorts the options and checks the origin, which would
  // remove the very shapes needed here. The cost 1e999 overflows to infinity, which JSON cannot
  // express.
  f.store->with([](Db& db) {
    // Odd texts (quotes, backslashes, controls, accents, emoji, invalid UTF-8, DEL), nulls where
    // the columns allow them, costs of every shape and stored JSON unsorted, nested, broken or not
    // an object; repeated JSON texts in a row too, since the writer keeps the last one's form.
    db.exec(R"(INSERT INTO runs (project_path, run_id, input, engine, options_json, started_at, ended_at, status,
                 tokens_in, tokens_out, tokens_cache_read, tokens_cache_create, cost_usd, origin) VALUES
      ('/p', 'run-1', 'PHASES.md', 'claude', '{"b":1,"a":{"z":[{"y":2.5,"x":null}],"c":"é"}}', 100, 200, 'finished',
        1, 2, 3, 4, 0.25, 'gui'),
      ('/p', 'run-2', 'aspas "x" e \barra', 'codex', '{"b":1,"a":{"z":[{"y":2.5,"x":null}],"c":"é"}}', 100, NULL,
        'running', 0, 0, 0, 0, 1e999, NULL),
      ('/p', 'run-3', 'ação 😀' || char(9) || char(1) || char(127), 'cursor', '{broken', 90, 95, 'failed',
        -5, 9223372036854775807, 0, 0, 0, 'cli'),
      ('/q', 'run-4', CAST(x'66ff6f' AS TEXT), 'claude', '[3,{"b":true,"a":false}]', 80, 81, 'cancelado',
        0, 0, 0, 0, 100, 'cli'),
      ('/q', 'run-5', '', '', '"texto"', 80, NULL, 'finished', 0, 0, 0, 0, 1234567.125, 'gui'),
      ('/q', 'run-6', 'x', 'y', '', 70, NULL, 'running', 0, 0, 0, 0, 3, 'gui'))");
    db.exec(R"(INSERT INTO sessions (project_path, command, session_id, model, started_at, ended_at, cost_usd,
                 tokens_json, engine, worktree_path, title, conversation_id) VALUES
      ('/p', 'chat', 'sess-1', 'opus', 10, 20, 0.1, '{"out":2,"in":1}', 'claude', '/p-wt', 'Título "1"', 'conv-1'),
      ('/p', 'plan', NULL, NULL, 10, NULL, NULL, '{"out":2,"in":1}', 'codex', NULL, NULL, NULL),
      ('/q', 'chat' || char(10), 's', 'm', 5, 6, 2, 'nope', '', '', '\u00e9', CAST(x'c3' AS TEXT)),
      ('/q', 'chat', 's', 'm', 5, 6, 0, '{"nested":{"z":1,"a":[1.5,-0.0,1e300]}}', 'claude', NULL, '', ''))");
  });
  // Runs over all projects, each project alone, and one without rows, where both lists are empty.
  for (std::optional<std::string> project : {std::optional<std::string>(), std::optional<std::string>("/p"),
                                             std::optional<std::string>("/q"), std::optional<std::string>("/none")}) {
    SCOPED_TRACE(project.value_or("(todos)"));
    // The reference text goes the long way, from rows to a Json value and then to text;
    // history_list_json skips the value and has to match it exactly.
    std::string tree = json_dump(history_list_serialise(history_list_rows(*f.store, project, std::nullopt)));
    EXPECT_EQ(history_list_json(*f.store, project), tree);
  }
  // The page's command answers that text.
  EXPECT_EQ(f.call("history_list", R"({"project":"/q"})"), "ok " + history_list_json(*f.store, "/q"));
  std::string all = history_list_json(*f.store, std::nullopt);
  // Equal texts could still be wrong in the same way, so these two checks pin real content:
  // options sorted at each depth, and run-2's infinite cost written as null beside its missing
  // origin.
  EXPECT_NE(all.find(R"("options":{"a":{"c":"é","z":[{"x":null,"y":2.5}]},"b":1})"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("costUsd":null,"origin":"unknown")"), std::string::npos) << all;
}
