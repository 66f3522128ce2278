/*
 * Checks the engine probe, the rows built from its result, path normalising and the name table
 * without starting a real core. A scripted channel stands in for the core, so engines_probe_over
 * runs its real loop of one send and several receives over prepared answers. The row tests pass
 * local entries and statuses by hand to engine_rows_build and compare the printed line and the
 * JSON as exact text, so a change of wording, padding or member order fails here.
 */
#include "src/cli/engines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

using namespace nv;
using namespace nv::cli;
using core_link::EngineEntry;

namespace {

// A core that answers from a script: each receive takes the next item.
struct ScriptedCore : CoreChannel {
  // An empty queue means a core that stays silent: recv then reports Timeout at once, so the
  // time-out case needs no real waiting.
  std::deque<Received> answers;
  std::vector<Json> sent;
  std::string send_error;
  std::vector<std::chrono::milliseconds> waits;
  std::string send(const Json& m) override {
    sent.push_back(m);
    // An empty string means the send worked; any other text is the fault that the probe is
    // expected to hand on unchanged.
    return send_error;
  }
  Received recv(std::chrono::milliseconds limit) override {
    waits.push_back(limit);
    if (answers.empty()) return Timeout{};
    auto r = answers.front();
    answers.pop_front();
    return r;
  }
};

// The path is null on purpose, as from a core that names none. Tests add or erase members
// afterwards to build the variants they need.
Json status_item(const char* name, bool installed, const char* auth) {
  return Json{{"name", name}, {"path", nullptr}, {"origin", "PATH"}, {"installed", installed}, {"auth", auth}};
}

}  // namespace

TEST(EngineProbe, SkipsOtherMessagesAndTakesTheAnswer) {
  ScriptedCore core;
  Json status = {{"type", "engines.status"},
                 {"engines", Json::array({status_item("claude", true, "conectado")})}};
  status["engines"][0]["extra"] = 1;  // members of other names are ignored
  status["engines"][0]["version"] = "2.1.400";
  // Two messages come before the answer. The error has context "runner", so it must not end the
  // probe; an error with context "engines" does, as the "refused" case in Failures shows.
  core.answers = {Json{{"type", "core.ready"}}, Json{{"type", "error"}, {"context", "runner"}, {"message", "x"}},
                  status};
  auto r = engines_probe_over(core, engines_check_request({{"claude", "/bin/claude", "PATH", true}}),
                              std::chrono::seconds(30));
  ASSERT_TRUE(r.statuses) << r.error;
  ASSERT_EQ(r.statuses->size(), 1u);
  EXPECT_EQ((*r.statuses)[0].version, "2.1.400");
  // The entry's fourth value, its installed flag, does not travel: the core gets name, origin and
  // path and decides for itself.
  EXPECT_EQ(json_dump(core.sent.at(0)),
            R"({"engines":[{"name":"claude","origin":"PATH","path":"/bin/claude"}],"type":"engines.check"})");
}

// Each case must leave statuses empty and give one exact message. List faults name the item by its
// index from 0 and the member, so "item 0" is the first engine in the answer.
TEST(EngineProbe, Failures) {
  struct Case {
    const char* name;
    std::deque<Received> answers;
    std::string send_error;
    std::string want;
  };
  Json missing_auth = {{"type", "engines.status"}, {"engines", Json::array({status_item("codex", true, "x")})}};
  missing_auth["engines"][0].erase("auth");
  Json wrong_type = {{"type", "engines.status"}, {"engines", Json::array({status_item("codex", true, "x")})}};
  wrong_type["engines"][0]["installed"] = "sim";
  Case cases[] = {
      {"timeout", {}, "", "o norvane-core não respondeu a tempo"},
      {"ended", {Disconnected{}}, "", "o norvane-core terminou inesperadamente"},
      {"send", {}, "norvane-core encerrado", "norvane-core encerrado"},
      {"refused",
       {Json{{"type", "error"}, {"context", "engines"}, {"message", "falha ao checar engines: x"}}},
       "",
       "falha ao checar engines: x"},
      {"refused-without-text", {Json{{"type", "error"}, {"context", "engines"}}}, "", "erro do norvane-core"},
      {"no-list", {Json{{"type", "engines.status"}, {"engines", 3}}}, "",
       "engines.status inválido: campo `engines`: esperado lista, veio número"},
      {"missing-auth", {missing_auth}, "", "engines.status inválido: item 0: campo `auth` ausente"},
      {"wrong-type", {wrong_type}, "",
       "engines.status inválido: item 0: campo `installed`: esperado booleano, veio texto"},
  };
  for (auto& c : cases) {
    ScriptedCore core;
    core.answers = c.answers;
    core.send_error = c.send_error;
    // The request is an empty object because the scripted core ignores its content, and the 5 ms
    // are just recorded, not waited for.
    auto r = engines_probe_over(core, Json::object(), std::chrono::milliseconds(5));
    EXPECT_FALSE(r.statuses) << c.name;
    EXPECT_EQ(r.error, c.want) << c.name;
  }
}

// The environment belongs to the whole process, so the variable is removed first, in case the
// caller had set it, and again at the end to keep 250 ms out of later tests.
TEST(EngineProbe, LimitComesFromTheSetting) {
  ::unsetenv("NORVANE_ENGINES_PROBE_TIMEOUT_MS");
  EXPECT_EQ(engines_probe_limit(), std::chrono::seconds(30));
  // A number must fill the whole text: "12x" is refused rather than read as 12, and zero and
  // negative values also give the default.
  for (const char* bad : {"", "0", "-5", "12x"}) {
    ::setenv("NORVANE_ENGINES_PROBE_TIMEOUT_MS", bad, 1);
    EXPECT_EQ(engines_probe_limit(), std::chrono::seconds(30)) << bad;
  }
  ::setenv("NORVANE_ENGINES_PROBE_TIMEOUT_MS", "250", 1);
  EXPECT_EQ(engines_probe_limit(), std::chrono::milliseconds(250));
  ::unsetenv("NORVANE_ENGINES_PROBE_TIMEOUT_MS");
}

TEST(EngineRows, CoreAnswerWinsAndFailedProbeFallsBackToLocal) {
  std::vector<EngineEntry> entries = {{"claude", "/bin/claude", "PATH", true},
                                     {"codex", "/opt/codex", "manual", false},
                                     {"agent", "/bin/agent", "PATH", true}};
  // Probe failed: local results, no version, login unknown.
  auto rows = engine_rows_build(entries, std::nullopt);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "claude");
  EXPECT_TRUE(rows[0].installed);
  EXPECT_EQ(rows[0].version, std::nullopt);
  EXPECT_EQ(rows[0].auth, "desconhecido");
  EXPECT_EQ(engine_row_line(rows[0], false), "claude  /bin/claude (PATH) — versão não informada — desconhecido");
  // An engine that is not installed still shows its origin and path when an entry has them, so the
  // user sees which manual path failed.
  EXPECT_EQ(engine_row_line(rows[1], false), "codex   não encontrada (manual: /opt/codex)");
  EXPECT_EQ(rows[2].name, "cursor");
  EXPECT_EQ(rows[2].binary, "agent");

  // The core says claude is not installed although it exists here: the core wins.
  std::vector<EngineStatus> statuses(2);
  // The values follow the member order of EngineStatus, with version sixth and version_ok seventh;
  // version_error is left out and stays empty. A new member in the middle would shift them.
  statuses[0] = {"claude", std::nullopt, "PATH", false, "desconhecido", std::string("2.1.400"), std::nullopt};
  // Statuses are matched by program name: "agent" here fills the row whose engine name is
  // "cursor".
  statuses[1] = {"agent", std::nullopt, "PATH", true, "conectado", std::nullopt, std::nullopt};
  rows = engine_rows_build(entries, statuses);
  EXPECT_FALSE(rows[0].installed);
  EXPECT_EQ(rows[0].version, std::nullopt);  // only installed rows carry a version
  EXPECT_EQ(rows[1].auth, "desconhecido");   // no status for codex
  EXPECT_EQ(rows[2].auth, "conectado");
  // The status had no path, so the row keeps the local "/bin/agent".
  EXPECT_EQ(json_dump(engine_row_json(rows[2])),
            R"({"name":"cursor","binary":"agent","installed":true,"path":"/bin/agent","origin":"PATH","version":null,"auth":"conectado"})");
  // The name is padded to seven characters inside the bold sequence, so "codex" gets two spaces
  // there and one more after the reset, and columns line up as in the plain text.
  EXPECT_EQ(engine_row_line(rows[1], true), "\x1b[1mcodex  \x1b[0m \x1b[33mnão encontrada (manual: /opt/codex)\x1b[0m");

  // A version check that could not run travels with its reason, for the doctor to say.
  std::string status_line =
      R"({"type":"engines.status","engines":[{"name":"claude","path":"/bin/claude","origin":"PATH","installed":true,"auth":"conectado","versionOk":false,"versionError":"a verificação da versão não respondeu em 10 s"}]})";
  std::string why;
  auto read = engine_statuses_read(*json_parse(status_line), &why);
  ASSERT_TRUE(read.has_value()) << why;
  rows = engine_rows_build(entries, read);
  EXPECT_EQ(rows[0].version_error, "a verificação da versão não respondeu em 10 s");

  // Nothing found locally at all.
  rows = engine_rows_build({}, std::nullopt);
  // With no entry the origin becomes "none", and the line drops the bracketed part.
  EXPECT_EQ(rows[1].origin, "none");
  EXPECT_EQ(engine_row_line(rows[1], false), "codex   não encontrada");
}

TEST(EnginePath, NormalisedByItsTextAlone) {
  struct Case {
    const char* cwd;
    const char* typed;
    const char* want;
  } cases[] = {
      {"/home/u/p", "./bin/agent", "/home/u/p/bin/agent"},
      {"/home/u/p", "../x", "/home/u/x"},
      {"/home/u/p", "/usr//local/./bin/claude/", "/usr/local/bin/claude"},
      {"/home/u/p", "a/../../b", "/home/u/b"},
      {"/", "../../x", "/../../x"},
      {"/home/u/p", "bin/../..", "/home/u"},
  };
  // A ".." removes the part before it: "/home/u/p/a/../../b" loses "a", then "p", and gives
  // "/home/u/b". At the root nothing is left to remove, so the ".." stays in the result.
  for (const auto& c : cases) EXPECT_EQ(engine_path_normalise(c.cwd, c.typed), c.want) << c.typed;
}

TEST(EngineTable, NamesAreComparedExactly) {
  EXPECT_EQ(engine_program("cursor"), "agent");
  EXPECT_EQ(engine_program("claude"), "claude");
  EXPECT_EQ(engine_program("Claude"), std::nullopt);
  EXPECT_EQ(engine_program("agent"), std::nullopt);
}
