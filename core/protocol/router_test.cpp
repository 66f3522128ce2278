/*
 * Feeds parsed JSON requests to a Router whose clock, spawner and watcher are fakes, and compares
 * the events it emits as dumped text. Each test builds its own fixture, so handlers, hooks and
 * init state do not carry over. The cases cover init, refusals, hook order and shutdown, whose
 * callback has to wait for pending steps and held tokens.
 */
#include "core/protocol/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/core/support/fakekit.h"
#include "core/services.h"
#include "tests/core/support/test_support.h"

using namespace nv::core;
using nv::core::testing::TempDir;

namespace {

struct RouterFixture {
  FakeClock clock;
  FakeSpawner spawner;
  FakeWatcher watcher;
  std::vector<std::string> lines;
  // Declared last because its options point at the members above: they are built before it and
  // destroyed after it.
  Router router;

  static RouterOptions options(RouterFixture* f) {
    RouterOptions o;
    // This lambda and the pointers below refer to one particular fixture, so it must stay at its
    // address; a copy would still emit into the original's lines.
    o.emit = [f](const nv::Json& e) { f->lines.push_back(nv::json_dump(e)); };
    o.clock = &f->clock;
    o.spawner = &f->spawner;
    o.watcher = &f->watcher;
    return o;
  }
  RouterFixture() : router(options(this)) { install_services(router); }
  void send(const std::string& line) { router.handle(nv::Json::parse(line)); }
};

}  // namespace

TEST(Router, CoreInitReadsHarnessVersion) {
  TempDir h;
  RouterFixture f;
  EXPECT_FALSE(f.router.initialized());
  f.send(R"({"type":"core.init","harnessRoot":")" + h.path() + R"(","dataDir":"/d"})");
  EXPECT_TRUE(f.router.initialized());
  // The version is read again at each init: a missing file gives null, a string gives that string,
  // and a number or unparsable text gives null again.
  h.write(".claude-plugin/plugin.json", R"({"name":"h","version":"1.4.2"})");
  f.send(R"({"type":"core.init","harnessRoot":")" + h.path() + R"(","dataDir":"/e"})");
  h.write(".claude-plugin/plugin.json", R"({"version":3})");
  f.send(R"({"type":"core.init","harnessRoot":")" + h.path() + R"("})");
  h.write(".claude-plugin/plugin.json", "{nope");
  f.send(R"({"type":"core.init","harnessRoot":")" + h.path() + R"("})");
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.lines[0], R"({"type":"core.ready","harnessRoot":")" + h.path() + R"(","harnessVersion":null})");
  EXPECT_EQ(f.lines[1], R"({"type":"core.ready","harnessRoot":")" + h.path() + R"(","harnessVersion":"1.4.2"})");
  EXPECT_EQ(f.lines[2], R"({"type":"core.ready","harnessRoot":")" + h.path() + R"(","harnessVersion":null})");
  EXPECT_EQ(f.lines[3], f.lines[2]);
  EXPECT_FALSE(f.router.data_dir());  // the last init carried none
}

TEST(Router, UnsupportedAndBeforeInitRefusals) {
  RouterFixture f;
  // An unknown type is refused as unsupported even before init, while run.snapshot is known and is
  // refused only for coming too early.
  f.send(R"({"type":"nada.disso","project":"/p"})");
  f.send(R"({"type":"run.snapshot","project":"/p","runId":"r1"})");
  f.send(R"({"type":"core.init","harnessRoot":"/h","dataDir":"/d"})");
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[0], R"({"type":"error","context":"command","message":"pedido não suportado: nada.disso"})");
  EXPECT_EQ(f.lines[1], R"({"type":"error","context":"command","message":"run.snapshot antes de core.init"})");
}

TEST(Router, HooksRunInOrderAndHandlerFailuresReachTheCaller) {
  RouterFixture f;
  std::vector<std::string> calls;
  // The handler is registered before its hook, yet the hook must run first; the two cancel
  // callbacks below run in registration order.
  f.router.on("x.do", [&](const nv::Json&) { calls.push_back("handler"); });
  f.router.before("x.do", [&](const nv::Json&) { calls.push_back("before"); });
  f.router.on_cancel_all([&] { calls.push_back("sessions"); });
  f.router.on_cancel_all([&] { calls.push_back("runs"); });
  f.send(R"({"type":"x.do"})");
  f.send(R"({"type":"core.cancelAll"})");
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "handler", "sessions", "runs"}));
  f.router.on("x.fail", [](const nv::Json&) { throw std::runtime_error("quebrou"); });
  EXPECT_THROW(f.send(R"({"type":"x.fail"})"), std::runtime_error);
}

TEST(Router, ShutdownWaitsForEveryStep) {
  RouterFixture f;
  std::function<void()> slow_done;
  f.router.on_shutdown([&](std::function<void()> done) { slow_done = done; });
  // This step reports from inside shutdown() itself, so one immediate and one late step are
  // covered together.
  f.router.on_shutdown([](std::function<void()> done) { done(); });
  int finished = 0;
  f.router.shutdown([&] { ++finished; });
  f.router.shutdown([&] { ++finished; });  // a second stop waits for the same work
  EXPECT_EQ(finished, 0);
  ASSERT_TRUE(slow_done);
  slow_done();
  slow_done();  // a step that reports twice counts once
  EXPECT_EQ(finished, 2);
  // Nothing is left to wait for by now, so this callback runs before shutdown() returns.
  f.router.shutdown([&] { ++finished; });
  EXPECT_EQ(finished, 3);
}

TEST(Router, ShutdownStopsInitWatchers) {
  TempDir p;
  p.write(".spec/init/project-description.md", "d");
  RouterFixture f;
  f.send(R"({"type":"init.watch","project":")" + p.path() + R"("})");
  EXPECT_EQ(f.watcher.live(p.path() + "/.spec/init"), 1u);
  bool done = false;
  f.router.shutdown([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(f.watcher.live(p.path() + "/.spec/init"), 0u);
  // Stopping a watch must also leave no timer running on the clock.
  EXPECT_EQ(f.clock.active_timers(), 0u);
}

TEST(Router, ShutdownWaitsForHeldWork) {
  RouterFixture f;
  // The token counts as pending work. Dropping it completes the shutdown, and the callback runs
  // before reset() returns.
  auto token = f.router.hold();
  bool done = false;
  f.router.shutdown([&] { done = true; });
  EXPECT_FALSE(done);
  token.reset();
  EXPECT_TRUE(done);
}
