/*
 * Checks stamp parsing, step statuses, the folder signature and the watcher against real files in
 * a temporary folder. The watcher tests send messages through a Router and read the collected
 * events. Time and notifications come from fakes: timers run only when a test advances the clock,
 * and a written file goes unnoticed until notify() or the next poll. That makes each event's
 * moment exact to the millisecond.
 */
#include "core/project/init_status.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "tests/core/support/fakekit.h"
#include "core/protocol/router.h"
#include "tests/core/support/test_support.h"

using namespace nv::core;
using nv::core::testing::TempDir;

namespace {

// Hashes the content given, not the file on disk, so passing other content makes an outdated
// stamp.
std::string stamp(const std::string& name, const std::string& content) {
  return name + "@sha256:" + nv::sha256_hex(content).substr(0, 12);
}

// Joins the steps in event order; stale inputs follow their status as JSON, and an empty list adds
// nothing.
std::string statuses(const nv::Json& ev) {
  std::string out;
  for (auto& s : ev["steps"]) {
    if (!out.empty()) out += " | ";
    out += s["status"].get<std::string>();
    if (!s["staleInputs"].empty()) out += " " + s["staleInputs"].dump();
  }
  return out;
}

}  // namespace

TEST(ParseStamps, OnlyTheThirdLineCounts) {
  struct Case {
    std::string text;
    std::vector<std::string> inputs;
  };
  std::vector<Case> cases = {
      {"# t\n\nuser-stories.md@sha256:0123456789ab\n", {"user-stories.md"}},
      {"a.md@sha256:0123456789ab\nb\nc\n", {}},
      {"a\nb.md@sha256:0123456789ab\nc\n", {}},
      {"a\nb\nx a.md@sha256:0123456789abcdef, b-c.md@sha256:ffffffffffff\n", {"a.md", "b-c.md"}},
      {"a\nb\nA.md@sha256:0123456789ab\n", {}},           // upper case is not a stamp
      {"a\nb\na.md@sha256:0123456789AB\n", {}},           // nor upper-case digits
      {"a\nb\na.md@sha256:0123456789a\n", {}},            // eleven digits
      {"a\nb", {}},
  };
  for (auto& c : cases) {
    std::vector<std::string> got;
    for (auto& s : parse_stamps(c.text)) got.push_back(s.input);
    EXPECT_EQ(got, c.inputs) << c.text;
  }
  auto s = parse_stamps("a\nb\nx a.md@sha256:0123456789abcdef\n");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].sha12, "0123456789ab");
}

TEST(InitStatus, StepStatuses) {
  TempDir d;
  EXPECT_EQ(statuses(compute_init_status(d.path())), "ausente | ausente | ausente | ausente");

  const std::string desc = "descrição\n";
  d.write(".spec/init/project-description.md", desc);
  d.write(".spec/init/user-stories.md", "# US\n\n" + stamp("project-description.md", desc) + "\n");
  // Here the stamp is on the first line and the third is empty, so the step has no stamp even
  // though the hash is right.
  d.write(".spec/init/database-schema.md", stamp("project-description.md", desc) + "\nsem\n\n");
  // The same outdated stamp twice must give one stale input. missing.md is stale whatever its
  // hash, as there is no file to compare.
  d.write(".spec/init/project-phases.md",
          "x\ny\n" + stamp("project-description.md", "antigo") + " " +
              stamp("project-description.md", "antigo") + " " + stamp("missing.md", "") + "\n");
  auto ev = compute_init_status(d.path());
  EXPECT_EQ(statuses(ev),
            "presente | presente | presente (sem stamp) | stale "
            "[\"project-description.md\",\"missing.md\"]");
  EXPECT_EQ(ev["steps"][1]["file"], ".spec/init/user-stories.md");
  EXPECT_EQ(nv::json_dump(ev["steps"][0]),
            R"({"id":"project-description","file":".spec/init/project-description.md","status":"presente","staleInputs":[]})");

  // Editing the description makes the stamp in user-stories.md outdated. The 42 bytes compared end
  // right after the first stale input's closing quote; later steps are left out.
  d.write(".spec/init/project-description.md", "descrição!\n");
  EXPECT_EQ(statuses(compute_init_status(d.path())).substr(0, 42),
            "presente | stale [\"project-description.md\"");
}

TEST(DirSignature, ChangesWithEntriesAndIsAbsentMarker) {
  TempDir d;
  EXPECT_EQ(dir_signature(d.at("nope")), "<absent>");
  d.write("s/a.md", "1");
  auto s1 = dir_signature(d.at("s"));
  // rfind from position 0 tests for a prefix; the time that follows cannot be foretold.
  EXPECT_EQ(s1.rfind("a.md:1:", 0), 0u);
  d.write("s/b.md", "22");
  auto s2 = dir_signature(d.at("s"));
  EXPECT_NE(s1, s2);
  EXPECT_NE(s2.find("|b.md:2:"), std::string::npos);
}

namespace {

// The router is declared after the clock, the watcher and the event list, so it is destroyed
// before the things it points to.
struct WatchFixture {
  TempDir d;
  FakeClock clock;
  FakeWatcher watcher;
  std::vector<nv::Json> events;
  std::unique_ptr<Router> router;
  InitWatchers* watchers = nullptr;

  WatchFixture() {
    RouterOptions o;
    o.emit = [this](const nv::Json& e) { events.push_back(e); };
    o.clock = &clock;
    o.watcher = &watcher;
    router = std::make_unique<Router>(std::move(o));
    install_init_watch(*router);
  }
  void request(const std::string& type) {
    router->handle({{"type", type}, {"project", d.path()}});
  }
  std::string dir() const { return d.path() + "/.spec/init"; }
};

}  // namespace

// The second request finds the first watcher and resends its stored event, hence two equal events
// and a single timer.
TEST(InitWatcher, RepeatedWatchResendsFromOneWatcher) {
  WatchFixture f;
  f.request("init.watch");
  f.request("init.watch");
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0], f.events[1]);
  EXPECT_EQ(f.events[0]["type"], "init.status");
  EXPECT_EQ(f.clock.active_timers(), 1u);  // one poll timer: one watcher
}

TEST(InitWatcher, FolderCreatedLaterIsNoticedByThePoll) {
  WatchFixture f;
  f.request("init.watch");
  ASSERT_EQ(f.events.size(), 1u);
  f.clock.advance(1000);
  EXPECT_EQ(f.events.size(), 1u);  // nothing changed
  f.d.write(".spec/init/project-description.md", "d");
  // The clock now stands at 1999 ms, one short of the second poll.
  f.clock.advance(999);
  EXPECT_EQ(f.events.size(), 1u);
  f.clock.advance(1);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[1]["steps"][0]["status"], "presente");
  EXPECT_EQ(f.watcher.live(f.dir()), 1u);  // attached once the folder exists
}

TEST(InitWatcher, NotificationsAreDebounced) {
  WatchFixture f;
  f.d.write(".spec/init/project-description.md", "d");
  f.request("init.watch");
  ASSERT_EQ(f.watcher.live(f.dir()), 1u);
  f.d.write(".spec/init/user-stories.md", "a\nb\n\n");
  f.watcher.notify(f.dir());
  // Notified at 0 and 30 ms, the debounce is due at 80: silent at 60, one event at 80.
  f.clock.advance(30);
  f.watcher.notify(f.dir());
  f.clock.advance(30);
  EXPECT_EQ(f.events.size(), 1u);  // still within 50 ms of the last notification
  f.clock.advance(20);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[1]["steps"][1]["status"], "presente (sem stamp)");
  // The poll sees the signature the debounce already took: no third event.
  f.clock.advance(2000);
  EXPECT_EQ(f.events.size(), 2u);
}

// Notified at 990 ms, the debounce is due at 1040. The poll at 1000 sees the new signature but
// stays silent, so there is one further event, not two.
TEST(InitWatcher, PollLeavesPendingChangeToDebounce) {
  WatchFixture f;
  f.d.write(".spec/init/project-description.md", "d");
  f.request("init.watch");
  f.clock.advance(990);
  f.d.write(".spec/init/user-stories.md", "x");
  f.watcher.notify(f.dir());
  f.clock.advance(10);  // poll fires with the debounce pending
  EXPECT_EQ(f.events.size(), 1u);
  f.clock.advance(40);
  EXPECT_EQ(f.events.size(), 2u);
}

TEST(InitWatcher, BrokenWatchIsReattachedAndUnwatchStopsAll) {
  WatchFixture f;
  f.d.write(".spec/init/project-description.md", "d");
  f.request("init.watch");
  f.watcher.fail(f.dir());
  EXPECT_EQ(f.watcher.live(f.dir()), 0u);
  // No file has changed, yet the poll restores the watch, because it attaches before comparing
  // signatures.
  f.clock.advance(1000);
  EXPECT_EQ(f.watcher.live(f.dir()), 1u);
  f.request("init.unwatch");
  EXPECT_EQ(f.watcher.live(f.dir()), 0u);
  EXPECT_EQ(f.clock.active_timers(), 0u);
  auto n = f.events.size();
  f.d.write(".spec/init/user-stories.md", "x");
  f.clock.advance(5000);
  EXPECT_EQ(f.events.size(), n);
  f.request("init.unwatch");  // nothing to stop: no event, no failure
  EXPECT_EQ(f.events.size(), n);
}
