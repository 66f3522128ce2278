/*
 * Checks the preference operations against a real database in a temporary folder, with a recording
 * sink in place of the windows. Tests write through the public functions or plant rows directly,
 * then compare the raw stored text and the recorded events. Together they pin which values are
 * refused, when null deletes, and that an event follows only a successful prefs_set.
 */
#include "src/store/prefs.h"

#include <gtest/gtest.h>

#include "src/bus/events.h"
#include "src/store/test_support.h"

using namespace nv;
using namespace nv::store;
using namespace nv::store::testing;

namespace {

// The store opens inside `dir`, so `dir` must be declared first: members are built in order and
// destroyed in reverse, which keeps the folder in place for as long as the store is held here.
struct PrefsFixture {
  TempDir dir;
  std::shared_ptr<Store> store = store_open(dir.path);
  app::RecordingSink sink;

  // What prefs_set answers: "" on success, else the error text.
  std::string set(const std::string& key, const std::string& value_json) {
    // Json::parse sits inside the try as well, so a typo in a case's JSON shows up as an
    // unexpected error text.
    try {
      prefs_set(*store, sink, key, Json::parse(value_json));
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Bypasses prefs_read to see the exact text in the row; a missing row reads as "<no row>". The
  // key is pasted into the statement, so it must not contain a single quote.
  std::string stored(const std::string& key) { return raw_one(dir.db(), "SELECT value_json FROM prefs WHERE key = '" + key + "'"); }
};

// Messages are spelled out here without the "invalid_pref: " prefix, which the comparison adds.
// Any change of wording in pref_check has to be repeated here.
const std::string kFx = "câmbio USD→BRL precisa ser um número maior que zero";
const std::string kBudget = "orçamento precisa de valor maior que zero e moeda USD ou BRL";
const std::string kDays = "janela da falha após publicar precisa ser um número inteiro de dias maior ou igual a 1";
const std::string kLead = "meta de lead time precisa ser um número de dias maior que zero";
const std::string kPct = "meta de sucesso na 1ª tentativa precisa estar entre 0 (exclusive) e 100%";
const std::string kCost = "meta de custo por entrega precisa de valor maior que zero e moeda USD ou BRL";
const std::string kDeliveries = "meta de entregas por período precisa ser um número inteiro maior ou igual a 1";
const std::string kBoard = "quadro do Trello com id inválido";
const std::string kList = "lista \"Em andamento\" com id do Trello inválido";

// Numbers are spliced in as text, so "3.0" stays a real number in the JSON. The amount is fixed at
// 40, which means a cost failure can only come from the currency.
std::string slos(const std::string& lead, const std::string& pct, const std::string& cur, const std::string& deliveries) {
  return "{\"leadTimeDays\":" + lead + ",\"firstTrySuccessPct\":" + pct + ",\"costPerDelivery\":{\"amount\":40,\"currency\":\"" +
         cur + "\"},\"deliveriesPerPeriod\":" + deliveries + "}";
}

}  // namespace

TEST(Prefs, CheckedAndUncheckedValues) {
  const std::string board22(22, 'a');
  struct Case {
    std::string key, value, message;  // message empty: stored as given
  } cases[] = {
      {"painel.fxRate", R"({"usdToBrl":0})", kFx},
      {"painel.fxRate", R"({"usdToBrl":"5"})", kFx},
      {"painel.fxRate", "5", kFx},
      {"painel.fxRate", R"({"usdToBrl":-1.5})", kFx},
      {"painel.fxRate", R"({"usdToBrl":5.25,"source":"manual"})", ""},
      {"painel.budget", R"({"amount":100,"currency":"usd"})", kBudget},
      {"painel.budget", R"({"amount":0,"currency":"USD"})", kBudget},
      {"painel.budget", R"({"currency":"USD"})", kBudget},
      {"painel.budget", R"("100 USD")", kBudget},
      {"painel.budget", R"({"amount":99.5,"currency":"BRL"})", ""},
      {"painel.publishFailureDays", R"({"days":0})", kDays},
      {"painel.publishFailureDays", R"({"days":2.5})", kDays},
      {"painel.publishFailureDays", R"({"days":"7"})", kDays},
      {"painel.publishFailureDays", R"({"days":7.0})", ""},
      {"painel.slos", slos("2", "100", "BRL", "6"), ""},
      {"painel.slos", slos("0", "100", "BRL", "6"), kLead},
      {"painel.slos", slos("2", "100.5", "BRL", "6"), kPct},
      {"painel.slos", slos("2", "0", "BRL", "6"), kPct},
      {"painel.slos", slos("2", "80", "EUR", "6"), kCost},
      {"painel.slos", slos("2", "80", "BRL", "2.5"), kDeliveries},
      {"painel.slos", slos("2", "80", "BRL", "3.0"), ""},
      {"painel.slos", "[]", kLead},
      // The first failing check wins.
      {"painel.slos", slos("0", "200", "EUR", "0"), kLead},
      {"trello.inProgressList:", R"({"listId":"abc"})", kBoard},
      {"trello.inProgressList:" + std::string(65, 'b'), R"({"listId":"abc"})", kBoard},
      {"trello.inProgressList:ab-cd", R"({"listId":"abc"})", kBoard},
      {"trello.inProgressList:ab-cd", "7", kBoard},
      {"trello.inProgressList:" + board22, R"({"listId":""})", kList},
      {"trello.inProgressList:" + board22, R"({"listId":"a_b"})", kList},
      {"trello.inProgressList:" + board22, R"("abc")", kList},
      {"trello.inProgressList:" + board22, R"({"listId":")" + std::string(65, 'c') + "\"}", kList},
      {"trello.inProgressList:" + std::string(64, 'b'), R"({"listId":")" + std::string(64, 'c') + "\"}", ""},
      // Keys that only look like checked ones are free-form.
      {"Painel.fxRate", R"({"usdToBrl":0})", ""},
      {"trello.inprogresslist:x-y", "1", ""},
      {"ui.startMode", R"("codigo")", ""},
      {"layout", R"({"version":2,"panels":[1,2.5,"x",null,true],"modes":{}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    // A new database and sink for each case, so the event count of one is not disturbed by earlier
    // cases.
    PrefsFixture f;
    // An earlier good value must survive a refused write untouched.
    f.store->with([&](Db& db) {
      // Planted with plain SQL, because "before" would itself be refused for the checked keys.
      db.prepare("INSERT INTO prefs (key, value_json) VALUES (?1, '\"before\"')").bind_text(1, c.key).run();
    });
    std::string err = f.set(c.key, c.value);
    if (c.message.empty()) {
      EXPECT_EQ(err, "");
      // Both sides go through the same parse and dump, so spacing and key order in the case text
      // do not matter.
      EXPECT_EQ(f.stored(c.key), json_dump(Json::parse(c.value)));
      // ASSERT rather than EXPECT: the lines below index the first item, which must exist.
      ASSERT_EQ(f.sink.items.size(), 1u);
      // "*" is the window recorded for an event sent to all windows.
      EXPECT_EQ(f.sink.items[0].window, "*");
      EXPECT_EQ(f.sink.items[0].event, "prefs://changed");
      EXPECT_EQ(json_dump(f.sink.items[0].payload), json_dump(Json{{"key", c.key}, {"value", Json::parse(c.value)}}));
    } else {
      EXPECT_EQ(err, "invalid_pref: " + c.message);
      // The old row surviving shows that validation comes before any change to the table.
      EXPECT_EQ(f.stored(c.key), "\"before\"");
      EXPECT_TRUE(f.sink.items.empty());
    }
  }
}

// Starts every key with a row and writes null to it. Deletion is tied to listed keys, not to a
// pattern: the cursor engine's default model looks like its neighbours but keeps the null.
TEST(Prefs, NullDeletesOnlyWhereAllowed) {
  struct Case {
    std::string key;
    bool deletes;
  } cases[] = {
      {"painel.budget", true},
      {"painel.slos", true},
      {"trello.inProgressList:abc", true},
      {"trello.inProgressList:bad-id", true},  // deleting needs no check
      {"engines.codex.default_model", true},
      {"engines.claude.default_model", true},
      {"engines.agent.default_model", true},
      {"engines.cursor.default_model", false},
      {"ui.profile", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    PrefsFixture f;
    f.store->with([&](Db& db) {
      db.prepare("INSERT INTO prefs (key, value_json) VALUES (?1, '1')").bind_text(1, c.key).run();
    });
    EXPECT_EQ(f.set(c.key, "null"), "");
    // Separates a removed row from a row whose text is the word null.
    EXPECT_EQ(f.stored(c.key), c.deletes ? "<no row>" : "null");
    auto back = prefs_read(*f.store, c.key);
    // The same difference seen through prefs_read: nullopt for no row, a null Json for a stored
    // null.
    EXPECT_EQ(back.has_value(), !c.deletes);
    if (back) EXPECT_TRUE(back->is_null());
    // Both outcomes announce the same payload, so a listener cannot tell deletion from a stored
    // null by the event alone.
    ASSERT_EQ(f.sink.items.size(), 1u);
    EXPECT_EQ(json_dump(f.sink.items[0].payload), "{\"key\":\"" + c.key + "\",\"value\":null}");
  }
}

TEST(Prefs, ReadWriteAndDelete) {
  PrefsFixture f;
  EXPECT_FALSE(prefs_read(*f.store, "never").has_value());
  prefs_write(*f.store, "k", Json{{"b", 1}, {"a", "x"}});
  // The second object replaces the first whole; fields "a" and "b" are not merged into it.
  prefs_write(*f.store, "k", Json{{"z", true}});  // last write wins
  EXPECT_EQ(json_dump(*prefs_read(*f.store, "k")), R"({"z":true})");
  prefs_delete(*f.store, "k");
  prefs_delete(*f.store, "k");  // deleting a missing key is fine
  EXPECT_FALSE(prefs_read(*f.store, "k").has_value());
  EXPECT_TRUE(f.sink.items.empty());  // the backend operations announce nothing
}

TEST(Prefs, KeyIsComparedExactlyAndCarriedAsData) {
  PrefsFixture f;
  // Quotes and SQL words in a key are bound as a parameter, so they are stored as ordinary text.
  // The reads that follow would fail if the table had been dropped.
  std::string nasty = "x'); DROP TABLE prefs; --";
  prefs_write(*f.store, nasty, "v");
  // Keys differing only in case must keep separate rows; otherwise the second write would
  // overwrite the first.
  prefs_write(*f.store, "K", 1);
  prefs_write(*f.store, "k", 2);
  EXPECT_EQ(json_dump(*prefs_read(*f.store, nasty)), "\"v\"");
  EXPECT_EQ(json_dump(*prefs_read(*f.store, "K")), "1");
  EXPECT_EQ(json_dump(*prefs_read(*f.store, "k")), "2");
}

TEST(Prefs, StoredTextThatIsNotJson) {
  PrefsFixture f;
  // Inserted by hand, since prefs_write always stores dumped JSON and could not produce such a
  // row.
  f.store->with([](Db& db) { db.exec("INSERT INTO prefs (key, value_json) VALUES ('broken', '{oops')"); });
  try {
    prefs_read(*f.store, "broken");
    FAIL() << "read a broken value";
  } catch (const StoreError& e) {
    // rfind from position 0 is a prefix test: the key and our own wording are fixed, the JSON
    // parser's detail after the colon is left open.
    EXPECT_EQ(std::string(e.what()).rfind("pref `broken` não é JSON válido: ", 0), 0u) << e.what();
  }
  // Writing never reads the old value, so a broken row can be repaired simply by setting the key
  // again.
  EXPECT_EQ(f.set("broken", "[1]"), "");  // a write still replaces it
  EXPECT_EQ(json_dump(*prefs_read(*f.store, "broken")), "[1]");
}

// An exception escaping the callback given to Store::with poisons the store, and later reads and
// writes must then report it.
TEST(Prefs, PoisonedLockIsReportedByEveryOperation) {
  PrefsFixture f;
  // The explicit int return type is needed because a body that only throws would otherwise be
  // deduced as void.
  EXPECT_THROW(f.store->with([](Db&) -> int { throw std::logic_error("boom"); }), std::logic_error);
  EXPECT_EQ(f.set("k", "1"), kPoisonedText);
  // The write failed before the announcement, so the sink stays empty.
  EXPECT_TRUE(f.sink.items.empty());
  EXPECT_THROW(prefs_read(*f.store, "k"), StoreError);
}
