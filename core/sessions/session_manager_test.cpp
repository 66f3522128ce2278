/*
 * Runs SessionManager against a fake clock, a fake process spawner and an event recorder, and
 * checks the events it emits, the signals children receive and the sessions left active. A typical
 * test builds a request, hands it to the manager, then plays the engine's part by writing output
 * lines to the fake child and reporting its exit. Time moves only when a test advances the clock,
 * so timeouts and grace periods fire at exact moments. Tests that need another orchestrator set
 * the factory and build the manager again before the first start. The rule for commands that
 * exclude each other is also checked directly, as a plain table with no manager.
 */
#include "core/sessions/session_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/sessions/claude_session.h"
#include "tests/core/support/fakekit.h"
#include "tests/core/support/test_support.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::core;
using namespace nv::core::testing;
namespace stdfs = std::filesystem;

namespace {

// A well-formed message id. Rows that expect a refusal for another reason, such as empty text,
// need it, because a malformed id like "ABC" is itself refused.
const std::string kMsg1 = "11111111-1111-4111-8111-111111111111";

// The manager's host holds plain pointers to clock and spawner, so both are declared ahead of mgr
// and outlive it. The reference dir is bound to folder.path and must stay below folder, since
// members are initialised in declaration order.
struct ManagerFixture : ::testing::Test {
  FakeClock clock{kSessionTestStartMs};
  FakeSpawner spawner;
  Recorder rec;
  nv::testing::TempDir folder{"nv-mgr"};
  const stdfs::path& dir = folder.path;
  std::string engine_path, project, other;
  // Read through a lambda whenever the manager asks for it, so a test can clear it after the
  // manager is built and the next start sees the change.
  std::optional<std::string> harness = std::string("/opt/h");
  std::unique_ptr<SessionManager> mgr;
  std::map<std::string, std::unique_ptr<Orchestrator>(*)(const std::string&)> extra;
  OrchestratorFactory factory;

  // A start refuses an engine path that is empty or a directory, so an executable file has to
  // exist before any request can succeed. The two project folders stand for two separate work
  // trees.
  void SetUp() override {
    engine_path = (dir / "engine").string();
    // The stream is a temporary, closed at the end of this statement, so the file is written
    // before its mode is changed.
    std::ofstream(engine_path) << "#!/bin/sh\n";
    ::chmod(engine_path.c_str(), 0755);
    project = (dir / "p").string();
    other = (dir / "p-wt").string();
    stdfs::create_directories(project);
    stdfs::create_directories(other);
    make();
  }
  void TearDown() override { mgr.reset(); }
  // Builds a manager from the fixture's current fields. A factory set later has no effect on a
  // manager already built, so call this again after changing it. With no factory set, the option
  // stays empty and the manager uses its default. Calling it once per table row also gives each
  // row a manager with no sessions, while clock, spawner and recorder carry over.
  void make() {
    SessionManager::Options o;
    o.emit = rec.fn();
    o.harness_root = [this] { return harness; };
    o.host = Host{&clock, &spawner};
    // HOME points into the temporary folder, so what an engine session looks up there does not
    // depend on the machine running the tests.
    o.base_env = Env{{"HOME", dir.string()}};
    if (factory) o.orchestrator = factory;
    mgr = std::make_unique<SessionManager>(o);
  }
  // Gives a request that starts successfully as it stands; tests then change single fields. An
  // empty proj means the fixture's first project. The default engine is cursor because its child
  // is the engine itself, whereas claude first spawns a version check that the test must finish.
  Json req(const std::string& id, const std::string& command, const std::string& engine = "cursor",
           const std::string& proj = "") {
    return Json{{"type", "session.start"}, {"sessionId", id}, {"project", proj.empty() ? project : proj},
                {"command", command}, {"engine", engine}, {"enginePath", engine_path}, {"pathEnv", "/usr/bin"},
                {"args", "faça"}};
  }
  // Needs at least one recorded event, since back() on an empty list is undefined.
  Json last() { return rec.events.back(); }
};

// Every orchestrated command here behaves like the plain one, so exclusivity can be tested
// without the real commands.
std::unique_ptr<Orchestrator> any_orchestrator(const std::string& command) { return plain_orchestrator(command); }

// Each row spoils a valid request and expects one event in full. A blank sessionId counts as
// missing, and the error then carries no sessionId field; without a project, that field is left
// out too. A missing engine is a "session.blocked" event rather than an error, and an unknown
// command reports the context "command" instead of "session".
TEST_F(ManagerFixture, StartRefusals) {
  struct Case {
    Json request;
    Json want;
  };
  Json base = req("s1", "chat");
  // Copies the valid request and applies the changes, so rows do not affect each other.
  auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json r = base;
    for (auto& [k, v] : changes) {
      // A discarded value is the marker for removing the key. Null could not serve, because it is
      // a value a request may really hold.
      if (v.is_discarded()) r.erase(k);
      else r[k] = v;
    }
    return r;
  };
  Json drop = Json(Json::value_t::discarded);
  std::vector<Case> cases = {
      {with({{"sessionId", "  "}}), {{"type", "error"}, {"context", "session"}, {"project", project},
                                     {"message", "session.start recusado: sessionId ausente ou vazio"}}},
      {with({{"sessionId", drop}, {"project", drop}}), {{"type", "error"}, {"context", "session"},
                                                         {"message", "session.start recusado: sessionId ausente ou vazio"}}},
      {with({{"model", "-rm"}}), {{"type", "error"}, {"context", "session"}, {"project", project}, {"sessionId", "s1"},
                                  {"message", "session.start recusado: modelo inválido"}}},
      {with({{"model", 5}}), {{"type", "error"}, {"context", "session"}, {"project", project}, {"sessionId", "s1"},
                              {"message", "session.start recusado: modelo inválido"}}},
      {with({{"args", "   "}}), {{"type", "error"}, {"context", "session"}, {"project", project}, {"sessionId", "s1"},
                                 {"message", "session.start recusado: conversa livre sem mensagem inicial"}}},
      {with({{"engine", "outra"}}), {{"type", "error"}, {"context", "session"}, {"project", project}, {"sessionId", "s1"},
                                     {"message", "session.start recusado: engine desconhecida: outra"}}},
      {with({{"enginePath", ""}}),
       {{"type", "session.blocked"}, {"project", project}, {"code", "requires_engine"},
        {"reason", "Este comando requer cursor instalado: binário não encontrado ou não executável em (vazio)."},
        {"sessionId", "s1"}}},
      {with({{"enginePath", dir.string()}}),
       {{"type", "session.blocked"}, {"project", project}, {"code", "requires_engine"},
        {"reason", "Este comando requer cursor instalado: binário não encontrado ou não executável em " + dir.string() + "."},
        {"sessionId", "s1"}}},
      {with({{"command", "desconhecido"}}), {{"type", "error"}, {"context", "command"}, {"project", project}, {"sessionId", "s1"},
                                             {"message", "falha ao preparar desconhecido: comando desconhecido"}}},
  };
  // The rows share one manager and mostly the id s1. A refused start that stayed registered would
  // make the next row fail as a duplicate, hence the count of active sessions after each one.
  for (const auto& c : cases) {
    rec.clear();
    mgr->start(c.request);
    // Stops the test on a wrong count, because the next line indexes the first event.
    ASSERT_EQ(rec.events.size(), 1u) << c.request.dump();
    EXPECT_EQ(rec.events[0], c.want) << c.request.dump();
    EXPECT_EQ(mgr->active_sessions(), 0u);
  }
  // The same manager is used on purpose: the harness root is asked for at each start, not kept
  // from construction.
  harness.reset();
  rec.clear();
  mgr->start(base);
  EXPECT_EQ(last(), (Json{{"type", "error"}, {"context", "session"}, {"project", project}, {"sessionId", "s1"},
                          {"message", "session.start antes de core.init"}}));
}

// An id is taken from the moment its start begins, not only once the engine runs. The refusal
// names the id in its message but has no sessionId field, which would mark it as an event of the
// session that owns the id.
TEST_F(ManagerFixture, DuplicateIdWhileStartingAndWhileRunning) {
  mgr->start(req("s1", "chat", "claude"));  // waits for the version pre-flight
  ASSERT_EQ(spawner.children.size(), 1u);
  EXPECT_EQ(spawner.last().spec.args, (std::vector<std::string>{"--version"}));
  mgr->start(req("s1", "chat", "claude"));
  EXPECT_EQ(last(), (Json{{"type", "error"}, {"context", "session"}, {"project", project},
                          {"message", "session.start recusado: sessionId s1 já está em execução"}}));
  // 2.1.340 is above the minimum 2.1.333, so the end of the check leads straight to a second
  // child, the engine, without another request.
  spawner.last().out("2.1.340 (Claude Code)\n");
  spawner.last().finish(0);
  ASSERT_EQ(spawner.children.size(), 2u);
  EXPECT_EQ(spawner.last().spec.args[0], "-p");
  mgr->start(req("s1", "chat", "claude"));
  EXPECT_EQ(last()["message"], "session.start recusado: sessionId s1 já está em execução");
}

// 2.1.332 is one step below the minimum 2.1.333. Output with no version number blocks as well:
// "claude" is reported back without its newline, and empty output leaves foundVersion out of the
// event.
TEST_F(ManagerFixture, VersionPreflightBlocks) {
  struct Case {
    std::string out;
    int code;
    Json found;
  } cases[] = {{"2.1.332 (Claude Code)\n", 0, "2.1.332 (Claude Code)"}, {"", 0, nullptr}, {"claude\n", 0, "claude"}};
  int n = 0;
  for (const auto& c : cases) {
    rec.clear();
    std::string id = "v" + std::to_string(n++);
    mgr->start(req(id, "chat", "claude"));
    spawner.last().out(c.out);
    spawner.last().finish(c.code);
    // The reason comes from the same function the pre-flight's wording is compared with, so this
    // table checks which version was found and not the text. A null found becomes nullopt.
    Json want = {{"type", "session.blocked"}, {"project", project}, {"code", "version_below_minimum"},
                 {"reason", claude_version_blocked_reason(c.found.is_null() ? std::nullopt
                                                                            : std::optional<std::string>(c.found.get<std::string>()))},
                 {"minimumVersion", "2.1.333"}};
    if (!c.found.is_null()) want["foundVersion"] = c.found;
    want["sessionId"] = id;
    EXPECT_EQ(last(), want);
    EXPECT_FALSE(mgr->is_active(id));
  }
  // A hung version check is killed at the limit; it and a check that could not start (no
  // free descriptor) block saying so, not that the version is too old.
  rec.clear();
  mgr->start(req("hung", "chat", "claude"));
  // 10000 ms is the default version limit, which make() leaves alone. The check gets SIGKILL on
  // its whole process tree at once, with no gentler signal first.
  clock.advance(10000);
  EXPECT_EQ(spawner.last().tree_signals, (std::vector<int>{SIGKILL}));
  // The fake child only records signals; its exit has to be reported by the test.
  spawner.last().finish(std::nullopt, "SIGKILL");
  EXPECT_EQ(last()["code"], "version_check_failed");
  EXPECT_EQ(last()["reason"],
            "Não foi possível verificar a versão do claude (a verificação da versão não respondeu em 10 s). Tente de novo.");
  rec.clear();
  // Makes the spawn itself fail, so this start has no child to finish. It is cleared right after
  // so that later spawns work.
  spawner.fail_with = "too many open files";
  mgr->start(req("nofd", "chat", "claude"));
  spawner.fail_with.reset();
  EXPECT_EQ(last()["code"], "version_check_failed");
  EXPECT_NE(last()["reason"].get<std::string>().find("too many open files"), std::string::npos) << last();
  EXPECT_EQ(last()["reason"].get<std::string>().find("menor que a mínima"), std::string::npos) << last();
}

// The order of the rows matters, because sessions that start stay active for the rows after them.
// With init running in the first project, planning is refused there but a chat starts. Planning
// then starts in the other folder, since only the same work tree counts. A second planning there
// gets the hint to use a worktree, while ai-context is told to wait or cancel.
TEST_F(ManagerFixture, ExclusiveCommandsPerWorkTree) {
  factory = any_orchestrator;
  make();
  mgr->start(req("a", "init"));
  ASSERT_TRUE(mgr->is_active("a"));
  struct Case {
    std::string id, command, proj;
    Json reason;  // null: starts
  } cases[] = {
      {"b", "planning", project, "/init em curso nesta árvore; aguarde o fim ou cancele-o para iniciar /planning."},
      {"c", "chat", project, nullptr},
      {"d", "planning", other, nullptr},
      {"e", "planning", other, "/planning em curso nesta árvore — marque worktree para iniciar outro /planning."},
      {"f", "ai-context", other, "/planning em curso nesta árvore; aguarde o fim ou cancele-o para iniciar /ai-context."},
  };
  for (const auto& c : cases) {
    rec.clear();
    mgr->start(req(c.id, c.command, "cursor", c.proj));
    if (c.reason.is_null()) {
      EXPECT_TRUE(mgr->is_active(c.id)) << c.id;
    } else {
      EXPECT_EQ(last(), (Json{{"type", "session.blocked"}, {"project", c.proj}, {"code", "session_active"},
                              {"reason", c.reason}, {"sessionId", c.id}}))
          << c.id;
    }
  }
  // A resumed session counts as a chat and blocks nothing.
  Json resumed = req("r", "planning", "cursor", dir.string());
  // This third folder has nothing running yet. Were the resumed planning not treated as a chat, it
  // would block the init started next.
  resumed["resumeSessionId"] = "old";
  mgr->start(resumed);
  mgr->start(req("g", "init", "cursor", dir.string()));
  EXPECT_TRUE(mgr->is_active("g"));
}

// Checks the decision alone. With planning and ai-context both running, a new planning is blocked
// by ai-context as "exclusive", although planning comes first in the list: the worktree hint is
// given only when no other exclusive command is in the way. A resumed session neither blocks nor
// is blocked, even by the same command.
TEST(Concurrency, BlockTable) {
  struct Case {
    std::vector<RunningCommand> running;
    std::string next;
    bool resumed;
    // Both are set or both are empty; empty means the command may start.
    std::optional<std::string> running_cmd, kind;
  } cases[] = {
      {{{"init", false}}, "planning", false, "init", "exclusive"},
      {{{"planning", false}}, "init", false, "planning", "exclusive"},
      {{{"planning", false}}, "planning", false, "planning", "planningWorktree"},
      {{{"planning", false}, {"ai-context", false}}, "planning", false, "ai-context", "exclusive"},
      {{{"planning", true}}, "init", false, std::nullopt, std::nullopt},
      {{{"chat", false}}, "init", false, std::nullopt, std::nullopt},
      {{{"init", false}}, "chat", false, std::nullopt, std::nullopt},
      {{{"init", false}}, "init", true, std::nullopt, std::nullopt},
      {{}, "planning", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = concurrency_block(c.running, c.next, c.resumed);
    EXPECT_EQ(b.has_value(), c.kind.has_value()) << c.next;
    // A mismatch has already been reported above; this only keeps either optional from being
    // dereferenced while empty.
    if (b && c.kind) {
      EXPECT_EQ(b->running, *c.running_cmd);
      EXPECT_EQ(b->kind, *c.kind);
    }
  }
}

// The engine's own id, c1, arrives as session_id, while sessionId is the application's s1. After
// the child exits, the cursor session stays active between turns, so the last event is
// "session.turn" and not a result. That lets the table compare requests to a live session with
// requests to the unknown id "nada".
TEST_F(ManagerFixture, EveryEventIsStampedAndRequestsOnRunningSessions) {
  mgr->start(req("s1", "chat"));
  auto& child = spawner.last();
  child.out(json_dump(Json{{"type", "system"}, {"subtype", "init"}, {"session_id", "c1"}, {"model", "m"}}) + "\n");
  child.out(json_dump(Json{{"type", "result"}, {"session_id", "c1"}}) + "\n");
  child.finish(0);
  for (const auto& e : rec.events) EXPECT_EQ(e["sessionId"], "s1") << e.dump();
  EXPECT_EQ(rec.events.back()["type"], "session.turn");

  struct Case {
    std::function<bool()> call;
    Json want;
  };
  // The error echoes the id from the request, even when no session has it.
  auto err = [&](const std::string& ctx, const std::string& id, const std::string& msg) {
    return Json{{"type", "error"}, {"context", ctx}, {"project", project}, {"sessionId", id}, {"message", msg}};
  };
  std::vector<Case> cases = {
      {[&] { return mgr->send(Json{{"sessionId", "nada"}, {"project", project}, {"text", "x"}, {"messageId", kMsg1}}); },
       err("session", "nada", "session.send recusado: sem sessão ativa")},
      {[&] { return mgr->send(Json{{"sessionId", "s1"}, {"project", project}, {"text", "x"}, {"messageId", "ABC"}}); },
       err("session", "s1", "session.send recusado: messageId inválido")},
      {[&] { return mgr->send(Json{{"sessionId", "s1"}, {"project", project}, {"text", " "}, {"messageId", kMsg1}}); },
       err("session", "s1", "session.send recusado: mensagem vazia")},
      {[&] { return mgr->queue_edit(Json{{"sessionId", "s1"}, {"project", project}, {"messageId", kMsg1}, {"text", "y"}}); },
       err("session", "s1", "session.queue recusado: mensagem inexistente")},
      {[&] { return mgr->queue_remove(Json{{"sessionId", "nada"}, {"project", project}, {"messageId", kMsg1}}); },
       err("session", "nada", "session.queue recusado: mensagem inexistente")},
      {[&] { return mgr->set_model(Json{{"sessionId", "nada"}, {"project", project}, {"model", "x"}}); },
       err("session", "nada", "session.setModel recusado: sem sessão ativa")},
      {[&] { return mgr->set_model(Json{{"sessionId", "s1"}, {"project", project}, {"model", "-x"}}); },
       err("session", "s1", "session.setModel recusado: modelo inválido")},
      {[&] { return mgr->end(Json{{"sessionId", "nada"}, {"project", project}}); },
       err("session", "nada", "session.end recusado: sem sessão ativa")},
      {[&] { return mgr->answer(Json{{"sessionId", "s1"}, {"project", project}, {"request_id", "q"}, {"answers", Json::array()}}); },
       err("session", "s1", "session.answer sem ask.user pendente q")},
      {[&] { return mgr->respond_permission(Json{{"sessionId", "s1"}, {"project", project}, {"request_id", "p"}, {"decision", "allow"}}); },
       err("permissions", "s1", "permission.respond sem pedido pendente p")},
  };
  // Each refused request returns false and emits one error. None of them may end s1, which the
  // following rows and the final end request still use.
  for (const auto& c : cases) {
    rec.clear();
    EXPECT_FALSE(c.call());
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0], c.want);
  }
  // With neither id nor project in the request, the error omits both fields instead of sending
  // them empty.
  rec.clear();
  EXPECT_FALSE(mgr->send(Json{{"type", "session.send"}}));
  EXPECT_EQ(rec.events[0], (Json{{"type", "error"}, {"context", "session"}, {"message", "session.send recusado: sem sessão ativa"}}));
  rec.clear();
  // No child is running between turns, so the result is emitted during the call and the session is
  // gone when it returns.
  EXPECT_TRUE(mgr->end(Json{{"sessionId", "s1"}, {"project", project}}));
  EXPECT_EQ(rec.events.back()["type"], "session.result");
  EXPECT_FALSE(mgr->is_active("s1"));
}

// Ends after the first turn that reports its goal, unless a message arrived meanwhile.
struct GoalOrchestrator : Orchestrator {
  std::string command() const override { return "planning"; }
  std::optional<std::string> args(const Json& r) const override { return r.value("args", ""); }
  Json before(const std::string&, const Json&) override { return Json{{"n", 0}}; }
  // Gives the same artefacts every time, which lets the test tell a skipped repeat from a forced
  // report.
  std::vector<Json> after(const std::string& project, const Json&) override {
    return {Json{{"type", "command.artifacts"}, {"project", project}, {"files", {{{"path", "a"}, {"change", "criado"}}}},
                 {"slug", nullptr}, {"phasesPath", nullptr}}};
  }
  bool has_should_end() const override { return true; }
  // Always names a criterion, so the first finished turn ends the session. The text reappears as
  // the criterion of "session.autoEnd".
  std::optional<std::string> should_end(const std::string&, const Json&, const std::vector<Json>&) override {
    return std::string("objetivo");
  }
  // Turns on artefact reports in the middle of a turn, after the engine writes a file.
  bool live_artifacts() const override { return true; }
};

// Follows the artefact events through one session: one for a burst of writes, none for an
// unchanged repeat, one when the turn ends and one after the process exits.
TEST_F(ManagerFixture, GoalReachedEndsTheSessionAndLiveArtifactsAreDebounced) {
  factory = [](const std::string&) -> std::unique_ptr<Orchestrator> { return std::make_unique<GoalOrchestrator>(); };
  make();
  mgr->start(req("s1", "planning", "claude"));
  spawner.last().out("2.1.400\n");
  spawner.last().finish(0);
  // Taken only after the check has finished, when the newest child is the engine and no longer the
  // version check.
  auto& child = spawner.last();
  auto line = [&](const Json& j) { child.out(json_dump(j) + "\n"); };
  line({{"type", "system"}, {"subtype", "init"}, {"session_id", "c1"}, {"model", "m"}});
  // The writes come at 0, 100 and 200 ms and the clock stops at 300, still short of the 400 ms
  // delay from the first one. Advancing 400 more yields a single event for all three.
  for (int i = 0; i < 3; ++i) {
    line({{"type", "assistant"}, {"message", {{"content", {{{"type", "tool_use"}, {"name", "Write"}, {"input", {{"file_path", "x"}}}}}}}}});
    clock.advance(100);
  }
  EXPECT_TRUE(rec.of("command.artifacts").empty());
  clock.advance(400);
  EXPECT_EQ(rec.of("command.artifacts").size(), 1u);
  line({{"type", "assistant"}, {"message", {{"content", {{{"type", "tool_use"}, {"name", "Write"}, {"input", Json::object()}}}}}}});
  clock.advance(400);
  EXPECT_EQ(rec.of("command.artifacts").size(), 1u);  // same artefacts are not repeated
  // The end of a turn reports the artefacts even though they have not changed, and then the goal
  // is evaluated.
  line({{"type", "result"}, {"session_id", "c1"}});
  EXPECT_EQ(rec.of("command.artifacts").size(), 2u);
  auto ends = rec.of("session.autoEnd");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], (Json{{"type", "session.autoEnd"}, {"project", project}, {"session_id", "c1"},
                           {"criterion", "objetivo"}, {"sessionId", "s1"}}));
  // Reaching the goal closes the engine's input and lets it exit by itself; the session is over
  // only when the child finishes.
  EXPECT_FALSE(child.stdin_open());
  child.finish(0);
  EXPECT_EQ(rec.of("command.artifacts").size(), 3u);  // the final artefacts after the end
  EXPECT_EQ(rec.events.back()["type"], "command.artifacts");
  EXPECT_FALSE(mgr->is_active("s1"));
}

// With the default grace of 2000 ms, SIGINT is sent at 0, SIGTERM at 2000 and SIGKILL at 4000.
// Sending SIGKILL is not enough for the callback: it runs only when the child's exit is reported.
TEST_F(ManagerFixture, ShutdownCancelsAndKillsWhatIgnoresSignals) {
  mgr->start(req("s1", "chat"));
  bool done = false;
  mgr->shutdown([&] { done = true; });
  auto& child = spawner.last();
  EXPECT_EQ(child.signals, (std::vector<int>{SIGINT}));
  clock.advance(2000);
  EXPECT_EQ(child.signals, (std::vector<int>{SIGINT, SIGTERM}));
  clock.advance(2000);
  EXPECT_EQ(child.signals, (std::vector<int>{SIGINT, SIGTERM, SIGKILL}));
  EXPECT_FALSE(done);
  child.finish(std::nullopt, "SIGKILL");
  EXPECT_TRUE(done);
  EXPECT_EQ(mgr->active_sessions(), 0u);
}

// An engine that ignores the cancel's SIGINT and SIGTERM is killed with its group, for
// every kind of engine (one process per session, one per turn).
TEST_F(ManagerFixture, CancelKillsAnEngineThatIgnoresItsSignals) {
  // The default grace is 10000 ms, so SIGTERM comes at 10000 and the kill of the whole tree at
  // 15000. Each round needs its own manager and an empty child list, as both use the id s1.
  for (const char* engine : {"claude", "cursor"}) {
    SCOPED_TRACE(engine);
    make();
    spawner.children.clear();
    rec.clear();
    mgr->start(req("s1", "chat", engine));
    if (std::string(engine) == "claude") {
      spawner.last().out("2.1.400 (Claude Code)\n");
      spawner.last().finish(0);
    }
    auto& child = spawner.last();
    mgr->cancel(Json{{"sessionId", "s1"}, {"project", project}});
    EXPECT_EQ(child.signals, (std::vector<int>{SIGINT}));
    clock.advance(10000);
    EXPECT_EQ(child.signals, (std::vector<int>{SIGINT, SIGTERM}));
    EXPECT_TRUE(child.tree_signals.empty());
    clock.advance(5000);
    EXPECT_EQ(child.tree_signals, (std::vector<int>{SIGKILL}));
    child.finish(std::nullopt, "SIGKILL");
    EXPECT_EQ(rec.of("session.result").size(), 1u);
    EXPECT_FALSE(mgr->is_active("s1"));
    // The clock is shared by the rounds, so a kill timer left behind by an ended session would
    // show up here.
    EXPECT_EQ(clock.active_timers(), 0u);
  }
}

// However a session is told to stop while its engine's version check runs, the check
// is ended, the engine is never started and the start ends with one result; a cancel
// after the check reaches the engine itself.
TEST_F(ManagerFixture, CancelAtEachMomentOfAStart) {
  // Crosses the way of stopping with the moment it happens. The row whose check prints 2.1.1 would
  // normally be blocked for its version; the cancel wins, so it must give a cancelled result and
  // no "session.blocked".
  enum Stop { Cancel, CancelAll, Shutdown };
  struct Case {
    const char* name;
    Stop stop;
    bool after_check;   // the check has ended and the engine runs
    std::string check;  // what the version check prints
  } cases[] = {
      {"cancelamento durante a verificação", Cancel, false, "2.1.400 (Claude Code)\n"},
      {"cancelamento de tudo durante a verificação", CancelAll, false, "2.1.400 (Claude Code)\n"},
      {"fim do core durante a verificação", Shutdown, false, "2.1.400 (Claude Code)\n"},
      {"cancelamento durante uma verificação que bloqueia", Cancel, false, "2.1.1 (Claude Code)\n"},
      {"cancelamento depois da verificação", Cancel, true, "2.1.400 (Claude Code)\n"},
      {"cancelamento de tudo depois da verificação", CancelAll, true, "2.1.400 (Claude Code)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    spawner.children.clear();
    rec.clear();
    mgr->start(req("s1", "chat", "claude"));
    ASSERT_EQ(spawner.children.size(), 1u);
    // Kept apart from last(), which would mean the engine once that has been spawned.
    auto check = spawner.children[0];
    auto finish_check = [&] {
      check->out(c.check);
      check->finish(0);
    };
    if (c.after_check) finish_check();
    bool settled = false;
    if (c.stop == Cancel) mgr->cancel(Json{{"sessionId", "s1"}, {"project", project}});
    if (c.stop == CancelAll) mgr->cancel_all();
    if (c.stop == Shutdown) mgr->shutdown([&] { settled = true; });
    // The cancel kills the check, but the start stays active, and a shutdown stays unsettled,
    // until the check's exit arrives. That exit is then reported with its usual output and code 0,
    // so even a passing version must not launch the engine: the child count stays at 1.
    if (!c.after_check) {
      EXPECT_EQ(check->tree_signals, (std::vector<int>{SIGKILL}));
      EXPECT_TRUE(mgr->is_active("s1"));
      EXPECT_FALSE(settled);
      finish_check();
      EXPECT_EQ(spawner.children.size(), 1u) << "a engine foi iniciada";
    } else {
      ASSERT_EQ(spawner.children.size(), 2u);
      EXPECT_EQ(spawner.children[1]->signals, (std::vector<int>{SIGINT}));
      spawner.children[1]->finish(std::nullopt, "SIGINT");
    }
    auto results = rec.of("session.result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["sessionId"], "s1");
    // Stopped by the user, not failed, and no error said so.
    EXPECT_EQ(results[0]["is_error"], false);
    // The default is false, so an event without the field fails here.
    EXPECT_EQ(results[0].value("cancelled", false), true);
    EXPECT_TRUE(rec.of("error").empty()) << rec.of("error")[0].dump();
    EXPECT_TRUE(rec.of("session.blocked").empty());
    EXPECT_FALSE(mgr->is_active("s1"));
    // The callback belongs to shutdown alone; in the other rows the flag must remain false.
    EXPECT_EQ(settled, c.stop == Shutdown);
  }
}

// The model name is well formed, so the general check lets it through and the refusal concerns the
// Cursor chats folder. HOME is the temporary folder, holding only the engine file and the two
// projects. The failure has to arrive as a start refusal with the usual prefix and leave no
// session registered.
TEST_F(ManagerFixture, CursorModelRefusalBecomesStartRefusal) {
  Json r = req("s1", "chat");
  r["model"] = "gpt-5";
  mgr->start(r);
  EXPECT_EQ(last()["message"], "session.start recusado: pasta de chats do Cursor não encontrada; inicie 1 sessão sem modelo");
  EXPECT_FALSE(mgr->is_active("s1"));
}

}  // namespace
