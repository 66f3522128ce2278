#include "src/core_link/requests.h"

#include "base/text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "src/core_link/automation.h"
#include "src/core_link/cancel_relay.h"
#include "src/core_link/engine_keys.h"
#include "src/core_link/neighbours.h"
#include "src/core_link/test_support.h"
#include "src/git/project_key.h"
#include "src/git/worktree_registry.h"
#include "src/core_link/engines.h"
#include "src/store/history.h"
#include "src/store/prefs.h"
#include <sys/stat.h>

using namespace nv::core_link;
using nv::Json;
using nv::core_link::testing::LogLines;
using nv::core_link::testing::ScriptedCore;
using nv::core_link::testing::TempDir;
using nv::core_link::testing::WaitingSink;
namespace fs = std::filesystem;

namespace {

struct Keys : EngineKeySource {
  std::map<std::string, std::string> engine_env_for(const Json&) override {
    return {{"ANTHROPIC_API_KEY", "sk-test"}};
  }
};

struct Requests {
  TempDir dir;
  std::string project;
  std::shared_ptr<WaitingSink> sink = std::make_shared<WaitingSink>();
  std::shared_ptr<nv::app::StateRegistry> states = std::make_shared<nv::app::StateRegistry>();
  std::shared_ptr<ScriptedCore::Spawner> spawner = std::make_shared<ScriptedCore::Spawner>();
  std::shared_ptr<nv::git::WorktreeRegistry> registry = std::make_shared<nv::git::WorktreeRegistry>();
  LogLines logs;
  int sleeps = 0;
  std::shared_ptr<SidecarState> state;

  explicit Requests(bool start = true) {
    project = dir.sub("projeto");
    states->manage(registry);
    LinkDeps deps;
    deps.sink = sink;
    deps.states = states;
    deps.spawner = spawner;
    deps.core_program = "core";
    deps.log = logs.fn();
    deps.after = [](auto, auto) {};
    deps.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
    state = std::make_shared<SidecarState>("/h", dir.str() + "/data", deps);
    if (start) EXPECT_EQ(sidecar_start(state), "");
  }
  // Lines the core received after its first one.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    if (spawner->children.empty()) return out;
    auto lines = nv::split(spawner->children.back()->written, '\n');
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) out.push_back(lines[i]);
    return out;
  }
};

}  // namespace

// The page may not start the core over nor have the core run a program of its choosing:
// an engine it names by its path is one the discovery found or the user set.
TEST(CoreRequest, ThePageIsNotTrustedWithTheCoreOrTheEnginesPaths) {
  Requests r;
  auto store = nv::store::store_open(r.dir.str() + "/data");
  std::string bin = r.dir.sub("bin");
  for (const char* name : {"claude", "agent"}) {
    std::string p = bin + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  }
  ::symlink((bin + "/claude").c_str(), (bin + "/atalho").c_str());
  nv::store::prefs_write(*store, "path_cache", Json(bin));
  ASSERT_EQ(engine_manual_path_save(*store, "codex", "/opt/codex/bin/codex"), "");
  r.states->manage(store);
  const std::string refused = "` não é uma das encontradas nem a definida em Configurações › Engines";
  struct Case {
    Json payload;
    std::string answer;
  } cases[] = {
      {{{"type", "core.init"}, {"harnessRoot", "/tmp/outro"}}, "`core.init` só é enviado pelo próprio aplicativo"},
      {{{"type", "session.start"}, {"engine", "claude"}, {"enginePath", "/tmp/qualquer"}}, "engine `/tmp/qualquer" + refused},
      {{{"type", "models.list"}, {"engine", "claude"}, {"enginePath", "/bin/sh"}}, "engine `/bin/sh" + refused},
      {{{"type", "plugin.install"}, {"engine", "claude"}, {"enginePath", 5}}, "caminho de engine inválido"},
      {{{"type", "session.start"}, {"engine", "claude"}, {"enginePath", bin + "/claude"}}, ""},
      {{{"type", "session.start"}, {"engine", "claude"}, {"enginePath", bin + "/atalho"}}, ""},
      {{{"type", "session.start"}, {"engine", "cursor"}, {"enginePath", bin + "/agent"}}, ""},
      {{{"type", "models.list"}, {"engine", "codex"}, {"enginePath", "/opt/codex/bin/codex"}}, ""},
      {{{"type", "session.start"}, {"engine", "claude"}, {"enginePath", ""}}, ""},
      {{{"type", "session.start"}, {"engine", "claude"}}, ""},
  };
  for (const auto& c : cases) {
    auto before = r.sent().size();
    EXPECT_EQ(core_request(*r.state, c.payload, "main"), c.answer) << c.payload.dump();
    EXPECT_EQ(r.sent().size(), before + (c.answer.empty() ? 1 : 0)) << c.payload.dump();
  }
}

TEST(CoreRequest, PayloadMustBeAnObjectWithTextType) {
  Requests r;
  for (const char* bad : {"5", "[1]", "\"run.start\"", "{}", "{\"type\":3}", "null"}) {
    EXPECT_EQ(core_request(*r.state, Json::parse(bad), "main"), "payload precisa ser um objeto com campo `type`")
        << bad;
  }
  EXPECT_TRUE(r.sent().empty());
  // Any type is relayed, members sorted, nested objects too.
  EXPECT_EQ(core_request(*r.state, Json::parse(R"({"zeta":1,"type":"algo.novo","a":{"y":1,"x":2}})"), "main"), "");
  EXPECT_EQ(r.sent(), std::vector<std::string>{R"({"a":{"x":2,"y":1},"type":"algo.novo","zeta":1})"});
}

TEST(CoreRequest, RunStartTakesTheLockAndReleasesItWhenTheSendFails) {
  Requests r;
  ASSERT_EQ(core_request(*r.state, {{"type", "run.start"}, {"project", r.project + "/"}}, "main"), "");
  std::string lock = run_lock_path(r.state->data_dir, r.project);
  ASSERT_TRUE(fs::exists(lock));
  auto info = lock_info_read(lock);
  EXPECT_EQ(info->origin, "gui");
  EXPECT_EQ(info->workdir, r.project);
  EXPECT_EQ(r.state->run_locks.lock()->count(r.project + "/"), 1u);  // keyed as the page spelled it
  EXPECT_EQ(r.sent().size(), 1u);
  // The same window asking again is blocked by its own run.
  ASSERT_EQ(core_request(*r.state, {{"type", "run.start"}, {"project", r.project}}, "main"), "");
  EXPECT_EQ(r.sent().size(), 1u);

  Requests down(false);
  EXPECT_EQ(core_request(*down.state, {{"type", "run.start"}, {"project", down.project}}, "main"),
            "sidecar indisponível");
  EXPECT_FALSE(fs::exists(run_lock_path(down.state->data_dir, down.project)));
  EXPECT_TRUE(down.state->run_locks.lock()->empty());
}

TEST(CoreRequest, RunStartHeldElsewhereAnswersTheCallingWindowOnly) {
  Requests r;
  auto cli = run_lock_acquire(r.state->data_dir, r.project, "cli", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(cli.guard);
  for (std::string run_id : {"", "r-9"}) {
    if (!run_id.empty()) ASSERT_EQ(run_lock_record_started(*cli.guard, run_id, std::nullopt), "");
    auto before = r.sink->items().size();
    ASSERT_EQ(core_request(*r.state, {{"type", "run.start"}, {"project", r.project}, {"options", Json::object()}}, "w2"),
              "");
    auto items = r.sink->items();
    ASSERT_EQ(items.size(), before + 1);
    EXPECT_EQ(items.back().window, "w2");
    EXPECT_EQ(items.back().event, "core://event");
    EXPECT_EQ(nv::json_dump(items.back().payload),
              nv::json_dump(Json{{"project", r.project}, {"reason", run_active_message(run_id)}, {"type", "run.blocked"}}));
  }
  EXPECT_TRUE(r.sent().empty());
  auto view = run_lock_get(*r.state, "  " + r.project + "  ");
  EXPECT_EQ(nv::json_dump(view),
            nv::json_dump(Json{{"runId", "r-9"}, {"origin", "cli"}, {"reason", run_active_message("r-9")}}));
  cli.guard->release();
  EXPECT_TRUE(run_lock_get(*r.state, r.project).is_null());
}

// A `norvane run` killed while the window is open: the window's look at the project's lock
// ends its row as failed, and leaves alone the runs of a live owner and the window's own
// rows (whose end the page is about to record). The history is searched at the first look
// at a project and when its lock changed, not at every look of every window.
TEST(CoreRequest, LockLookEndsTheRunsOfADeadCommandLine) {
  Requests r(false);  // no core: nothing but this thread when it forks
  const std::string other = r.dir.sub("outro"), live = r.dir.sub("vivo");
  auto dies_holding = [&](const std::string& project, const std::string& run_id) {
    pid_t child = ::fork();
    if (child == 0) {
      auto g = run_lock_acquire(r.state->data_dir, project, "cli", static_cast<std::uint32_t>(::getpid()));
      if (g.guard) run_lock_record_started(*g.guard, run_id, std::nullopt);
      ::_exit(g.guard ? 0 : 1);  // no release: the files stay as a kill leaves them
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_EQ(WEXITSTATUS(st), 0);
  };
  dies_holding(r.project, "r-morto");
  dies_holding(other, "r-outro");
  auto owner = run_lock_acquire(r.state->data_dir, live, "cli", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(owner.guard);
  ASSERT_EQ(run_lock_record_started(*owner.guard, "r-vivo", std::nullopt), "");
  auto store = nv::store::store_open(r.state->data_dir);
  r.states->manage(store);
  auto row = [&](const std::string& project, const std::string& run_id, const char* origin) {
    nv::store::RunRecord rec;
    rec.project_path = project;
    rec.run_id = run_id;
    rec.input = "PHASES.md";
    rec.engine = "claude";
    rec.started_at = 1000;
    rec.origin = origin;
    return nv::store::history_insert_run(*store, rec);
  };
  auto status = [&] {
    std::map<std::int64_t, std::string> out;
    for (auto& run : nv::store::history_list_rows(*store, std::nullopt, std::nullopt).runs) out[run.id] = run.status;
    return out;
  };
  const auto dead = row(r.project, "r-morto", "cli"), elsewhere = row(other, "r-outro", "cli"),
             held = row(live, "r-vivo", "cli"), window = row(r.project, "r-janela", "gui");

  EXPECT_TRUE(run_lock_get(*r.state, r.project).is_null());
  EXPECT_FALSE(run_lock_get(*r.state, live).is_null());
  auto after_first = status();
  EXPECT_EQ(after_first[dead], "failed");
  EXPECT_EQ(after_first[elsewhere], "running");  // a project no window looked at
  EXPECT_EQ(after_first[held], "running");
  EXPECT_EQ(after_first[window], "running");

  // Nothing changed at the lock: the next looks leave the history alone.
  const auto later = row(r.project, "r-depois", "cli");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run_lock_get(*r.state, r.project).is_null());
  EXPECT_EQ(status()[later], "running");

  // The run took the lock, was seen, and let it go without recording its end: the next
  // look finds the lock changed and ends the row.
  auto again = run_lock_acquire(r.state->data_dir, r.project, "cli", static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(again.guard);
  ASSERT_EQ(run_lock_record_started(*again.guard, "r-depois", std::nullopt), "");
  EXPECT_FALSE(run_lock_get(*r.state, r.project).is_null());
  EXPECT_EQ(status()[later], "running");
  again.guard->release();
  EXPECT_TRUE(run_lock_get(*r.state, r.project).is_null());
  EXPECT_EQ(status()[later], "failed");
}

TEST(CoreRequest, RunStartWithoutTextProjectIsRelayedWithoutLock) {
  Requests r;
  ASSERT_EQ(core_request(*r.state, {{"type", "run.start"}, {"project", 5}}, "main"), "");
  ASSERT_EQ(core_request(*r.state, {{"type", "run.start"}}, "main"), "");
  EXPECT_EQ(r.sent().size(), 2u);
  EXPECT_TRUE(r.state->run_locks.lock()->empty());
  EXPECT_FALSE(fs::exists(r.state->data_dir + "/runs-active"));
}

TEST(CoreRequest, LockFailureIsLoggedAndTheRunGoesOn) {
  Requests r;
  std::ofstream(r.dir.path / "data") << "not a folder";
  ASSERT_EQ(core_request(*r.state, {{"type", "run.start"}, {"project", r.project}}, "main"), "");
  EXPECT_EQ(r.sent().size(), 1u);
  ASSERT_EQ(r.logs.get().size(), 1u);
  EXPECT_EQ(r.logs.get()[0].rfind("[norvane] trava de run indisponível: não foi possível criar ", 0), 0u);
}

TEST(CoreRequest, CancelBookkeepingOfWorktrees) {
  Requests r;
  r.registry->insert("/d/w1");
  r.registry->insert("/d/w2");
  ASSERT_EQ(core_request(*r.state, {{"type", "session.cancel"}, {"project", ""}}, "main"), "");
  EXPECT_FALSE(r.registry->contains(""));
  ASSERT_EQ(core_request(*r.state, {{"type", "session.cancel"}, {"project", "/d/w3"}}, "main"), "");
  EXPECT_TRUE(r.registry->contains("/d/w3"));
  EXPECT_FALSE(r.registry->contains("/d/w1"));
  ASSERT_EQ(core_request(*r.state, {{"type", "core.cancelAll"}}, "main"), "");
  EXPECT_TRUE(r.registry->contains("/d/w1"));
  EXPECT_TRUE(r.registry->contains("/d/w2"));
}

TEST(CoreRequest, AutomationMarksFromRequests) {
  Requests r;
  auto automation = std::make_shared<SessionMarksAutomation>([](const AutomationTrigger&) {});
  r.states->manage<AutomationHook>(automation);
  (*automation->marks.lock())["s"] = SessionMark{false, false, "chat"};
  (*automation->marks.lock())["t"] = SessionMark{false, false, "init"};
  ASSERT_EQ(core_request(*r.state, {{"type", "session.send"}, {"sessionId", "s"}}, "main"), "");
  EXPECT_TRUE(automation->marks.lock()->at("s").turn_pending);
  ASSERT_EQ(core_request(*r.state, {{"type", "session.end"}, {"sessionId", "s"}}, "main"), "");
  EXPECT_TRUE(automation->marks.lock()->at("s").interrupted);
  ASSERT_EQ(core_request(*r.state, {{"type", "session.end"}, {"sessionId", "t"}}, "main"), "");
  EXPECT_FALSE(automation->marks.lock()->at("t").interrupted);
  ASSERT_EQ(core_request(*r.state, {{"type", "core.cancelAll"}}, "main"), "");
  EXPECT_TRUE(automation->marks.lock()->at("t").interrupted);
}

TEST(CoreRequest, EngineKeysJoinOnlyRequestsWithoutTheirOwn) {
  Requests r;
  r.states->manage<EngineKeySource>(std::make_shared<Keys>());
  struct Case {
    Json payload;
    bool keys_added;
  } cases[] = {
      {{{"type", "session.start"}, {"sessionId", "s"}}, true},
      {{{"type", "models.list"}}, true},
      {{{"type", "run.start"}}, true},
      {{{"type", "session.start"}, {"engineEnv", Json::object()}}, true},
      {{{"type", "session.start"}, {"engineEnv", {{"OPENAI_API_KEY", "mine"}}}}, false},
      {{{"type", "session.send"}}, false},
  };
  for (auto& c : cases) {
    auto before = r.sent().size();
    ASSERT_EQ(core_request(*r.state, c.payload, "main"), "");
    auto line = r.sent()[before];
    EXPECT_EQ(line.find("sk-test") != std::string::npos, c.keys_added) << line;
  }
  EXPECT_TRUE(r.logs.get().empty());
}

TEST(CoreRequest, KeyringKeysReachOnlyTheEngineTheyBelongTo) {
  Requests r;
  // The engine the page names by its path is the one the user set.
  auto store = nv::store::store_open(r.dir.str() + "/data");
  ASSERT_EQ(engine_manual_path_save(*store, "codex", "/bin/codex"), "");
  r.states->manage(store);
  std::map<std::string, std::string> stored = {{"anthropic-api-key", "sk-ant-guardada"},
                                               {"openai-api-key", "sk-openai-guardada"},
                                               {"cursor-api-key", "cur-guardada"}};
  std::vector<std::string> asked;
  r.states->manage<EngineKeySource>(std::make_shared<KeyringEngineKeys>([&](const std::string& account) {
    asked.push_back(account);
    auto it = stored.find(account);
    return it == stored.end() ? std::nullopt : std::optional<std::string>(it->second);
  }));
  struct Case {
    Json payload;
    Json env;  // the engineEnv the core receives; null: none
  } cases[] = {
      {{{"type", "session.start"}, {"engine", "claude"}, {"sessionId", "s1"}}, {{"ANTHROPIC_API_KEY", "sk-ant-guardada"}}},
      {{{"type", "models.list"}, {"engine", "codex"}, {"enginePath", "/bin/codex"}}, {{"OPENAI_API_KEY", "sk-openai-guardada"}}},
      {{{"type", "run.start"}, {"project", r.project}, {"options", {{"engine", "cursor"}}}}, {{"CURSOR_API_KEY", "cur-guardada"}}},
      {{{"type", "session.start"}, {"engine", "cursor"}, {"engineEnv", nullptr}}, {{"CURSOR_API_KEY", "cur-guardada"}}},
      {{{"type", "session.start"}, {"engine", "codex"}, {"engineEnv", {{"OPENAI_API_KEY", "a-minha"}}}},
       {{"OPENAI_API_KEY", "a-minha"}}},
      {{{"type", "session.start"}, {"engine", "gemini"}}, nullptr},
      {{{"type", "session.start"}}, nullptr},
      {{{"type", "session.send"}, {"engine", "claude"}}, nullptr},
      {{{"type", "models.list"}, {"engine", 7}}, nullptr},
  };
  for (auto& c : cases) {
    auto before = r.sent().size();
    ASSERT_EQ(core_request(*r.state, c.payload, "main"), "");
    ASSERT_EQ(r.sent().size(), before + 1) << c.payload.dump();
    auto line = Json::parse(r.sent()[before]);
    EXPECT_EQ(line.contains("engineEnv") ? line["engineEnv"] : Json(nullptr), c.env) << c.payload.dump();
  }
  // A key that is not stored adds nothing at all.
  stored.erase("anthropic-api-key");
  ASSERT_EQ(core_request(*r.state, {{"type", "session.start"}, {"engine", "claude"}}, "main"), "");
  EXPECT_FALSE(Json::parse(r.sent().back()).contains("engineEnv"));
  // Only the requests that may start an engine ever looked in the keyring.
  EXPECT_EQ(asked, (std::vector<std::string>{"anthropic-api-key", "openai-api-key", "cursor-api-key", "cursor-api-key",
                                             "anthropic-api-key"}));

  // Nothing of a key reaches the log or the events of the window.
  for (auto& l : r.logs.get()) EXPECT_EQ(l.find("guardada"), std::string::npos) << l;
  for (auto& item : r.sink->items()) EXPECT_EQ(nv::json_dump(item.payload).find("guardada"), std::string::npos);

  // Nor the error text when the core cannot be reached.
  Requests down(false);
  down.states->manage<EngineKeySource>(std::make_shared<KeyringEngineKeys>(
      [](const std::string&) { return std::optional<std::string>("sk-ant-guardada"); }));
  for (Json payload : {Json{{"type", "session.start"}, {"engine", "claude"}},
                       Json{{"type", "run.start"}, {"project", down.project}, {"options", {{"engine", "claude"}}}}}) {
    auto err = core_request(*down.state, payload, "main");
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.find("guardada"), std::string::npos) << err;
  }
  for (auto& l : down.logs.get()) EXPECT_EQ(l.find("guardada"), std::string::npos) << l;
}

TEST(CoreRequest, StatusBeforeAndAfterStart) {
  Requests down(false);
  EXPECT_EQ(nv::json_dump(core_status(*down.state)),
            nv::json_dump(Json{{"up", false}, {"restarts", 0}, {"harnessRoot", "/h"}, {"dataDir", down.state->data_dir}}));
  Requests up;
  EXPECT_TRUE(core_status(*up.state)["up"].get<bool>());
}

TEST(Harness, RootChoice) {
  struct Case {
    std::optional<std::string> env, resources, root;
  } cases[] = {
      {"  /opt/h x  ", "/res", "/opt/h x"},
      {"   ", "/res", "/res/harness"},
      {std::nullopt, "/res", "/res/harness"},
      {std::string("\xff"), "/res", "/res/harness"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(harness_root_pick(c.env, c.resources), c.root) << c.env.value_or("-");
}

TEST(Harness, VersionAndInfo) {
  TempDir t;
  fs::create_directories(t.path / ".claude-plugin");
  auto write = [&](const std::string& text) { std::ofstream(t.path / ".claude-plugin/plugin.json") << text; };
  std::string file = t.str() + "/.claude-plugin/plugin.json";
  write(R"({"version":"1.4.0"})");
  EXPECT_EQ(harness_version_read(t.str()).version, "1.4.0");
  write(R"({"version":3})");
  EXPECT_EQ(harness_version_read(t.str()).error, file + ": sem campo version");
  write("{bad");
  EXPECT_EQ(harness_version_read(t.str()).error.rfind(file + ": ", 0), 0u);
  EXPECT_FALSE(harness_version_read(t.str() + "/nope").error.empty());

  ::setenv("NORVANE_HARNESS_ROOT", (" " + t.str() + " ").c_str(), 1);
  auto info = harness_info(std::nullopt);
  EXPECT_EQ(nv::json_dump(*info.info), nv::json_dump(Json{{"root", t.str()}, {"version", nullptr}}));
  ::setenv("NORVANE_HARNESS_ROOT", "  ", 1);
  EXPECT_EQ(harness_info(std::nullopt).error, "asset not found: harness root");
  ::unsetenv("NORVANE_HARNESS_ROOT");
}

TEST(CancelRelay, CommandLineCancelIsRelayedOnceAndAcknowledged) {
  Requests r;
  ASSERT_EQ(core_request(*r.state, {{"type", "run.start"}, {"project", r.project + "/./"}}, "main"), "");
  std::string lock = run_lock_path(r.state->data_dir, r.project);
  cancel_watch_pass(*r.state);
  EXPECT_EQ(r.sent().size(), 1u);  // nothing asked yet
  auto info = *lock_info_read(lock);
  info.cancel_requested = true;
  ASSERT_EQ(lock_info_write(lock, info), "");
  cancel_watch_pass(*r.state);
  cancel_watch_pass(*r.state);
  auto sent = r.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], R"({"type":"run.cancel","project":")" + r.project + "/./\"}");
  auto acked = *lock_info_read(lock);
  EXPECT_TRUE(acked.cancel_requested);
  EXPECT_TRUE(acked.cancel_ack_at.has_value());
}

TEST(CancelRelay, ForeignRecordIsRestoredAndRelayedNextPass) {
  Requests r;
  ASSERT_EQ(core_request(*r.state, {{"type", "run.start"}, {"project", r.project}}, "main"), "");
  std::string lock = run_lock_path(r.state->data_dir, r.project);
  auto info = *lock_info_read(lock);
  info.run_id = "mexido";
  info.pgid = 12;
  info.cancel_requested = true;
  ASSERT_EQ(lock_info_write(lock, info), "");
  cancel_watch_pass(*r.state);
  EXPECT_EQ(r.sent().size(), 1u);
  EXPECT_EQ(lock_info_read(lock)->run_id, "");
  cancel_watch_pass(*r.state);
  EXPECT_EQ(r.sent().size(), 2u);
}

TEST(CancelRelay, CoreDownIsLoggedOnceAndTheLoopEndsAtExit) {
  Requests r;
  ASSERT_EQ(core_request(*r.state, {{"type", "run.start"}, {"project", r.project}}, "main"), "");
  std::string lock = run_lock_path(r.state->data_dir, r.project);
  r.spawner->children.back()->fail = "Broken pipe";
  auto info = *lock_info_read(lock);
  info.cancel_requested = true;
  ASSERT_EQ(lock_info_write(lock, info), "");
  cancel_watch_pass(*r.state);
  cancel_watch_pass(*r.state);
  EXPECT_EQ(r.logs.get(),
            std::vector<std::string>{"[norvane-core] run.cancel externo não repassado: falha ao escrever no sidecar: Broken pipe"});
  EXPECT_EQ(lock_info_read(lock)->cancel_ack_at, std::nullopt);

  // The loop sleeps 200 ms between passes and stops once shutting down is seen.
  r.state->deps.sleep = [&](std::chrono::milliseconds ms) {
    EXPECT_EQ(ms.count(), 200);
    if (++r.sleeps == 3) r.state->shutting_down = true;
  };
  cancel_watch_loop(*r.state);
  EXPECT_EQ(r.sleeps, 3);
}
