/*
 * Runs the project commands through a real dispatcher with an in-memory table in place of the
 * store, and checks the exact texts the page receives. The first test fixes which missing state,
 * window or argument is reported first, the second what touching and opening a folder record and
 * bind. The last one drives the adapter and the commands over one registry, so a binding made
 * through one must be visible through the other. States are registered step by step inside the
 * tests, because their absence is part of what is checked.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "src/bus/dispatcher.h"
#include "src/app/project_windows.h"
#include "src/app/windows.h"
#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::app;
namespace fs = std::filesystem;

namespace {

// Keeps the last time per path, as a repeated opening overwrites the entry. Recording can't report
// an error here, and no folder counts as a worktree.
class Table : public ProjectsTable {
 public:
  std::string record_opened(const std::string& path, std::int64_t when) override {
    rows[path] = when;
    return "";
  }
  std::optional<std::string> worktree_project(const std::string&) override { return std::nullopt; }
  std::map<std::string, std::int64_t> rows;
};

// Member order matters: the dispatcher is built from states, and dir refers into folder, so each
// must come after what it uses.
struct Fixture {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  Dispatcher d{states, make_inline_executor()};
  nv::testing::TempDir folder{"nv-projects"};
  const fs::path& dir = folder.path;
  Fixture() { add_window_commands(d); }
  // Runs a command and returns its success flag with the text of its JSON result or of its error.
  // An empty window stands for a call that comes from no window.
  std::pair<bool, std::string> call(const std::string& name, Json payload, std::string window = "") {
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(payload);
    inv.window = std::move(window);
    return d.call_now(inv);
  }
};

}  // namespace

TEST(ProjectCommands, StateWindowAndArgumentOrder) {
  Fixture f;
  auto wp = std::make_shared<WindowProjects>();
  struct {
    const char* cmd;
    Json payload;
    std::string window;
    std::string text;
  } before[] = {
      {"project_current", Json::object(), "main",
       "state not managed for field `state` on command `project_current`. You must call `.manage()` before using "
       "this command"},
      {"projects_touch", {{"path", "/p"}}, "main",
       "state not managed for field `store` on command `projects_touch`. You must call `.manage()` before using this "
       "command"},
      {"project_open", Json::object(), "", "current webview is not a WebviewWindow"},
      {"project_open", Json::object(), "main",
       "invalid args `path` for command `project_open`: command project_open missing required key path"},
      {"project_open_window", {{"path", "/p"}}, "", "current webview is not a WebviewWindow"},
      {"project_open", {{"path", "/p"}}, "main", "store indisponível"},
      {"project_open_window", {{"path", f.dir.string()}}, "main", "registro de janelas indisponível"},
  };
  for (auto& c : before) EXPECT_EQ(f.call(c.cmd, c.payload, c.window).second, c.text) << c.cmd;

  f.states->manage(wp);
  // With the state now registered, the same command gets past that check and fails on the window
  // instead.
  EXPECT_EQ(f.call("project_current", Json::object(), "").second, "current webview is not a WebviewWindow");
  EXPECT_EQ(f.call("project_current", Json::object(), "main"), std::make_pair(true, std::string("null")));
  // The answer repeats the stored flag: hasGit is true because it was set here, not because /p was
  // looked at.
  wp->set("main", {"/p", true});
  EXPECT_EQ(f.call("project_current", Json::object(), "main").second, "{\"path\":\"/p\",\"hasGit\":true}");
}

TEST(ProjectCommands, TouchAndOpen) {
  Fixture f;
  auto table = std::make_shared<Table>();
  auto wp = std::make_shared<WindowProjects>();
  f.states->manage<ProjectsTable>(table);
  f.states->manage(wp);
  // The path is recorded exactly as given, without any check.
  EXPECT_EQ(f.call("projects_touch", {{"path", " não/existe "}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(table->rows.count(" não/existe "), 1u);

  // project_open binds the calling window whatever it showed before.
  fs::create_directories(f.dir / "a");
  fs::create_directories(f.dir / "b");
  std::string a = (f.dir / "a").string(), b = (f.dir / "b").string();
  EXPECT_EQ(f.call("project_open", {{"path", a}}, "project-x").second, "{\"path\":\"" + a + "\",\"hasGit\":false}");
  // The same window moves from a to b, and the trailing slash is gone from the answer and from the
  // binding.
  EXPECT_EQ(f.call("project_open", {{"path", b + "/"}}, "project-x").second, "{\"path\":\"" + b + "\",\"hasGit\":false}");
  EXPECT_EQ(wp->get("project-x")->path, b);
  // Each count is 0 or 1, so a sum of 2 means both folders were recorded under their paths without
  // the slash.
  EXPECT_EQ(table->rows.count(a) + table->rows.count(b), 2u);
  EXPECT_EQ(f.call("project_open", {{"path", "  "}}, "project-x").second, "caminho do projeto vazio");
}

// The project home's git init reaches the windows through this adapter; it must answer
// from the same bindings as project_current and report failures as texts, not throws.
TEST(ProjectCommands, WindowsAdapterSharesTheBindings) {
  Fixture f;
  // Built before any state exists: the adapter looks states up on each call, so those registered
  // further down are found without rebuilding it.
  RegistryProjectWindows link(*f.states);
  EXPECT_EQ(link.activate("main", f.dir.string()).error, "store indisponível");
  EXPECT_EQ(link.current("main"), Json(nullptr));

  auto wp = std::make_shared<WindowProjects>();
  f.states->manage<ProjectsTable>(std::make_shared<Table>());
  f.states->manage(wp);
  EXPECT_EQ(link.validate("  ").error, "caminho do projeto vazio");
  EXPECT_FALSE(link.validate("  ").path);
  auto v = link.validate(f.dir.string() + "/");
  ASSERT_TRUE(v.path);
  EXPECT_EQ(*v.path, f.dir.string());

  // Takes the canonical path from validate, the form activate expects.
  auto a = link.activate("project-x", *v.path);
  ASSERT_TRUE(a.info) << a.error;
  EXPECT_EQ((*a.info)["path"], f.dir.string());
  EXPECT_EQ(link.current("project-x"), *a.info);
  // Comparing the dumped text also fixes the key order, so the page gets the same JSON by either
  // route.
  EXPECT_EQ(f.call("project_current", Json::object(), "project-x").second, a.info->dump());
}
