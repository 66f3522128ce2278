/*
 * Checks how facts about an installation become doctor items, text lines and JSON, without running
 * any program or loading any library. Most tests start from one healthy set of facts, spoil a few
 * fields, and look up the resulting item by its id. Messages are compared word for word, so a
 * change of wording in doctor.cpp has to be matched here. The two version parsers are tested
 * directly on strings.
 */
#include "src/cli/doctor.h"

#include <gtest/gtest.h>

using namespace nv;
using namespace nv::cli;

namespace {

using Triple = std::array<std::uint64_t, 3>;

// The defaults describe an installed, logged-in engine with no known version. The origin passed in
// is kept if the engine is installed or has a path; otherwise it becomes "none".
EngineRow row(const std::string& name, bool installed, std::optional<std::string> version = std::nullopt,
              std::string auth = "conectado", std::string origin = "PATH",
              std::optional<std::string> path = std::string("/bin/x")) {
  EngineRow r;
  r.name = name;
  r.binary = name == "cursor" ? "agent" : name;
  r.installed = installed;
  r.version = version;
  r.auth = auth;
  r.origin = installed || path ? origin : "none";
  r.path = path;
  return r;
}

// Yields nine items, all ok: three engines, three logins, git, harness and webkit. Tests address
// the rows by position: 0 is claude, 1 codex, 2 cursor.
DoctorFacts healthy() {
  DoctorFacts f;
  f.rows = {row("claude", true, "2.1.400 (Claude Code)"), row("codex", true), row("cursor", true)};
  f.git_path = "/usr/bin/git";
  f.git_version = "2.39.5";
  f.harness_root = "/h";
  f.harness_is_dir = true;
  f.harness_version = "1.0.0";
  f.webkit_loadable = true;
  return f;
}

// Returns a reference into the vector, so the vector must outlive its use. A missing id records a
// failure and hands back a blank item, letting the test go on instead of crashing.
const DoctorItem& find(const std::vector<DoctorItem>& items, const std::string& id) {
  for (const auto& i : items)
    if (i.id == id) return i;
  // Static, because the returned reference must remain valid after the call.
  static DoctorItem none;
  ADD_FAILURE() << "sem item " << id;
  return none;
}

}  // namespace

// Covers the edges of the scan: too few pieces, an empty piece inside a run, a fourth piece,
// leading dots, and a number one digit too long that makes the parser go on to the next run. The
// largest 64-bit value must still be accepted.
TEST(VersionTriple, Table) {
  struct Case {
    const char* text;
    std::optional<Triple> want;
  } cases[] = {
      {"claude 2.1.400 (Claude Code)", Triple{2, 1, 400}},
      {"v1.2", std::nullopt},
      {"1.2. build 3.4.5", Triple{3, 4, 5}},
      {"2.1.333", Triple{2, 1, 333}},
      {"10.20.30.40", Triple{10, 20, 30}},
      {"1..2.3", std::nullopt},
      {"release 1.2 then 4.5.6-beta", Triple{4, 5, 6}},
      {"99999999999999999999.1.1 and 1.1.1", Triple{1, 1, 1}},
      {"18446744073709551615.0.0", Triple{18446744073709551615ull, 0, 0}},
      {"", std::nullopt},
      {"sem versão", std::nullopt},
      {"...1.2.3", Triple{1, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(version_triple_parse(c.text), c.want) << c.text;
}

// Pins the boundary on both sides, 2.1.332 and 2.1.333, and shows that a higher minor or major
// wins over a smaller patch. Text without a version warns in the same way as a missing version.
TEST(Doctor, ClaudeMinimumVersion) {
  struct Case {
    std::optional<std::string> version;
    const char* severity;
    const char* message;
  } cases[] = {
      {"2.1.332", "aviso", "claude 2.1.332 em /bin/x — mínimo 2.1.333"},
      {"2.1.333", "ok", "claude 2.1.333 em /bin/x (PATH)"},
      {"2.2.0", "ok", "claude 2.2.0 em /bin/x (PATH)"},
      {"3.0.0", "ok", "claude 3.0.0 em /bin/x (PATH)"},
      {"claude beta", "aviso", "claude claude beta em /bin/x — mínimo 2.1.333"},
      {std::nullopt, "aviso", "claude versão não informada em /bin/x — mínimo 2.1.333"},
  };
  for (const auto& c : cases) {
    // Fresh facts for each case, so that no change leaks into the next.
    DoctorFacts f = healthy();
    f.rows[0].version = c.version;
    auto items = doctor_items(f);
    const auto& item = find(items, "engine.claude");
    EXPECT_EQ(item.severity, c.severity) << c.message;
    EXPECT_EQ(item.message, c.message);
  }
  // A check that could not run says which it was.
  DoctorFacts f = healthy();
  // Both fields matter: the error text is used only while the version is absent.
  f.rows[0].version = std::nullopt;
  f.rows[0].version_error = "não foi possível verificar a versão: too many open files";
  auto items = doctor_items(f);
  const auto& unchecked = find(items, "engine.claude");
  EXPECT_EQ(unchecked.severity, "aviso");
  EXPECT_EQ(unchecked.message, "claude em /bin/x: não foi possível verificar a versão: too many open files");
}

// With nothing installed, the severity rises from warning to error on each engine row.
TEST(Doctor, NoEngineInstalledIsAnErrorPerEngine) {
  DoctorFacts f = healthy();
  f.rows = {row("claude", false, {}, "desconhecido", "none", std::nullopt),
            row("codex", false, {}, "desconhecido", "none", std::nullopt),
            row("cursor", false, {}, "desconhecido", "none", std::nullopt)};
  auto items = doctor_items(f);
  ASSERT_EQ(items.size(), 6u);  // three engines, git, harness, webkit; no auth items
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].severity, "erro");
    EXPECT_EQ(items[i].message, f.rows[i].name + " não instalada (nenhuma engine instalada)");
  }
  // The errors must reach the overall flag too, not just the items.
  EXPECT_FALSE(doctor_json(items)["ok"].get<bool>());
}

// Claude stays installed, which is what holds the two missing engines at a warning. Codex has a
// manual path and gets it quoted; cursor has none and gets the plain wording.
TEST(Doctor, MissingManualPathWarnsWhileAnotherEngineIsInstalled) {
  DoctorFacts f = healthy();
  f.rows[1] = row("codex", false, {}, "desconhecido", "manual", std::string("/opt/codex"));
  f.rows[2] = row("cursor", false, {}, "desconhecido", "none", std::nullopt);
  auto items = doctor_items(f);
  EXPECT_EQ(find(items, "engine.codex").severity, "aviso");
  EXPECT_EQ(find(items, "engine.codex").message, "codex não encontrada no caminho manual /opt/codex");
  EXPECT_EQ(find(items, "engine.cursor").message, "cursor não instalada");
  // Only the installed engine has a login item.
  int auth = 0;
  // rfind from position 0 finds only a match at the start, so this counts the ids beginning with
  // "auth.".
  for (const auto& i : items) auth += i.id.rfind("auth.", 0) == 0;
  EXPECT_EQ(auth, 1);
}

TEST(Doctor, LoginOtherThanConnectedOnlyWarns) {
  // The capitalised "Conectado" proves that the comparison is exact.
  for (const char* auth : {"desconhecido", "desconectado", "Conectado"}) {
    DoctorFacts f = healthy();
    f.rows[1].auth = auth;
    auto items = doctor_items(f);
    EXPECT_EQ(find(items, "auth.codex").severity, "aviso");
    EXPECT_EQ(find(items, "auth.codex").message, std::string("codex: ") + auth);
    EXPECT_TRUE(doctor_json(items)["ok"].get<bool>()) << auth;
  }
}

// The facts are spoilt step by step and never restored, so later checks also show which problem
// takes precedence.
TEST(Doctor, GitHarnessAndWebkit) {
  DoctorFacts f = healthy();
  f.git_version.reset();
  f.webkit_loadable = false;
  f.harness_version.reset();
  f.harness_error = "/h/.claude-plugin/plugin.json: sem campo version";
  auto items = doctor_items(f);
  EXPECT_EQ(find(items, "git").message, "git versão não informada em /usr/bin/git");
  // An unknown version does not count against a git that was found.
  EXPECT_EQ(find(items, "git").severity, "ok");
  EXPECT_EQ(find(items, "harness").message,
            "harness embarcado inválido em /h: /h/.claude-plugin/plugin.json: sem campo version");
  EXPECT_EQ(find(items, "webkit").message, "libwebkit2gtk-4.1.so.0 não carregável (instale o WebKitGTK 4.1)");

  f.git_path.reset();
  // The version is still missing from the first step, yet the absent directory is what gets
  // reported.
  f.harness_is_dir = false;
  items = doctor_items(f);
  EXPECT_EQ(find(items, "git").severity, "erro");
  EXPECT_EQ(find(items, "git").message, "git não encontrado no PATH efetivo");
  EXPECT_EQ(find(items, "harness").message, "harness embarcado ausente em /h");
  f.harness_root.reset();
  // The temporary vector lives until the comparison is done, so the reference from find is still
  // valid.
  EXPECT_EQ(find(doctor_items(f), "harness").message, "raiz do harness embarcado indisponível");
}

// Compares serialised text because member order and the difference between null and absent would
// be lost in a looser check.
TEST(Doctor, JsonDetailMembersInTheirOrder) {
  DoctorFacts f = healthy();
  f.rows[0].path.reset();
  f.rows[0].version.reset();
  f.git_path.reset();
  f.harness_root.reset();
  auto doc = json_dump(doctor_json(doctor_items(f)));
  // The same missing path is "?" for the reader of the message and null in the detail.
  EXPECT_NE(doc.find(R"({"id":"engine.claude","severity":"aviso","message":"claude versão não informada em ? — mínimo 2.1.333","detail":{"path":null,"origin":"PATH","version":null,"minVersion":"2.1.333"}})"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("detail":{"path":"/bin/x","origin":"PATH","version":null}})"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"({"id":"git","severity":"erro","message":"git não encontrado no PATH efetivo","detail":{"path":null,"version":null}})"),
            std::string::npos);
  EXPECT_NE(doc.find(R"("detail":{"root":null,"harnessVersion":null}})"), std::string::npos);
  EXPECT_NE(doc.find(R"("detail":{"library":"libwebkit2gtk-4.1.so.0"}})"), std::string::npos);
  // Equal first and last positions mean a single occurrence; the check on claude above has already
  // shown that it is there.
  EXPECT_EQ(doc.find("minVersion"), doc.rfind("minVersion"));  // only on claude
  EXPECT_EQ(doc.rfind(R"({"ok":false,"items":[)", 0), 0u);
}

TEST(Doctor, LinesAlignIdsAndPaintOnlyTheSeverity) {
  DoctorFacts f = healthy();
  f.rows[1].auth = "desconectado";
  auto lines = doctor_lines(doctor_items(f), false);
  EXPECT_EQ(lines[0].text, "ok    engine.claude  claude 2.1.400 (Claude Code) em /bin/x (PATH)");
  // Index 4 follows three engines and the claude login. The longest id has 13 characters, so
  // "auth.codex" gets three of padding plus the two-space gap.
  EXPECT_EQ(lines[4].text, "aviso auth.codex     codex: desconectado");
  EXPECT_FALSE(lines[4].ok);
  EXPECT_TRUE(lines[0].ok);
  auto painted = doctor_lines(doctor_items(f), true);
  EXPECT_EQ(painted[4].text, "\x1b[33maviso\x1b[0m auth.codex     codex: desconectado");
  // The padding of "ok" lies inside the colour codes, which shows that it is applied before
  // painting.
  EXPECT_EQ(painted[0].text.rfind("\x1b[32mok   \x1b[0m engine.claude", 0), 0u);
}

TEST(Doctor, GitVersionText) {
  EXPECT_EQ(git_version_text("git version 2.39.5\n"), "2.39.5");
  EXPECT_EQ(git_version_text("  \n"), std::nullopt);
  // Without the full prefix nothing is cut off.
  EXPECT_EQ(git_version_text("git 3"), "git 3");
}
