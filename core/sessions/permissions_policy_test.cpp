/*
 * Checks the permission rules against real directories and symbolic links in a temporary folder.
 * The fixture lays out a project, a sibling directory outside it and two links that leave the
 * project. Two tables then drive decide_permission and SessionPermissions, and a last test looks
 * at the resolved paths themselves.
 */
#include "core/sessions/permissions_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::core;
namespace stdfs = std::filesystem;

namespace {

// Both links sit inside the project but lead out of it, so a comparison of the path text alone
// would wrongly accept them. Nothing creates "novo", which leaves "pendente" without an existing
// target.
struct PolicyFixture : ::testing::Test {
  nv::testing::TempDir folder{"nv-perm"};
  const stdfs::path& root = folder.path;
  stdfs::path project, outside;
  void SetUp() override {
    project = root / "proj";
    outside = root / "fora";
    stdfs::create_directories(project / "src");
    stdfs::create_directories(outside);
    stdfs::create_symlink(outside, project / "link-fora");
    stdfs::create_symlink(outside / "novo", project / "pendente");  // dangling, points outside
  }
};

// Relative paths are taken from the project, so "src/a.txt" passes without existing. The "-irmao"
// row shares the project's text as a prefix but is a sibling directory. A missing, empty or
// numeric file_path is refused.
TEST_F(PolicyFixture, ToolPathTable) {
  std::string p = project.string();
  struct Case {
    std::string tool;
    Json input;
    bool allow;
  } cases[] = {
      {"Read", {{"file_path", "/etc/passwd"}}, true},
      {"Glob", Json::object(), true},
      {"Grep", Json::object(), true},
      {"AskUserQuestion", Json::object(), true},
      {"Write", {{"file_path", p + "/src/a.txt"}}, true},
      {"Write", {{"file_path", "src/a.txt"}}, true},
      {"Edit", {{"file_path", "nova/pasta/b.txt"}}, true},
      {"Write", {{"file_path", p}}, true},
      {"Write", {{"file_path", "../fora/x.txt"}}, false},
      {"Write", {{"file_path", "src/../../fora/x.txt"}}, false},
      {"Write", {{"file_path", p + "-irmao/x.txt"}}, false},
      {"Write", {{"file_path", "link-fora/x.txt"}}, false},
      {"Write", {{"file_path", "pendente"}}, false},
      {"Write", Json::object(), false},
      {"Write", {{"file_path", ""}}, false},
      {"Write", {{"file_path", 7}}, false},
      {"Edit", {{"file_path", "/etc/hosts"}}, false},
      {"Bash", {{"command", "ls"}}, false},
      {"WebFetch", {{"url", "https://x"}}, false},
      {"", Json::object(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_permission(c.tool, c.input, p).allow, c.allow) << c.tool << " " << c.input.dump();
}

// A grant covers one tool name: Write does not extend to Edit. It also lifts the project limit for
// that tool, while WebFetch stays refused even after being granted.
TEST_F(PolicyFixture, SessionAllowancesByModeAndTool) {
  std::string p = project.string();
  struct Case {
    std::string allowed;  // tool allowed for the session ("" none)
    std::string tool;
    Json input;
    bool allow;
  } cases[] = {
      {"", "Bash", {{"command", "ls"}}, false},
      {"Bash", "Bash", {{"command", "rm x"}}, true},
      {"Bash", "Write", {{"file_path", "/etc/x"}}, false},
      {"Write", "Write", {{"file_path", "/etc/x"}}, true},
      {"Write", "Edit", {{"file_path", "/etc/x"}}, false},
      {"Edit", "Edit", {{"file_path", "/etc/x"}}, true},
      {"WebFetch", "WebFetch", {{"url", "https://x"}}, false},
      {"mcp__x", "mcp__x", Json::object(), false},
  };
  for (const auto& c : cases) {
    // A new object for each row keeps one row's grant from reaching the next.
    SessionPermissions perms(p);
    if (!c.allowed.empty()) perms.allow_for_session(c.allowed);
    EXPECT_EQ(perms.decide(c.tool, c.input).allow, c.allow) << c.allowed << " / " << c.tool;
  }
}

// Expected values come from canonical() because the temporary folder may itself be reached through
// a link.
TEST_F(PolicyFixture, CanonicalPathKeepsMissingComponents) {
  std::string real = stdfs::canonical(project).string();
  EXPECT_EQ(permission_canonical_path("a/b/c.txt", project.string()), real + "/a/b/c.txt");
  EXPECT_EQ(permission_canonical_path("link-fora/z", project.string()), stdfs::canonical(outside).string() + "/z");
}

}  // namespace
