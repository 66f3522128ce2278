/*
 * Calls the store commands by name with a JSON payload and compares the answer as text. The
 * fixture joins a store in a temporary folder, a sink that records events and a dispatcher with an
 * inline executor. One test follows preferences through refusal, write and read; the other calls a
 * command with no state registered.
 */
#include <gtest/gtest.h>

#include "src/bus/dispatcher.h"
#include "src/store/commands.h"
#include "src/bus/events_handle.h"
#include "src/store/store.h"
#include "src/store/test_support.h"

using namespace nv;
using namespace nv::app;
using namespace nv::store::testing;

namespace {

// Declaration order matters: the store opens inside dir, and store and sink must exist before the
// constructor body hands them to the dispatcher.
struct CommandsFixture {
  TempDir dir;
  std::shared_ptr<nv::store::Store> store = nv::store::store_open(dir.path);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};

  CommandsFixture() {
    // Handlers look up their states when they run, so registering the commands before the states
    // works.
    nv::store::register_store_commands(d);
    nv::store::register_history_commands(d);
    d.states().manage(store);
    d.states().manage(std::make_shared<EventsHandle>(EventsHandle{sink}));
  }
  // "ok <json>" or "err <text>".
  std::string call(const std::string& name, const std::string& payload) {
    Invocation inv;
    inv.name = name;
    inv.payload = Json::parse(payload);
    inv.window = "main";
    auto [ok, text] = d.call_now(inv);
    return (ok ? "ok " : "err ") + text;
  }
};

}  // namespace

TEST(StoreCommands, Preferences) {
  CommandsFixture f;
  struct Case {
    const char* name;
    const char* payload;
    std::string answer;
  } cases[] = {
      {"prefs_get", R"({"key":"never"})", "ok null"},
      {"prefs_get", R"({})", "err invalid args `key` for command `prefs_get`: command prefs_get missing required key key"},
      {"prefs_set", R"({"key":"ui.profile"})",
       "err invalid args `value` for command `prefs_set`: command prefs_set missing required key value"},
      {"prefs_set", R"({"key":"painel.fxRate","value":{"usdToBrl":0}})",
       "err invalid_pref: câmbio USD→BRL precisa ser um número maior que zero"},
      {"prefs_set", R"({"key":"ui.profile","value":"guiado"})", "ok null"},
      {"prefs_get", R"({"key":"ui.profile"})", "ok \"guiado\""},
      {"prefs_set", R"({"key":"ui.profile","value":null})", "ok null"},
      {"prefs_get", R"({"key":"ui.profile"})", "ok null"},
  };
  // The cases share one fixture and run in order: the reads of "ui.profile" depend on the writes
  // just before them.
  for (const auto& c : cases) EXPECT_EQ(f.call(c.name, c.payload), c.answer) << c.name << " " << c.payload;
  // Of the four prefs_set calls, two are refused and leave no event; reads leave none either.
  ASSERT_EQ(f.sink->items.size(), 2u);
  EXPECT_EQ(json_dump(f.sink->items[0].payload), R"({"key":"ui.profile","value":"guiado"})");
  // The call came from "main", but the event is addressed to "*".
  EXPECT_EQ(f.sink->items[0].window, "*");
  EXPECT_EQ(json_dump(f.sink->items[1].payload), R"({"key":"ui.profile","value":null})");
}

// prefs_get asks for the store before it reads its key, so the missing state is what gets
// reported.
TEST(StoreCommands, PreferencesBeforeTheStoreIsRegistered) {
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};
  nv::store::register_store_commands(d);
  Invocation inv{.name = "prefs_get", .payload = Json{{"key", "k"}}};
  EXPECT_EQ(d.call_now(inv).second,
            "state not managed for field `store` on command `prefs_get`. You must call `.manage()` before using "
            "this command");
}
