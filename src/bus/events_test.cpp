/*
 * Checks the event queues and the payload builders without a display or threads, by calling push,
 * push_all, set_loaded and take_ready directly and playing the part of the main thread's drain.
 * The queue tests follow an event from push to batch, covering order across windows, the single
 * pending drain, pages still loading, closed windows and overflow. Payloads are compared as dumped
 * text, so member order is tested along with the values.
 */
#include "src/bus/events.h"

#include <gtest/gtest.h>

using namespace nv;
using namespace nv::app;

namespace {

// Flattens one window's events into "name=payload" strings, so a single comparison covers order
// and content. A label missing from the batch gives an empty list.
std::vector<std::string> names(const EventQueues::Batch& b, const std::string& label) {
  std::vector<std::string> out;
  for (auto& [l, items] : b)
    if (l == label)
      for (auto& e : items) out.push_back(e.name + "=" + e.payload);
  return out;
}

}  // namespace

TEST(Events, OneEmitterIsSeenInOrderByEveryWindow) {
  EventQueues q;
  q.open("main");
  q.open("project-a");
  q.set_loaded("main", true);
  q.set_loaded("project-a", true);
  bool schedule = false;
  EXPECT_TRUE(q.push("main", "core://event", "1", &schedule));
  EXPECT_TRUE(schedule);  // the first event asks for a drain
  // The broadcast lands between two events addressed to "main", so the batches below show that
  // direct and broadcast events share one order.
  EXPECT_EQ(q.push_all("prefs://changed", "2", &schedule), 2u);
  EXPECT_FALSE(schedule);  // one is already pending
  EXPECT_TRUE(q.push("project-a", "fs://changed", "3", &schedule));
  EXPECT_TRUE(q.push("main", "core://event", "4", &schedule));
  auto batch = q.take_ready();
  EXPECT_EQ(names(batch, "main"),
            (std::vector<std::string>{"core://event=1", "prefs://changed=2", "core://event=4"}));
  EXPECT_EQ(names(batch, "project-a"), (std::vector<std::string>{"prefs://changed=2", "fs://changed=3"}));
  // The first drain moved the items out, so a second finds nothing and leaves out windows with
  // empty queues.
  EXPECT_TRUE(q.take_ready().empty());
  EXPECT_TRUE(q.push("main", "x", "5", &schedule));
  EXPECT_TRUE(schedule);  // the drain above cleared the mark
}

TEST(Events, LoadingClosedAndUnknownWindows) {
  EventQueues q;
  // Starts as true so the check below proves that refused calls reset the flag rather than leave
  // it alone.
  bool schedule = true;
  // Nobody is open: everything is dropped.
  EXPECT_EQ(q.push_all("update://available", "{}", &schedule), 0u);
  EXPECT_FALSE(q.push("main", "project://opened", "{}", &schedule));
  EXPECT_FALSE(schedule);

  q.open("main");
  q.open("project-b");
  q.set_loaded("project-b", true);
  // A page still loading keeps its events until it has loaded.
  EXPECT_TRUE(q.push("main", "project://opened", "{\"path\":\"/p\"}", &schedule));
  // No drain is asked for while the page loads, because take_ready would skip this window anyway.
  EXPECT_FALSE(schedule);
  EXPECT_TRUE(q.take_ready().empty());
  // Loading finishes with one event waiting and no drain pending, so set_loaded itself has to ask
  // for one.
  EXPECT_TRUE(q.set_loaded("main", true));
  auto batch = q.take_ready();
  EXPECT_EQ(names(batch, "main"), std::vector<std::string>{"project://opened={\"path\":\"/p\"}"});

  // A closed window is dropped from delivery, its pending events with it.
  q.push_all("core://down", "{}", &schedule);
  q.close("project-b");
  EXPECT_FALSE(q.push("project-b", "pty://exit/3", "{\"code\":-1}", &schedule));
  batch = q.take_ready();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].first, "main");
  EXPECT_EQ(q.labels(), std::vector<std::string>{"main"});
}

// Runs each name through both the validator and push. The window is open, so a refusal by push can
// only come from the name, and the null `schedule` shows that callers may omit it.
TEST(Events, NamesOutsideTheAlphabetAreRefused) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {{"prefs://changed", true}, {"pty://data/12", true}, {"a_b-C:9", true},
               {"", false},               {"core event", false},   {"fs://changed?", false},
               {"évento", false}};
  EventQueues q;
  q.open("main");
  for (auto& c : cases) {
    EXPECT_EQ(event_name_valid(c.name), c.ok) << c.name;
    EXPECT_EQ(q.push("main", c.name, "null", nullptr), c.ok) << c.name;
  }
  EXPECT_EQ(event_name_error("a b"), "only alphanumeric, '-', '/', ':', '_' permitted for event names: a b");
}

// Covers the optional members in both states: mtime and listName as number or text and as null,
// and error as present and as absent. Non-ASCII text is expected unescaped in the dump.
TEST(Events, PayloadsTheShellWrites) {
  struct {
    Json payload;
    std::string text;
  } cases[] = {
      {fs_changed_payload("/p/a.txt", 1700000000123ull), "{\"path\":\"/p/a.txt\",\"mtime\":1700000000123}"},
      {fs_changed_payload("/p/removido", std::nullopt), "{\"path\":\"/p/removido\",\"mtime\":null}"},
      {tree_changed_payload("/p"), "{\"root\":\"/p\"}"},
      {exit_code_payload(-1), "{\"code\":-1}"},
      {exit_code_payload(0), "{\"code\":0}"},
      {trello_automation_payload("/p", "moved", "l1", std::nullopt, std::nullopt),
       "{\"project\":\"/p\",\"kind\":\"moved\",\"listId\":\"l1\",\"listName\":null}"},
      {trello_automation_payload("/p", "move_failed", "l1", "Feito", "sem permissão"),
       "{\"project\":\"/p\",\"kind\":\"move_failed\",\"listId\":\"l1\",\"listName\":\"Feito\",\"error\":\"sem "
       "permissão\"}"},
      {close_requested_payload({{"sessão", "/chat em /p"}, {"run", "developer.sh (run r1) em /p"}}),
       "{\"active\":[{\"kind\":\"sessão\",\"label\":\"/chat em /p\"},{\"kind\":\"run\",\"label\":\"developer.sh (run "
       "r1) em /p\"}]}"},
      {close_requested_payload({}), "{\"active\":[]}"},
  };
  for (auto& c : cases) EXPECT_EQ(json_dump(c.payload), c.text);
}

TEST(Events, APageThatNeverLoadsKeepsOnlyTheNewestEvents) {
  EventQueues q;
  std::vector<std::string> told;
  q.on_overflow = [&](const std::string& label) { told.push_back(label); };
  q.open("main");
  q.open("project-a");
  q.set_loaded("project-a", true);
  // Ten past the limit: the 4106 pushes are numbered 0 to 4105, and the first ten are dropped,
  // leaving 10 to 4105.
  const std::size_t total = EventQueues::kMaxWaiting + 10;
  for (std::size_t i = 0; i < total; ++i) q.push("main", "core://event", std::to_string(i), nullptr);
  q.push_all("prefs://changed", "\"last\"", nullptr);
  // Told once, for the window that is not loading, however many events it lost.
  EXPECT_EQ(told, std::vector<std::string>{"main"});
  q.set_loaded("main", true);
  auto got = names(q.take_ready(), "main");
  ASSERT_EQ(got.size(), EventQueues::kMaxWaiting);
  // The broadcast pushed out one more event, number 10, so the oldest survivor is 4106 - 4096 + 1
  // = 11.
  EXPECT_EQ(got.front(), "core://event=" + std::to_string(total - EventQueues::kMaxWaiting + 1));
  EXPECT_EQ(got.back(), "prefs://changed=\"last\"");
  // A later overflow after a load is told again.
  q.set_loaded("main", false);
  // The queue was emptied by take_ready, so it takes 4097 pushes to lose one event. The report
  // comes again because the load above cleared the overflow flag; starting a new load does not
  // clear it.
  for (std::size_t i = 0; i < EventQueues::kMaxWaiting + 1; ++i) q.push("main", "core://event", "x", nullptr);
  EXPECT_EQ(told, (std::vector<std::string>{"main", "main"}));
}
