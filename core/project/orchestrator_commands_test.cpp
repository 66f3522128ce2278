#include "core/project/orchestrator_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/env_var.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::core;
namespace stdfs = std::filesystem;

namespace {

struct DocsFixture : ::testing::Test {
  // A test may start over with a fresh project: TearDown, then SetUp.
  std::optional<nv::testing::TempDir> folder;
  stdfs::path p;
  void SetUp() override {
    folder.emplace("nv-orch");
    p = folder->path;
  }
  void TearDown() override { folder.reset(); }
  void put(const std::string& rel, const std::string& text) {
    stdfs::create_directories((p / rel).parent_path());
    std::ofstream(p / rel) << text;
  }
  std::string project() { return p.string(); }
};

TEST_F(DocsFixture, SnapshotOrderLinksAndChanges) {
  put("f/b.md", "b");
  put("f/a/x.md", "x");
  put("f/C.md", "c");
  stdfs::create_symlink(p / "f" / "b.md", p / "f" / "link.md");
  DocsSnapshot s = snapshot_docs(project(), "f/");
  std::vector<std::string> paths;
  for (auto& e : s) paths.push_back(e.first);
  EXPECT_EQ(paths, (std::vector<std::string>{"f/C.md", "f/a/x.md", "f/b.md"}));
  EXPECT_EQ(snapshot_docs(project(), "f\\"), s);
  EXPECT_TRUE(snapshot_docs(project(), "nada").empty());
  put("f/b.md", "b");
  put("f/C.md", "novo");
  put("f/d.md", "d");
  stdfs::remove(p / "f" / "a" / "x.md");
  auto changes = diff_docs(s, snapshot_docs(project(), "f"));
  EXPECT_EQ(Json(changes), (Json{{{"path", "f/C.md"}, {"change", "alterado"}}, {{"path", "f/d.md"}, {"change", "criado"}}}));
}

TEST_F(DocsFixture, PlanningTurnPicksTheSlugAndEnds) {
  put(".spec/features/old/PLAN.md", "v1");
  auto orch = planning_orchestrator();
  Json state = orch->before(project(), Json::object());
  put(".spec/features/login/SPEC.md", "s");
  put(".spec/features/login/PHASES.md", "p");
  put(".spec/features/old/PLAN.md", "v2");
  put(".spec/features/solto.md", "x");
  auto events = orch->after(project(), state);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["slug"], "login");
  EXPECT_EQ(events[0]["phasesPath"], ".spec/features/login/PHASES.md");
  EXPECT_EQ(events[0]["files"].size(), 4u);
  EXPECT_EQ(orch->should_end(project(), state, events), "PHASES.md gravado em .spec/features/login/PHASES.md");
  EXPECT_EQ(pick_slug({Json{{"path", ".spec/features/b/x"}, {"change", "criado"}}, Json{{"path", ".spec/features/a/y"}, {"change", "criado"}}}), "a");
}

TEST_F(DocsFixture, InitEndsOnAnyOfItsDocuments) {
  auto orch = init_orchestrator();
  Json state = orch->before(project(), Json::object());
  put(".spec/init/outro.md", "x");
  EXPECT_FALSE(orch->should_end(project(), state, {}));
  put(".spec/init/user-stories.md", "x");
  EXPECT_EQ(orch->should_end(project(), state, {}), "artefato de .spec/init/ gravado: user-stories.md");
  EXPECT_FALSE(orch->args(Json{{"args", "x"}}).has_value());
}

TEST(AiContextOptions, Table) {
  struct Case {
    Json options;
    std::string args_or_error;
  } cases[] = {
      {Json::object(), ""},
      {{{"mode", "all"}, {"ids", {"nada"}}}, ""},
      {{{"mode", "include"}, {"ids", {"data_model", "AGENTS", "AGENTS"}}}, "+AGENTS +data_model"},
      {{{"mode", "include"}, {"ids", {"architecture", "AGENTS"}}, {"adopt", true}}, "+AGENTS +architecture --adopt"},
      {{{"mode", "exclude"}, {"ids", {"CLAUDE"}}, {"adopt", "true"}}, "-CLAUDE"},
      {{{"mode", "include"}, {"ids", {"nada"}}}, "!id desconhecido: nada"},
      {{{"mode", "include"}, {"ids", Json::array()}}, "!selecione ao menos um artefato"},
      {{{"mode", "exclude"}, {"ids", {"AGENTS", "CLAUDE", "project_overview", "architecture", "tech_stack", "coding_guidelines",
                                      "domain_rules", "api_contracts", "data_model", "dependencies"}}},
       "!excluir os 10 artefatos não gera nada"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(ai_context_args(normalize_ai_context_options(c.options)), c.args_or_error) << c.options.dump();
    } catch (const AiContextOptionsError& e) {
      EXPECT_EQ("!" + std::string(e.what()), c.args_or_error) << c.options.dump();
    }
  }
}

TEST_F(DocsFixture, AiContextDiffAndEnd) {
  put("CLAUDE.md", "velho\n");
  put("docs/agents/tech_stack.md", "apagar\n");
  auto orch = ai_context_orchestrator();
  Json req = {{"aiContext", {{"mode", "include"}, {"ids", {"AGENTS", "CLAUDE", "tech_stack"}}}}};
  Json state = orch->before(project(), req);
  EXPECT_EQ(orch->args(req), "+AGENTS +CLAUDE +tech_stack");
  put("AGENTS.md", "novo\n");
  put("CLAUDE.md", "velho\n");
  stdfs::remove(p / "docs/agents/tech_stack.md");
  auto ev = orch->after(project(), state);
  ASSERT_EQ(ev.size(), 1u);
  const Json& entries = ev[0]["entries"];
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0]["status"], "alterado");
  EXPECT_NE(entries[0]["diff"].get<std::string>().find("+novo"), std::string::npos);
  EXPECT_EQ(entries[1], (Json{{"path", "CLAUDE.md"}, {"status", "sem alteração"}, {"diff", ""}}));
  EXPECT_EQ(entries[4]["status"], "alterado");
  EXPECT_NE(entries[4]["diff"].get<std::string>().find("-apagar"), std::string::npos);
  EXPECT_EQ(entries[5]["status"], "sem alteração");
  EXPECT_FALSE(orch->should_end(project(), state, ev));
  put("docs/agents/tech_stack.md", "de volta\n");
  EXPECT_EQ(orch->should_end(project(), state, ev), "os 3 artefatos selecionados existem em disco");
  EXPECT_EQ(git_diff_no_index("x.md", std::nullopt, std::string("a"), "/nao/existe/git").rfind("(git diff indisponível: ", 0), 0u);
}

// The diff shown for a context file is git's own, whatever programs a configuration
// names for diffs or text conversion.
TEST_F(DocsFixture, TheContextDiffStartsNoProgramAConfigurationNames) {
  const auto marker = p / "ran";
  put("prog.sh", "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat \"$1\"\n");
  stdfs::permissions(p / "prog.sh", stdfs::perms::owner_all);
  put("gitconfig", "[diff]\n\texternal = " + (p / "prog.sh").string() + "\n[diff \"nv\"]\n\ttextconv = " +
                       (p / "prog.sh").string() + "\n[core]\n\tattributesFile = " + (p / "attributes").string() +
                       "\n\tfsmonitor = " + (p / "prog.sh").string() + "\n");
  put("attributes", "* diff=nv\n");
  nv::testing::EnvVar global("GIT_CONFIG_GLOBAL", (p / "gitconfig").string());
  std::string diff = git_diff_no_index("docs/x.md", std::string("antes\n"), std::string("depois\n"));
  EXPECT_NE(diff.find("-antes\n+depois"), std::string::npos) << diff;
  EXPECT_FALSE(stdfs::exists(marker)) << diff;
}

// A cloned repository that makes the folders these commands write links out of the
// project: the command is refused before its engine starts, naming the link; links
// that stay inside are followed.
TEST_F(DocsFixture, LinksOutOfTheProjectAreRefusedBeforeTheSession) {
  nv::testing::TempDir out_folder{"nv-orch-out"};
  const stdfs::path& out = out_folder.path;
  std::ofstream(out / "alvo.md") << "de fora";
  struct Case {
    const char* command;
    const char* link;    // inside the project
    std::string target;  // absolute, or relative to the link's folder
    const char* refused_at;  // empty: accepted
  };
  std::vector<Case> cases{
      {"planning", ".spec", out.string(), ".spec"},
      {"planning", ".spec/features", out.string(), ".spec/features"},
      {"planning", ".spec", (out / "nao-existe").string(), ".spec"},
      {"planning", ".spec", "../" + out.filename().string(), ".spec"},
      {"planning", ".spec", "docs/spec", ""},
      {"init", ".spec/init", out.string(), ".spec/init"},
      {"init", ".spec/init/project-phases.md", (out / "alvo.md").string(), ".spec/init/project-phases.md"},
      {"ai-context", "AGENTS.md", (out / "alvo.md").string(), "AGENTS.md"},
      {"ai-context", "docs", out.string(), "docs"},
      {"ai-context", "docs/agents/architecture.md", (out / "alvo.md").string(), "docs/agents/architecture.md"},
      {"ai-context", "CLAUDE.md", "AGENTS.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.link);
    TearDown();
    SetUp();
    if (std::string(c.link) != "AGENTS.md") put("AGENTS.md", "agentes");
    if (c.target == "docs/spec") stdfs::create_directories(p / "docs/spec");
    stdfs::create_directories((p / c.link).parent_path());
    stdfs::create_symlink(c.target, p / c.link);
    std::unique_ptr<Orchestrator> orch = c.command == std::string("planning") ? planning_orchestrator()
                                         : c.command == std::string("init")   ? init_orchestrator()
                                                                              : ai_context_orchestrator();
    if (*c.refused_at == '\0') {
      EXPECT_NO_THROW(orch->before(project(), Json::object()));
      continue;
    }
    try {
      orch->before(project(), Json::object());
      ADD_FAILURE() << "aceito";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.refused_at) + " é um link simbólico que leva para fora do projeto (", 0), 0u)
          << e.what();
    }
  }
  EXPECT_EQ(std::vector<stdfs::path>(stdfs::directory_iterator(out), {}), std::vector<stdfs::path>{out / "alvo.md"});
}

}  // namespace
