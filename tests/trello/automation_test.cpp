// The active card of a project and the automation that moves it: the real store, the
// core's messages as the core link hands them over, and the imitation of Trello.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/fs.h"
#include "base/process.h"
#include "src/bus/events.h"
#include "src/core_link/requests.h"
#include "src/core_link/sidecar.h"
#include "src/git/worktree_rows.h"
#include "src/store/prefs.h"
#include "src/store/store.h"
#include "src/trello/active_card.h"
#include "src/trello/automation.h"
#include "tests/support/env_var.h"
#include "tests/support/temp_dir.h"
#include "tests/trello/fixture.h"

using namespace nv_trello_test;

namespace {

// What the automation announces and logs, waited for by condition.
struct Sinks {
  // Guards both vectors: the sinks are called from the automation's threads while the test reads
  // from its own. Both sinks wake the same `cv`, so one wait can depend on notices, logs or both.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> notices;
  std::vector<std::string> logs;

  // The returned function keeps `this`, so a `Sinks` must stay alive for as long as an automation
  // may still call it.
  MoveNoticeSink notice() {
    return [this](const Json& e) {
      std::lock_guard lk(mu);
      notices.push_back(e);
      cv.notify_all();
    };
  }
  LogSink log() {
    return [this](const std::string& t) {
      std::lock_guard lk(mu);
      logs.push_back(t);
      cv.notify_all();
    };
  }
  // True once `pred` holds; the deadline only stops a broken run from hanging.
  template <class P>
  bool wait(P pred, std::chrono::seconds guard = std::chrono::seconds(60)) {
    // `pred` runs with `mu` held. It may therefore read the vectors directly, but must not call
    // `take_notices` or `take_logs`, which would lock the same mutex again.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, guard, [&] { return pred(); });
  }
  // Satisfied by `n` or more, so it proves arrival and not an exact count; the tests compare what
  // they take afterwards.
  bool wait_notices(std::size_t n) {
    return wait([&] { return notices.size() >= n; });
  }
  bool wait_logs(std::size_t n) {
    return wait([&] { return logs.size() >= n; });
  }
  // Empties the vector as it reads it, so the next `wait_notices` counts from zero again and a
  // test can check one event at a time.
  std::vector<Json> take_notices() {
    std::lock_guard lk(mu);
    return std::exchange(notices, {});
  }
  std::vector<std::string> take_logs() {
    std::lock_guard lk(mu);
    return std::exchange(logs, {});
  }
};

// `SetUp` stores a worktree row that ties `kWorktree` to `kProject`. `kOther` has no such row and
// serves to show that projects do not affect one another. The paths need not exist on disk.
const std::string kProject = "/projetos/loja";
const std::string kOther = "/projetos/blog";
const std::string kWorktree = "/dados/worktrees/loja-1";

// Gives each test its own store in a fresh folder and a running automation whose output lands in
// `sinks`. `folder` is declared before `data` because `data` is initialised from it, and `sinks`
// before `automation` because the automation calls into it.
class TrelloAutomationTest : public TrelloApi {
 protected:
  nv::testing::TempDir folder{"nv-trello-store"};
  std::string data = folder.str();
  std::shared_ptr<nv::store::Store> db;
  Sinks sinks;
  std::shared_ptr<TrelloAutomation> automation;

  void SetUp() override {
    TrelloApi::SetUp();
    // More lists for the rules, and a second board with a card of its own.
    auto& lists = w["boards"]["b1"]["lists"];
    // Each added list stands for one outcome in `standard_rules`: l3 for failures, l4 for a
    // planning success and l5 for the sentinel. With separate lists, the id in a notice tells
    // which rule fired.
    lists.push_back({{"id", "l3"}, {"name", "Falhou"}, {"pos", 4}});
    lists.push_back({{"id", "l4"}, {"name", "Revisão"}, {"pos", 5}});
    lists.push_back({{"id", "l5"}, {"name", "Sentinela"}, {"pos", 6}});
    w["boards"]["b2"]["lists"].push_back({{"id", "lp"}, {"name", "Em curso"}, {"pos", 2}});
    // Replaces the cards of the second board, so c9 is the one card there. It starts in `lo`,
    // outside `lp`, which leaves room for a visible move.
    w["boards"]["b2"]["cards"] = Json::array({{{"id", "c9"}, {"name", "Nove"}, {"idList", "lo"}, {"pos", 1}}});
    imitation->world(w);

    db = nv::store::store_open(data);
    automation = trello_automation_start(db, state, sinks.notice(), sinks.log());
    // The page commands look up their store and automation in these states, so they work on the
    // same objects the tests write to directly.
    d.states().manage(db);
    d.states().manage(automation);

    // This row is what lets an event or command naming `kWorktree` reach the card of `kProject`.
    // Without it the worktree path would have no card of its own and the worktree cases would
    // fail.
    nv::git::WorktreeRow row;
    row.id = "wt1";
    row.project_path = kProject;
    row.path = kWorktree;
    row.branch = "norvane/loja-1";
    row.base_branch = "main";
    row.base_commit = std::string(40, 'a');
    row.kind = "run";
    row.status = "ativa";
    row.created_at = 1;
    ASSERT_EQ(nv::git::worktree_insert(*db, row), "");
  }
  void TearDown() override { automation.reset(); }

  // Stores a JSON value, so a string argument becomes a JSON string: `pref(key, "{b1")` leaves a
  // valid preference whose content is the text {b1. To store text that does not parse at all, use
  // `pref_text`.
  void pref(const std::string& key, const Json& value) { nv::store::prefs_write(*db, key, value); }
  // Writes the column as given, past the JSON layer, so a test can leave broken JSON or a text
  // with an exact key order in the store. A row already held under the key is replaced.
  void pref_text(const std::string& key, const std::string& text) {
    db->with([&](nv::store::Db& sql) {
      sql.prepare("INSERT OR REPLACE INTO prefs (key, value_json) VALUES (?1, ?2)").bind_text(1, key).bind_text(2, text).run();
    });
  }
  // The project works on `card` of `board`, whose rules are the standard ones.
  void project(const std::string& path, const std::string& board, const std::string& card) {
    // The board id goes into both preferences because they have to agree: a card stored with
    // another board than the chosen one is not moved.
    pref("trello.board:" + path, {{"boardId", board}});
    pref("trello.activeCard:" + path,
         {{"cardId", card}, {"name", "Card " + card}, {"boardId", board}, {"url", "https://trello.com/c/" + card}});
  }
  // Run and chat have a rule for all three moments, planning only for success and ai-context only
  // for the start. The gaps matter: they show that a moment without a rule moves nothing, and they
  // keep l5 free for the sentinel. The second board has a single rule, for the start of a run.
  void standard_rules() {
    pref("trello.flow:b1", Json::parse(R"({"rules":[
      {"command":"run","moment":"started","listId":"l0"},
      {"command":"run","moment":"succeeded","listId":"l2"},
      {"command":"run","moment":"failed","listId":"l3"},
      {"command":"chat","moment":"started","listId":"l0"},
      {"command":"chat","moment":"succeeded","listId":"l2"},
      {"command":"chat","moment":"failed","listId":"l3"},
      {"command":"planning","moment":"succeeded","listId":"l4"},
      {"command":"ai-context","moment":"started","listId":"l5"}]})"));
    pref("trello.flow:b2", Json::parse(R"({"rules":[{"command":"run","moment":"started","listId":"lp"}]})"));
  }
  // Calls the automation directly, with no core process; the move itself happens later on another
  // thread, so callers wait on `sinks`.
  void message(Json m) { automation->observe_message(m); }
  void request(Json r) { automation->observe_request(r); }
  // An event whose move always shows: once its notice is in, every earlier event of
  // the project has been handled.
  void sentinel(const std::string& path = kProject) {
    // Needs a board with the ai-context rule and a card that is not yet in l5, since a move into
    // the list the card is already in announces nothing. The second board has no such rule, so a
    // sentinel for `kOther` would leave the wait to run out. It carries no session id, so no later
    // result can be matched to it.
    message({{"type", "session.started"}, {"command", "ai-context"}, {"project", path}});
  }
};

// The expected notice of a successful move. A failed one has another `kind` and also an `error`
// member, so it never equals this.
Json moved(const std::string& project, const std::string& list, const std::string& name) {
  return {{"project", project}, {"kind", "moved"}, {"listId", list}, {"listName", name}};
}

// ---- the active card ----

TEST_F(TrelloAutomationTest, ActiveCardIsSetReadAndClearedPerProject) {
  // The spaces around the name and the empty url are deliberate: both are accepted and must come
  // back untouched, not trimmed or dropped.
  const Json card = {{"cardId", "c1"}, {"name", " Primeiro "}, {"boardId", "b1"}, {"url", ""}};
  EXPECT_EQ(ok("trello_active_card_get", {{"project", kProject}}), nullptr);
  // Set through a worktree: stored under its project, unchanged.
  EXPECT_EQ(ok("trello_active_card_set", {{"project", kWorktree}, {"card", card}}), card);
  // Compares the stored text itself, so the order of the keys is checked along with the values.
  EXPECT_EQ(nv::store::prefs_read(*db, "trello.activeCard:" + kProject)->dump(), card.dump());
  EXPECT_FALSE(nv::store::prefs_read(*db, "trello.activeCard:" + kWorktree).has_value());
  for (const std::string& path : {kProject, kWorktree})
    EXPECT_EQ(ok("trello_active_card_get", {{"project", path}}).dump(), card.dump()) << path;
  EXPECT_EQ(ok("trello_active_card_get", {{"project", kOther}}), nullptr);
  // The same card given as its four values in order.
  EXPECT_EQ(ok("trello_active_card_set", {{"project", kOther}, {"card", {"c2", "Segundo", "b1", "u"}}}).dump(),
            R"({"cardId":"c2","name":"Segundo","boardId":"b1","url":"u"})");

  // Clearing through the worktree removes the project's card, and clearing again when none is left
  // succeeds as well. The card of the other project must survive both.
  EXPECT_EQ(ok("trello_active_card_clear", {{"project", kWorktree}}), nullptr);
  EXPECT_EQ(ok("trello_active_card_get", {{"project", kProject}}), nullptr);
  EXPECT_EQ(ok("trello_active_card_clear", {{"project", kProject}}), nullptr);
  EXPECT_EQ(ok("trello_active_card_get", {{"project", kOther}})["cardId"], "c2");
}

TEST_F(TrelloAutomationTest, ActiveCardRefusesWhatIsNoCard) {
  project(kProject, "b1", "c1");
  const std::string refused = "invalid_id: card ativo com id do Trello inválido";
  // These have the right shape but a bad value: an id of 65 characters, an id with a hyphen, a
  // name made only of white space (U+3000, the ideographic space, counts as such) and an empty
  // board id. They share one refusal text.
  for (const Json& bad : {Json{{"cardId", std::string(65, 'c')}, {"name", "n"}, {"boardId", "b1"}, {"url", ""}},
                          Json{{"cardId", "c-1"}, {"name", "n"}, {"boardId", "b1"}, {"url", ""}},
                          Json{{"cardId", "c1"}, {"name", " \t\u3000"}, {"boardId", "b1"}, {"url", ""}},
                          Json{{"cardId", "c1"}, {"name", "n"}, {"boardId", ""}, {"url", ""}}})
    EXPECT_EQ(fails("trello_active_card_set", {{"project", kProject}, {"card", bad}}), refused) << bad.dump();
  // Here the shape itself is wrong: a missing url, a number as name, three values where four are
  // expected, and a bare text. The argument fails to parse before its ids are looked at, so the
  // error is a different one, and only its start is compared.
  for (const Json& bad : {Json{{"cardId", "c1"}, {"name", "n"}, {"boardId", "b1"}},
                          Json{{"cardId", "c1"}, {"name", 5}, {"boardId", "b1"}, {"url", ""}},
                          Json::array({"c1", "n", "b1"}), Json("c1")})
    EXPECT_EQ(fails("trello_active_card_set", {{"project", kProject}, {"card", bad}}).find("invalid args `card`"), 0u)
        << bad.dump();
  // Nothing of the stored card changed.
  EXPECT_EQ(ok("trello_active_card_get", {{"project", kProject}})["cardId"], "c1");

  // Stored values that are not a valid card read as none; one that is not JSON fails.
  struct Case {
    const char* what;
    std::string stored;
    // What the read command must answer; null means no card. Unknown keys do not spoil a card,
    // they are dropped and the rest comes back in the fixed order. A missing url does spoil it, as
    // does a fifth value in the list form.
    Json answer;
  } cases[] = {
      {"extra keys", R"({"x":1,"url":"u","boardId":"b1","name":"n","cardId":"c1"})",
       Json::parse(R"({"cardId":"c1","name":"n","boardId":"b1","url":"u"})")},
      {"no url", R"({"cardId":"c1","name":"n","boardId":"b1"})", nullptr},
      {"board id too long", R"({"cardId":"c1","name":"n","boardId":")" + std::string(65, 'b') + R"(","url":""})",
       nullptr},
      {"a text", R"("c1")", nullptr},
      {"five values", R"(["c1","n","b1","u","x"])", nullptr},
  };
  for (auto& c : cases) {
    pref_text("trello.activeCard:" + kProject, c.stored);
    EXPECT_EQ(ok("trello_active_card_get", {{"project", kProject}}), c.answer) << c.what;
  }
  // Unlike the cases above, this text does not parse. It must surface as an error naming the
  // preference instead of passing for "no card"; the parser's own detail follows the compared
  // prefix.
  pref_text("trello.activeCard:" + kProject, "{quebrado");
  EXPECT_EQ(fails("trello_active_card_get", {{"project", kProject}}).find("pref `trello.activeCard:" + kProject +
                                                                          "` não é JSON válido: "),
            0u);
}

// ---- the automation ----

TEST_F(TrelloAutomationTest, EventsMoveTheActiveCardByTheBoardsRules) {
  // A token is needed before any event: without one a move ends in a log line and no notice, and
  // the waits below would run out.
  connect();
  standard_rules();
  project(kProject, "b1", "c1");
  const Json run_started = {{"type", "run.started"}, {"project", kProject}, {"runId", "r1"}};
  // A null status is left out of the message, so "no status" and "a status of the wrong type" are
  // two separate cases. Both count as a failure, because only the text "finished" is a success.
  auto run_finished = [](Json status) {
    Json m = {{"type", "run.finished"}, {"project", kProject}};
    if (!status.is_null()) m["status"] = status;
    return m;
  };
  auto started = [](const std::string& sid, const std::string& command = "chat") {
    return Json{{"type", "session.started"}, {"project", kProject}, {"sessionId", sid}, {"command", command}};
  };
  // A result carries no command word, so the automation has to remember it from the
  // `session.started` with the same id. A result whose start it never saw, or has forgotten,
  // therefore moves nothing.
  auto result = [](const std::string& sid, Json is_error = nullptr) {
    Json m = {{"type", "session.result"}, {"project", kProject}, {"sessionId", sid}};
    if (!is_error.is_null()) m["is_error"] = is_error;
    return m;
  };
  // An empty id is left out, which suits `core.cancelAll`: it names no session and applies to the
  // ones running.
  auto req = [](const std::string& type, const std::string& sid) {
    Json r = {{"type", type}};
    if (!sid.empty()) r["sessionId"] = sid;
    return r;
  };
  // A step is a message from the core (m), a request to it (r) or the end of the
  // core process (x).
  struct Step {
    char kind;
    Json value;
  };
  auto m = [](Json v) { return Step{'m', std::move(v)}; };
  auto r = [](Json v) { return Step{'r', std::move(v)}; };
  // Carries no value; the loop turns it into `reset_sessions`, which forgets the sessions seen so
  // far. A result for s8 that arrives afterwards finds no start and moves nothing, so that case
  // stops at l0.
  const Step core_ended{'x', nullptr};
  // The session cases hinge on whether a turn was open when the end was requested. s3 sends, ends
  // and then gets its result: the turn was still open, so the card goes to l3. s4 sends, sees
  // `session.turn`, then ends: the turn was over, so the same result leads to l2. s4b ends before
  // any turn finished and counts as a failure. A first result also uses up its session, which is
  // why the second one for s7 moves nothing.
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> lists;  // the lists the card was moved to, in order
  } cases[] = {
      {"run starts", {m(run_started)}, {"l0"}},
      {"run finishes", {m(run_finished("finished"))}, {"l2"}},
      {"run fails", {m(run_finished("failed"))}, {"l3"}},
      {"run cancelled", {m(run_finished("cancelado"))}, {"l3"}},
      {"run without status", {m(run_finished(nullptr))}, {"l3"}},
      {"run with a status that is no text", {m(run_finished(1))}, {"l3"}},
      {"chat succeeds", {m(started("s1")), m(result("s1"))}, {"l0", "l2"}},
      {"chat with an error", {m(started("s2")), m(result("s2", true))}, {"l0", "l3"}},
      {"is_error that is not true", {m(started("s2b")), m(result("s2b", "true"))}, {"l0", "l2"}},
      {"ended during a turn",
       {m(started("s3")), r(req("session.send", "s3")), r(req("session.end", "s3")), m(result("s3"))},
       {"l0", "l3"}},
      {"ended after its turn",
       {m(started("s4")), r(req("session.send", "s4")), m(Json{{"type", "session.turn"}, {"sessionId", "s4"}}),
        r(req("session.end", "s4")), m(result("s4"))},
       {"l0", "l2"}},
      {"ended while starting", {m(started("s4b")), r(req("session.end", "s4b")), m(result("s4b"))},
       {"l0", "l3"}},
      {"cancelled", {m(started("s5")), r(req("session.cancel", "s5")), m(result("s5"))}, {"l0", "l3"}},
      {"everything cancelled", {m(started("s6")), r(req("core.cancelAll", "")), m(result("s6"))},
       {"l0", "l3"}},
      {"a second result", {m(started("s7")), m(result("s7")), m(result("s7"))}, {"l0", "l2"}},
      {"the core ended in between", {m(started("s8")), core_ended, m(result("s8"))}, {"l0"}},
      {"another command word", {m(started("s9", "review")), m(result("s9"))}, {}},
      {"no command",
       {m(Json{{"type", "session.started"}, {"project", kProject}, {"sessionId", "s9b"}}), m(result("s9b"))}, {}},
      {"planning has only a success rule", {m(started("s10", "planning")), m(result("s10"))}, {"l4"}},
      {"a session without id",
       {m(Json{{"type", "session.started"}, {"project", kProject}, {"command", "chat"}}),
        m(Json{{"type", "session.result"}, {"project", kProject}})},
       {"l0"}},
      {"no project", {m(Json{{"type", "run.started"}}), m(Json{{"type", "run.started"}, {"project", ""}}),
                      m(Json{{"type", "run.started"}, {"project", 7}})}, {}},
      {"blocked runs and sessions", {m(Json{{"type", "run.blocked"}, {"project", kProject}}),
                                     m(Json{{"type", "session.blocked"}, {"project", kProject}})}, {}},
      {"a run in a worktree moves its project's card",
       {m(Json{{"type", "run.started"}, {"project", kWorktree}})}, {"l0"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    imitation->world(w);  // the card back in "A fazer"
    for (const auto& s : c.steps) {
      if (s.kind == 'm') message(s.value);
      else if (s.kind == 'r') request(s.value);
      else automation->reset_sessions();
    }
    // Several cases expect no move at all, and absence cannot be waited for. The sentinel goes
    // through the project's queue behind the steps, so its notice marks the point where they have
    // been dealt with.
    sentinel();
    // One more than the expected moves, for the sentinel. "chat succeeds" expects l0 and l2 and so
    // waits for three notices: l0, l2, l5.
    ASSERT_TRUE(sinks.wait_notices(c.lists.size() + 1));
    auto notices = sinks.take_notices();
    std::vector<std::string> lists;
    for (const auto& n : notices) {
      EXPECT_EQ(n["project"], kProject);
      EXPECT_EQ(n["kind"], "moved");
      lists.push_back(n["listId"]);
    }
    // A stray move would take the sentinel's place. If a case expecting nothing moved the card to
    // l0, the wait for one notice could end on l0, and this check would fail.
    EXPECT_EQ(lists.back(), "l5");
    lists.pop_back();
    EXPECT_EQ(lists, c.lists);
  }
  // Events that match no rule or name no project are passed over silently; they are not errors and
  // leave no log line.
  EXPECT_TRUE(sinks.take_logs().empty());
  // The notice's members in their order.
  message(run_started);
  // The last sentinel left the card in l5, so this start is a real move and gives a notice. It is
  // compared as text to fix the order of the members.
  ASSERT_TRUE(sinks.wait_notices(1));
  EXPECT_EQ(sinks.take_notices()[0].dump(),
            R"({"project":"/projetos/loja","kind":"moved","listId":"l0","listName":"Ideias"})");
}

TEST_F(TrelloAutomationTest, NothingMovesWithoutAChosenBoardACardOrARule) {
  connect();
  standard_rules();
  const Json run_started = {{"type", "run.started"}, {"project", kProject}};
  struct Case {
    const char* what;
    // Takes away or spoils one thing from a setup that is otherwise complete.
    std::function<void()> arrange;
  } cases[] = {
      {"no board chosen", [&] { nv::store::prefs_delete(*db, "trello.board:" + kProject); }},
      {"a board id that fails the check", [&] { pref("trello.board:" + kProject, {{"boardId", "b-1"}}); }},
      {"a board that is not JSON text", [&] { pref("trello.board:" + kProject, "{b1"); }},
      {"a board preference that is not JSON", [&] { pref_text("trello.board:" + kProject, "{b1"); }},
      {"no active card", [&] { nv::store::prefs_delete(*db, "trello.activeCard:" + kProject); }},
      {"a card of another board",
       [&] {
         pref("trello.activeCard:" + kProject, {{"cardId", "c9"}, {"name", "Nove"}, {"boardId", "b2"}, {"url", ""}});
       }},
      {"no rules", [&] { nv::store::prefs_delete(*db, "trello.flow:b1"); }},
      {"rules that are not an object", [&] { pref("trello.flow:b1", Json::array()); }},
      {"only a rule whose list fails the check",
       [&] { pref("trello.flow:b1", Json::parse(R"({"rules":[{"command":"run","moment":"started","listId":"l-0"}]})")); }},
      {"the card already in the list",
       [&] { pref("trello.flow:b1", Json::parse(R"({"rules":[{"command":"run","moment":"started","listId":"l1"}]})")); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The full setup is restored before each case, so one case's damage does not carry over and
    // the single change made by `arrange` is what stops the move.
    project(kProject, "b1", "c1");
    standard_rules();
    c.arrange();
    imitation->clear_requests();
    // The worker's own steps for one event, on this thread.
    automation_apply(automation->shared(), kProject, "run", "started");
    // Reads are allowed, because finding the card already in its list may take a look at Trello; a
    // write would be a move. As `automation_apply` has returned by now, nothing is pending and no
    // sentinel is needed.
    for (const auto& r : imitation->requests()) EXPECT_EQ(r["method"], "GET");
    EXPECT_TRUE(sinks.take_notices().empty());
  }
  EXPECT_TRUE(sinks.take_logs().empty());
  // A board stored as JSON text is read like the object.
  project(kProject, "b1", "c1");
  standard_rules();
  // The preference is a JSON string whose content is itself JSON, so it is parsed twice. The
  // earlier case with the text {b1 fails at the second parse, this one gets through both.
  pref("trello.board:" + kProject, R"({"boardId":"b1"})");
  message(run_started);
  ASSERT_TRUE(sinks.wait_notices(1));
  EXPECT_EQ(sinks.take_notices()[0]["listId"], "l0");
}

TEST_F(TrelloAutomationTest, FailedMovesAreLoggedAndAnnounced) {
  connect();
  standard_rules();
  project(kProject, "b1", "c1");
  const Json run_started = {{"type", "run.started"}, {"project", kProject}};
  // The common start of the log lines for l0; each case adds its error code to it.
  const std::string log_l0 = "[trello] automação: projeto=/projetos/loja lista=l0 erro=";
  struct Case {
    const char* what;
    Json script;
    Json rules;  // null: the standard ones
    std::string log;
    // Whether a notice is due depends on the cause. Errors that come from talking to Trello are
    // announced, while a rule pointing at a list that is missing, closed or on another board is
    // only logged. `listName` is filled once the list has been read: the 429 hits the later move
    // and knows "Ideias", the offline case fails on the list itself and has null.
    Json notice;  // null: none
  } cases[] = {
      {"429 on the move", {{{"method", "PUT"}, {"path", "/1/cards/c1"}, {"status", 429}}}, nullptr,
       log_l0 + "rate_limited",
       {{"project", kProject}, {"kind", "move_failed"}, {"listId", "l0"}, {"listName", "Ideias"}, {"error", "rate_limited"}}},
      {"the card is gone", {{{"path", "/1/cards/c1"}, {"status", 404}}}, nullptr, log_l0 + "http_404",
       {{"project", kProject}, {"kind", "move_failed"}, {"listId", "l0"}, {"listName", "Ideias"}, {"error", "http_404"}}},
      {"offline on the list", {{{"path", "/1/lists/l0"}, {"status", 200}, {"body", std::string(3000, ' ') + "{}"},
                                {"stall", true}}},
       nullptr, log_l0 + "offline",
       {{"project", kProject}, {"kind", "move_failed"}, {"listId", "l0"}, {"listName", nullptr}, {"error", "offline"}}},
      {"a rule naming a list that no longer exists", Json::array(),
       Json::parse(R"({"rules":[{"command":"run","moment":"started","listId":"sumiu"}]})"),
       "[trello] automação: projeto=/projetos/loja lista=sumiu erro=list_unavailable", nullptr},
      {"a closed list", Json::array(), Json::parse(R"({"rules":[{"command":"run","moment":"started","listId":"lx"}]})"),
       "[trello] automação: projeto=/projetos/loja lista=lx erro=list_unavailable", nullptr},
      {"a list of another board", Json::array(),
       Json::parse(R"({"rules":[{"command":"run","moment":"started","listId":"lo"}]})"),
       "[trello] automação: projeto=/projetos/loja lista=lo erro=list_unavailable", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    standard_rules();
    // Replaces the rules of the first board as a whole, so a case with its own rules has just that
    // one rule until they are put back.
    if (!c.rules.is_null()) pref("trello.flow:b1", c.rules);
    script(c.script);
    message(run_started);
    ASSERT_TRUE(sinks.wait_logs(1));
    EXPECT_EQ(sinks.take_logs(), std::vector<std::string>{c.log});
    // The standard rules and normal answers have to be back before the sentinel: a case's own
    // rules have no ai-context entry, and its scripted failure could hit the sentinel's move too.
    standard_rules();
    script(Json::array());
    sentinel();
    // Two notices when the failure is announced, otherwise the sentinel's alone. The exact sizes
    // checked below catch a failure that was announced although it should only be logged.
    ASSERT_TRUE(sinks.wait_notices(c.notice.is_null() ? 1 : 2));
    auto notices = sinks.take_notices();
    if (!c.notice.is_null()) {
      ASSERT_EQ(notices.size(), 2u);
      EXPECT_EQ(notices[0].dump(), c.notice.dump());
    } else {
      EXPECT_EQ(notices.size(), 1u);
    }
  }
}

TEST_F(TrelloAutomationTest, ARefusedWriteAndARevokedToken) {
  connect();
  standard_rules();
  // Two projects on two boards, because a refused write concerns the token and must therefore hold
  // back both.
  project(kProject, "b1", "c1");
  project(kOther, "b2", "c9");
  // A token without write permission: the first move reads the list and is refused.
  w["readonly"] = true;
  imitation->world(w);
  message({{"type", "run.started"}, {"project", kProject}});
  ASSERT_TRUE(sinks.wait_notices(1));
  // The list name is present because reading still works with such a token; it is the write after
  // it that is refused.
  EXPECT_EQ(sinks.take_notices()[0].dump(),
            R"({"project":"/projetos/loja","kind":"write_permission_required","listId":"l0","listName":"Ideias",)"
            R"("error":"write_permission_required"})");
  // Any later move, of any project, is refused at once without a request.
  imitation->clear_requests();
  message({{"type", "run.started"}, {"project", kOther}});
  ASSERT_TRUE(sinks.wait_notices(1));
  // No request was made this time, so the list name is unknown and stays null.
  EXPECT_EQ(sinks.take_notices()[0].dump(),
            R"({"project":"/projetos/blog","kind":"write_permission_required","listId":"lp","listName":null,)"
            R"("error":"write_permission_required"})");
  EXPECT_TRUE(imitation->requests().empty());
  // Taken without a wait, so the test counts on a log line being written before the notice of the
  // same failure.
  EXPECT_EQ(sinks.take_logs(),
            (std::vector<std::string>{"[trello] automação: projeto=/projetos/loja lista=l0 erro=write_permission_required",
                                      "[trello] automação: projeto=/projetos/blog lista=lp erro=write_permission_required"}));
  // A refused write keeps the token, since it can still read; compare the revoked token below,
  // which is removed.
  EXPECT_EQ(stored("trello-token"), kToken);

  // Connecting again clears the mark; then the token is revoked in the middle.
  w["readonly"] = false;
  imitation->world(w);
  ok("trello_connect", {{"token", kToken}});
  // The 401 comes while reading the list, which means the token itself no longer works. The same
  // status on the PUT that moves a card is taken as missing write permission instead, as
  // `MoveTheActiveCardNow` shows.
  script({{{"path", "/1/lists/l0"}, {"status", 401}}});
  message({{"type", "run.started"}, {"project", kProject}});
  ASSERT_TRUE(sinks.wait_notices(1));
  EXPECT_EQ(sinks.take_notices()[0].dump(),
            R"({"project":"/projetos/loja","kind":"move_failed","listId":"l0","listName":null,"error":"invalid_token"})");
  EXPECT_EQ(stored("trello-token"), std::nullopt);
  // Without a token the moves only leave a log line.
  message({{"type", "run.started"}, {"project", kProject}});
  // Waits for two because the line of the revoked token has not been taken yet.
  ASSERT_TRUE(sinks.wait_logs(2));
  EXPECT_EQ(sinks.take_logs(),
            (std::vector<std::string>{"[trello] automação: projeto=/projetos/loja lista=l0 erro=invalid_token",
                                      "[trello] automação: projeto=/projetos/loja lista=l0 erro=not_connected"}));
  std::string err;
  // Now both the token and the API key are missing, and the log names the key: it is looked for
  // first.
  nv::app::keychain_delete("trello-api-key", &err);
  message({{"type", "run.started"}, {"project", kOther}});
  ASSERT_TRUE(sinks.wait_logs(1));
  EXPECT_EQ(sinks.take_logs(),
            std::vector<std::string>{"[trello] automação: projeto=/projetos/blog lista=lp erro=no_api_key"});
  EXPECT_TRUE(sinks.take_notices().empty());
}

TEST_F(TrelloAutomationTest, OneProjectInOrderWhileAnotherGoesAhead) {
  connect();
  standard_rules();
  project(kProject, "b1", "c1");
  project(kOther, "b2", "c9");
  // The first move of the first project waits at Trello until released.
  script({{{"path", "/1/lists/l0"}, {"hold", "liberar"},
           {"body", R"({"id":"l0","name":"Ideias","closed":false,"idBoard":"b1"})"}}});
  message({{"type", "run.started"}, {"project", kProject}});
  // Sent under the worktree's path on purpose: it has to join the queue of `kProject` behind the
  // held move, so events are ordered by the project they resolve to and not by the path they
  // carry.
  message({{"type", "run.finished"}, {"project", kWorktree}, {"status", "finished"}});
  message({{"type", "run.started"}, {"project", kOther}});
  ASSERT_TRUE(sinks.wait_notices(1));
  // The second project's move finishes while the first is still held, so one slow project does not
  // keep others waiting.
  EXPECT_EQ(sinks.take_notices(), std::vector<Json>{moved(kOther, "lp", "Em curso")});

  // Creating the file named by `hold` lets the held answer go; both moves of the first project
  // then follow, in the order of their events.
  std::ofstream(imitation->dir + "/liberar") << "";
  ASSERT_TRUE(sinks.wait_notices(2));
  EXPECT_EQ(sinks.take_notices(),
            (std::vector<Json>{moved(kProject, "l0", "Ideias"), moved(kProject, "l2", "Feito")}));
  std::vector<std::string> puts;
  for (const auto& r : imitation->requests())
    if (r["method"] == "PUT") puts.push_back(r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
  // The order in which the writes reached Trello: c9 overtakes, and c1 goes to l0 before l2.
  // Swapping the last two would leave a finished run's card in the list for started ones.
  EXPECT_EQ(puts, (std::vector<std::string>{"/1/cards/c9?idList=lp", "/1/cards/c1?idList=l0", "/1/cards/c1?idList=l2"}));
  ::unlink((imitation->dir + "/liberar").c_str());
}

TEST_F(TrelloAutomationTest, ThreadsThatCannotStart) {
  // Starts the first `allowed` threads it is asked for.
  auto starter = [](int allowed) -> ThreadStarter {
    // Shared, so that copies of the starter count down together.
    auto left = std::make_shared<std::atomic<int>>(allowed);
    return [left](const std::string& name, std::function<void()> body) {
      // `fetch_sub` gives the value before the subtraction. With `allowed` 1 the first call sees 1
      // and starts its thread, the second sees 0 and is refused, and so are later ones.
      if (left->fetch_sub(1) <= 0) return false;
      return detached_thread_starter()(name, std::move(body));
    };
  };
  // No dispatcher: events go nowhere, and nothing waits.
  Sinks first;
  // The very first thread asked for is the dispatcher, so `starter(0)` refuses that one. An
  // automation is still returned, and passing it an event must neither block nor add a second log
  // line.
  auto none = trello_automation_start(db, state, first.notice(), first.log(), starter(0));
  none->observe_message({{"type", "run.started"}, {"project", kProject}});
  EXPECT_EQ(first.take_logs(), std::vector<std::string>{"[trello] automação: não foi possível iniciar o dispatcher"});

  // A dispatcher, but no worker: the event is tried once more with a new worker.
  Sinks second;
  // The one allowed thread goes to the dispatcher, so both attempts to start a worker fail and
  // each writes a line. The line names the main project although the event named the worktree: the
  // path is resolved before a worker is started.
  auto some = trello_automation_start(db, state, second.notice(), second.log(), starter(1));
  some->observe_message({{"type", "run.started"}, {"project", kWorktree}});
  ASSERT_TRUE(second.wait_logs(2));
  const std::string line = "[trello] automação: projeto=/projetos/loja erro=thread";
  EXPECT_EQ(second.take_logs(), (std::vector<std::string>{line, line}));
  EXPECT_TRUE(second.take_notices().empty());
}

// ---- moving the active card on demand ----

TEST_F(TrelloAutomationTest, MoveTheActiveCardNow) {
  connect();
  const std::string none = "no_active_card: o projeto não tem card ativo do Trello";
  // A move on demand reports a missing card to its caller, whereas an event for a project without
  // a card is passed over in silence.
  EXPECT_EQ(fails("trello_move_active_card", {{"project", kProject}, {"listId", "l2"}}), none);
  project(kProject, "b1", "c1");
  // From the worktree: the project's card, announced under the project's path; no
  // rule is needed.
  EXPECT_EQ(ok("trello_move_active_card", {{"project", kWorktree}, {"listId", "l2"}}), Json::parse(R"({"moved":true})"));
  ASSERT_TRUE(sinks.wait_notices(1));
  EXPECT_EQ(sinks.take_notices(), std::vector<Json>{moved(kProject, "l2", "Feito")});
  imitation->clear_requests();
  // The card is already in l2 from the move above, so the answer is false, no write is sent and no
  // notice follows.
  EXPECT_EQ(ok("trello_move_active_card", {{"project", kProject}, {"listId", "l2"}}), Json::parse(R"({"moved":false})"));
  for (const auto& r : imitation->requests()) EXPECT_EQ(r["method"], "GET");

  struct Case {
    const char* what;
    // The destination is passed by the caller here, so no rule takes part. A bad one comes back as
    // the command's error: a closed list and one of another board share a text, and a malformed id
    // is refused as such.
    std::string list;
    Json script;
    std::string text;
  } cases[] = {
      {"a list of another board", "lo", Json::array(), "http_404: lista de destino indisponível"},
      {"a closed list", "lx", Json::array(), "http_404: lista de destino indisponível"},
      {"a list id that fails the check", "l-2", Json::array(), "invalid_id: id do Trello inválido"},
      {"rate limited", "l0", {{{"method", "PUT"}, {"path", "/1/cards/c1"}, {"status", 429}}},
       "rate_limited: limite de requisições do Trello"},
      {"refused write", "l0", {{{"method", "PUT"}, {"path", "/1/cards/c1"}, {"status", 401}}},
       "write_permission_required: o token do Trello não tem permissão de escrita"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.script);
    EXPECT_EQ(fails("trello_move_active_card", {{"project", kProject}, {"listId", c.list}}), c.text);
  }
  // Set by the last case, whose PUT was answered with 401. The order of the cases matters: placed
  // earlier, it would make later moves fail with the same refusal.
  EXPECT_TRUE(state->write_refused);
  // Failures on demand go back to the caller as errors and are not announced as well.
  EXPECT_TRUE(sinks.take_notices().empty());

  // A stored card without its url reads as no card. The refusal mark is still set at this point,
  // yet the answer is about the card, so the card is looked up before the mark is considered.
  pref_text("trello.activeCard:" + kProject, R"({"cardId":"c1","name":"n","boardId":"b1"})");
  EXPECT_EQ(fails("trello_move_active_card", {{"project", kProject}, {"listId", "l0"}}), none);
  pref_text("trello.activeCard:" + kProject, "não é json");
  EXPECT_EQ(fails("trello_move_active_card", {{"project", kProject}, {"listId", "l0"}})
                .find("pref `trello.activeCard:/projetos/loja` não é JSON válido: "),
            0u);
}


// ---- end to end: the real core, the harness's developer script, a fake engine ----

using nv::testing::EnvVar;

// `argv` needs at least two entries, since the failure message prints the first two. A failed
// assertion here ends this helper only; the calling test carries on with the failure recorded.
void run(std::vector<std::string> argv, const std::string& cwd) {
  nv::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  auto r = nv::run_process(spec);
  ASSERT_EQ(r.exit_code, 0) << spec.argv[0] << " " << spec.argv[1] << ": " << r.err;
}

TEST_F(TrelloAutomationTest, ARunThroughTheRealCoreMovesTheActiveCardAtItsStartAndEnd) {
  connect();
  standard_rules();
  // Everything lives below the store's temporary folder and goes away with it.
  const std::string root = data + "/e2e", repo = root + "/repo", bin = root + "/bin", fake = root + "/fake";
  for (const auto& dir : {repo, bin, fake}) ASSERT_EQ(nv::make_dirs(dir), "");
  // The fake engine is linked under the name that the `engine` option carries further down, so the
  // run finds it through the path like an installed program.
  ASSERT_EQ(::symlink((std::string(NV_TEST_SOURCE_DIR) + "/tests/harness/fakes/engine").c_str(),
                      (bin + "/claude").c_str()),
            0);
  // The smallest plan with work in it: one phase with one open item. The `doc` option of the run
  // names this file.
  ASSERT_EQ(nv::write_file_atomic(repo + "/PHASES.md", "## Phase 1: Primeira\n- [ ] a\n"), "");
  ASSERT_EQ(nv::write_file_atomic(repo + "/README.md", "base\n"), "");
  run({"git", "init", "-q", "-b", "main", "."}, repo);
  run({"git", "-c", "user.email=dev@example.com", "-c", "user.name=Dev", "add", "-A"}, repo);
  run({"git", "-c", "user.email=dev@example.com", "-c", "user.name=Dev", "commit", "-qm", "base"}, repo);
  // The commit above got its identity on the command line; this one is stored in the repository,
  // for commits made there later during the run.
  run({"git", "config", "user.email", "dev@example.com"}, repo);
  run({"git", "config", "user.name", "Dev"}, repo);
  project(repo, "b1", "c1");

  // Set before the core starts, so that its process and the engine below it inherit them, and put
  // back when the test ends.
  EnvVar log("FAKE_LOG", fake + "/calls.log"), dir("FAKE_DIR", fake), scenario("FAKE_SCENARIO", "ok");
  // Registered under the hook's type, which is how the core link finds it; from here on the
  // messages come from the real core and not from `message`.
  d.states().manage<nv::core_link::AutomationHook>(automation);
  auto events = std::make_shared<nv::app::RecordingSink>();
  nv::core_link::LinkDeps deps;
  deps.sink = events;
  deps.states = d.states_ptr();
  deps.core_program = std::string(NV_TEST_BUILD_DIR) + "/norvane-core";
  // The folder with the fake comes first, so it wins over an engine that may be installed on the
  // machine. The same path goes to the core link and into the run request.
  const std::string path = bin + ":/usr/local/bin:/usr/bin:/bin";
  deps.effective_path = [path]() -> std::optional<std::string> { return path; };
  deps.log = [](const std::string&) {};
  auto core = std::make_shared<nv::core_link::SidecarState>(std::string(NV_TEST_SOURCE_DIR) + "/resources/harness",
                                                            data + "/core", deps);
  ASSERT_EQ(nv::core_link::sidecar_start(core), "");
  Json start = {{"type", "run.start"},
                {"project", repo},
                {"options", {{"engine", "claude"}, {"maxCycles", 1}, {"doc", "PHASES.md"}}},
                {"pathEnv", path}};
  ASSERT_EQ(nv::core_link::core_request(*core, start, "main"), "");

  // The run's start and end, each a move of the project's card.
  bool ended = sinks.wait([&] { return sinks.notices.size() >= 2; }, std::chrono::seconds(400));
  std::optional<std::string> status;
  {
    // The core link fills this sink from another thread, so its items are read under its lock.
    std::lock_guard lk(events->mu);
    for (const auto& i : events->items)
      if (i.payload.value("type", "") == "run.finished") status = i.payload.value("status", "");
  }
  // Stopped before the assertions, because a failed one leaves the test at once and would skip the
  // stop.
  nv::core_link::core_stop(*core);
  ASSERT_TRUE(ended) << "o run não terminou";
  ASSERT_TRUE(status.has_value());
  // Derived from the status the run reported, so the moves are checked against what really
  // happened. If the run fails, the comparisons expect l3 and still hold, and the last line alone
  // reports the bad status.
  const std::string end_list = *status == "finished" ? "l2" : "l3";
  EXPECT_EQ(sinks.take_notices(), (std::vector<Json>{moved(repo, "l0", "Ideias"),
                                                     moved(repo, end_list, end_list == "l2" ? "Feito" : "Falhou")}));
  std::vector<std::string> puts;
  for (const auto& r : imitation->requests())
    if (r["method"] == "PUT") puts.push_back(r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
  // The two writes as Trello received them, which shows that the notices stand for real moves and
  // that no other write was sent.
  EXPECT_EQ(puts, (std::vector<std::string>{"/1/cards/c1?idList=l0", "/1/cards/c1?idList=" + end_list}));
  EXPECT_EQ(*status, "finished");
}

}  // namespace
