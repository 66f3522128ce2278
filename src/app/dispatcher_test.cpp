/*
 * Checks the exact answers a Dispatcher gives for bad arguments, unknown commands, shared state, a
 * missing window and errors thrown by handlers. Each test registers small handlers on a Fixture,
 * whose inline executor lets call return the answer directly.
 */
#include "src/app/dispatcher.h"

#include <gtest/gtest.h>

using namespace nv;
using namespace nv::app;

namespace {

struct Fixture {
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};
  std::pair<bool, std::string> call(const std::string& name, Json payload) {
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(payload);
    // This placeholder stays if the responder is never called, so a lost answer shows up as a text
    // mismatch. Capturing out by reference works only because the inline executor finishes before
    // dispatch returns.
    std::pair<bool, std::string> out{false, "<no answer>"};
    d.dispatch(std::move(inv), [&](bool ok, const std::string& t) { out = {ok, t}; });
    return out;
  }
};

struct Counter { int n = 0; };

}  // namespace

TEST(Dispatcher, ArgumentFailureTexts) {
  Fixture f;
  f.d.add({"git_status", Mode::Async, [](Call& c) -> Json { return c.text("root"); }});
  f.d.add({"pty_resize", Mode::Sync, [](Call& c) -> Json { return c.u16("cols"); }});
  // An array payload must read as a missing key, and both 70000 and -1 must fail the u16 range.
  struct { const char* cmd; Json payload; bool ok; std::string text; } cases[] = {
      {"git_status", Json::object(), false,
       "invalid args `root` for command `git_status`: command git_status missing required key root"},
      {"git_status", Json::array(), false,
       "invalid args `root` for command `git_status`: command git_status missing required key root"},
      {"git_status", {{"root", 5}}, false,
       "invalid args `root` for command `git_status`: invalid type: integer `5`, expected a string"},
      {"git_status", {{"root", "/p"}}, true, "\"/p\""},
      {"pty_resize", {{"cols", 70000}}, false,
       "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
      {"pty_resize", {{"cols", -1}}, false,
       "invalid args `cols` for command `pty_resize`: invalid value: integer `-1`, expected u16"},
      {"nope", Json::object(), false, "Command nope not found"},
  };
  for (auto& c : cases) {
    auto [ok, text] = f.call(c.cmd, c.payload);
    EXPECT_EQ(ok, c.ok) << c.cmd << " " << c.payload;
    EXPECT_EQ(text, c.text) << c.cmd << " " << c.payload;
  }
}

TEST(Dispatcher, StateObjectsAndWindow) {
  Fixture f;
  f.d.add({"count", Mode::Sync, [](Call& c) -> Json { return ++c.state<Counter>("store")->n; }});
  f.d.add({"win", Mode::Sync, [](Call& c) -> Json { return c.window(); }});
  // Called before any Counter is managed, so the state lookup itself must fail.
  EXPECT_EQ(f.call("count", {}).second,
            "state not managed for field `store` on command `count`. You must call `.manage()` before using this "
            "command");
  f.d.states().manage(std::make_shared<Counter>());
  f.d.states().manage(std::make_shared<Counter>(Counter{41}));  // second registration keeps the first
  // The first Counter goes from 0 to 1; had the second replaced it, the answer would be 42.
  EXPECT_EQ(f.call("count", {}).second, "1");
  // The fixture leaves the invocation's window unset, which makes window() throw.
  EXPECT_EQ(f.call("win", {}).second, "current webview is not a WebviewWindow");
}

// Unlike argument failures, an error thrown by the handler itself gets no "invalid args" prefix.
TEST(Dispatcher, BodyErrorsPassThroughUnchanged) {
  Fixture f;
  f.d.add({"fail", Mode::Sync, [](Call&) -> Json { throw CommandError("invalid_url: endereço fora da lista permitida"); }});
  EXPECT_EQ(f.call("fail", {}), std::make_pair(false, std::string("invalid_url: endereço fora da lista permitida")));
}
