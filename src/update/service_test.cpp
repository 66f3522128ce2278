// The decisions around the updater, with the updater itself replaced by a fake.
#include "src/update/service.h"

#include <gtest/gtest.h>

#include "src/bus/dispatcher.h"
#include "src/bus/events.h"
#include "src/bus/events_handle.h"
#include "src/core_link/neighbours.h"

using namespace nv::update;
using nv::Json;

namespace {

// Answers from a script and records what it was asked, so the tests can tell how far a command
// went.
struct FakeFacility : UpdateFacility {
  std::vector<CheckResult> answers;  // one per check, the last one repeats
  std::string install_error;
  int checks = 0;
  std::vector<std::string> installed;
  CheckResult check() override {
    ++checks;
    // The counter is already raised, so the first check reads index 0. With two answers, a third
    // check reads min(2, 1) = 1, the last one. An empty script means nothing newer.
    return answers.empty() ? CheckResult{} : answers[std::min<std::size_t>(checks - 1, answers.size() - 1)];
  }
  std::string download_and_install(const FoundUpdate& u) override {
    // Recorded before the result is known, so a refused package is listed too.
    installed.push_back(u.version);
    return install_error;
  }
  std::string restart_executable() const override { return "/opt/norvane/norvane"; }
};

// The fake installer reads only the version, so tests choose just that and the notes.
FoundUpdate found(const std::string& version, std::optional<std::string> notes = std::nullopt) {
  return {version, std::move(notes), "https://h/" + version, "sig"};
}

// Joins the real commands and dispatcher to the fake updater, a recording sink and plain vectors
// for log lines and restarts. Each test or case builds its own, so counters start at zero and the
// pending slot starts empty.
struct Fixture {
  std::shared_ptr<FakeFacility> fake = std::make_shared<FakeFacility>();
  std::shared_ptr<nv::app::RecordingSink> sink = std::make_shared<nv::app::RecordingSink>();
  std::shared_ptr<nv::app::StateRegistry> states = std::make_shared<nv::app::StateRegistry>();
  std::shared_ptr<UpdateService> service = std::make_shared<UpdateService>();
  std::shared_ptr<nv::core_link::ActiveWork> active = std::make_shared<nv::core_link::ActiveWork>();
  std::vector<std::string> log;
  std::vector<std::string> restarts;
  // Must stay below states: members are initialised in declaration order and this one uses it.
  nv::app::Dispatcher dispatcher{states, nv::app::make_inline_executor()};

  Fixture() {
    service->facility = fake;
    // This lambda and the next capture this, so a Fixture must not be copied or moved while its
    // service is in use.
    service->log = [this](const std::string& line) { log.push_back(line); };
    service->restart = [this](const std::string& exe) {
      restarts.push_back(exe);
      // Answering true would send update_install_run into its endless sleep and hang the test.
      return false;
    };
    states->manage(service);
    states->manage(std::make_shared<nv::app::EventsHandle>(nv::app::EventsHandle{sink}));
    // The registry shares this object with the fixture, so work a test adds later is seen by the
    // commands.
    states->manage(active);
    register_update_commands(dispatcher);
  }
  // Runs a command through the dispatcher as if from the window "main". The result is success and
  // the answer's JSON text, or false and the error text.
  std::pair<bool, std::string> call(const std::string& name, Json args = Json::object()) {
    nv::app::Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.window = "main";
    return dispatcher.call_now(inv);
  }
};

TEST(UpdateCheck, AnswersAndBroadcasts) {
  struct Case {
    const char* name;
    CheckResult answer;
    Json args;
    const char* expected;
    bool event;
    const char* log;
  };
  // An event needs both the broadcast argument and a found update: the first case lacks the
  // argument, the last two lack the update.
  const Case cases[] = {
      {"newer with notes", found("2.1.0", "Correções"), Json::object(),
       R"({"available":true,"version":"2.1.0","notes":"Correções"})", false, nullptr},
      {"newer, broadcast", found("2.1.0"), Json{{"broadcast", true}}, R"({"available":true,"version":"2.1.0"})", true,
       nullptr},
      {"nothing newer, broadcast", CheckResult{}, Json{{"broadcast", true}}, R"({"available":false})", false, nullptr},
      {"failed", std::string("não foi possível contatar o servidor de atualização: x"), Json{{"broadcast", true}},
       R"({"available":false,"reason":"não foi possível contatar o servidor de atualização: x"})", false,
       "[updater] verificação sem sucesso: não foi possível contatar o servidor de atualização: x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.fake->answers = {c.answer};
    auto [ok, text] = f.call("update_check", c.args);
    // A failed check is still a successful command, with its reason inside the answer.
    ASSERT_TRUE(ok) << c.name << ": " << text;
    EXPECT_EQ(text, c.expected) << c.name;
    ASSERT_EQ(f.sink->items.size(), c.event ? 1u : 0u) << c.name;
    if (c.event) {
      // "*" is how the sink records an event sent to all windows.
      EXPECT_EQ(f.sink->items[0].window, "*");
      EXPECT_EQ(f.sink->items[0].event, "update://available");
      EXPECT_EQ(nv::json_dump(f.sink->items[0].payload), c.expected);
    }
    EXPECT_EQ(f.log.size(), c.log ? 1u : 0u) << c.name;
    if (c.log && !f.log.empty()) {
      EXPECT_EQ(f.log[0], c.log);
    }
  }
  Fixture f;
  // A string where a boolean belongs must be refused and not read as true.
  EXPECT_FALSE(f.call("update_check", Json{{"broadcast", "sim"}}).first);
}

TEST(UpdateInstall, UsesThePendingUpdateAndRestarts) {
  Fixture f;
  // The second answer is empty, so the second installation can succeed only if the first left its
  // update in the slot.
  f.fake->answers = {found("2.1.0"), CheckResult{}};
  ASSERT_TRUE(f.call("update_check").first);
  auto [ok, text] = f.call("update_install");
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(f.fake->checks, 1);  // the check's update, no second check
  EXPECT_EQ(f.fake->installed, std::vector<std::string>{"2.1.0"});
  // The path comes from the facility's restart_executable, not from the running process.
  EXPECT_EQ(f.restarts, std::vector<std::string>{"/opt/norvane/norvane"});
  EXPECT_EQ(f.log, std::vector<std::string>{"[updater] versão 2.1.0 instalada; reiniciando"});
  // The slot is empty now: the next installation checks first and finds nothing.
  EXPECT_EQ(f.call("update_install"), std::make_pair(false, std::string("nenhuma atualização disponível")));
  EXPECT_EQ(f.fake->checks, 2);
}

// Each case stops at a different stage. The installed list shows which: it stays empty unless the
// installer was reached, and only the bad signature gets that far.
TEST(UpdateInstall, Failures) {
  struct Case {
    const char* name;
    CheckResult answer;
    std::string install_error;
    bool active_run;
    const char* expected;
    std::vector<std::string> installed;
  };
  const Case cases[] = {
      {"run active", found("2.1.0"), "", true,
       "há sessões ou execuções ativas; confirme o cancelamento antes de atualizar", {}},
      {"nothing newer", CheckResult{}, "", false, "nenhuma atualização disponível", {}},
      {"check fails", std::string("o servidor de atualização respondeu com o status 500"), "", false,
       "o servidor de atualização respondeu com o status 500", {}},
      {"bad signature", found("2.1.0"), "assinatura do pacote não confere", false,
       "atualização 2.1.0 recusada: assinatura do pacote não confere", {"2.1.0"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.fake->answers = {c.answer};
    f.fake->install_error = c.install_error;
    // A single entry among the runs is enough for the refusal; sessions stay empty here.
    if (c.active_run) (*f.active->runs.lock())["/p"] = {"fase 1", "/p", std::nullopt, "run"};
    auto [ok, text] = f.call("update_install");
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(f.fake->installed, c.installed) << c.name;
    EXPECT_TRUE(f.restarts.empty()) << c.name;
    // The installer's refusal is logged with the same text the command throws. The failed check
    // inside an installation goes through update_find directly, which writes no log line.
    if (!c.install_error.empty()) {
      EXPECT_EQ(f.log, std::vector<std::string>{"[updater] " + std::string(c.expected)});
    }
  }
}

TEST(UpdateInstall, WithNothingPendingChecksFirst) {
  // As after a restart of the application: the slot is empty.
  Fixture f;
  // One answer serves the whole command: the check fills the slot and the installation takes it
  // from there, so the count stays at one.
  f.fake->answers = {found("2.2.0")};
  auto [ok, text] = f.call("update_install");
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(f.fake->checks, 1);
  EXPECT_EQ(f.fake->installed, std::vector<std::string>{"2.2.0"});
}

TEST(UpdateSchedule, WaitsThenChecksDaily) {
  Fixture f;
  // One round for each outcome: nothing newer, an update, a failure.
  f.fake->answers = {CheckResult{}, found("2.1.0", "n"), std::string("falha")};
  std::vector<std::chrono::seconds> waits;
  update_schedule_loop(*f.service, *f.sink, [&](std::chrono::seconds d) {
    waits.push_back(d);
    // The fourth wait makes the size 4 and answers false. The order is wait 15 s, check, wait,
    // check, wait, check, wait, end, which gives four waits and three checks.
    return waits.size() < 4;
  });
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(15), std::chrono::seconds(86400),
                                                      std::chrono::seconds(86400), std::chrono::seconds(86400)}));
  EXPECT_EQ(f.fake->checks, 3);
  // Only the second round emits. The failure in the third is logged and the loop still goes on to
  // its next wait.
  ASSERT_EQ(f.sink->items.size(), 1u);
  EXPECT_EQ(f.sink->items[0].event, "update://available");
  EXPECT_EQ(nv::json_dump(f.sink->items[0].payload), R"({"available":true,"version":"2.1.0","notes":"n"})");
  EXPECT_EQ(f.log, std::vector<std::string>{"[updater] verificação sem sucesso: falha"});
}

}  // namespace
