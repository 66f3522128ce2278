/*
 * Pins down the grant table and the checks built on it: the table's size and uniqueness, the
 * outcome for pairs of window and command, the limits on spawning, and the pattern rule. The cases
 * mix real grants with near misses, so a loosened comparison shows up as a failure.
 */
#include "src/context/capability.h"

#include <gtest/gtest.h>

#include <set>

using namespace nv::context;
using nv::Json;

namespace {

TEST(Capability, TableHoldsEveryGrantOnceForBothWindowPatterns) {
  const auto& table = capability_table();
  // The exact count makes any added or removed grant fail here until the number is changed too, so
  // the table cannot grow unnoticed.
  EXPECT_EQ(table.size(), 113u);
  std::set<std::string> keys;
  for (const auto& e : table) {
    // Inserting reports false for a key already present, which is how a duplicate grant is caught.
    // A second entry would be dead weight, because the check stops at the first match.
    EXPECT_TRUE(keys.insert(e.key).second) << e.key;
    EXPECT_EQ(e.windows, (std::vector<std::string>{"main", "project-*"})) << e.key;
  }
}

// Refusals come from three causes: a label outside both patterns, such as "settings" or "Main"; a
// command missing from an existing area, such as "save" under "dialog"; and an area that is
// missing altogether, such as "updater". The last case differs from a granted key only by a
// trailing blank.
TEST(Capability, GrantsByCommandAndWindow) {
  struct Case {
    const char* window;
    const char* key;
    bool allowed;
  } cases[] = {
      {"main", "plugin:event|listen", true},
      {"main", "plugin:event|unlisten", true},
      {"project-1", "plugin:event|listen", true},
      {"project-0123456789ab-2", "plugin:event|emit", true},
      {"settings", "plugin:event|listen", false},
      {"", "plugin:event|listen", false},
      {"projects-1", "plugin:event|listen", false},
      {"project", "plugin:event|listen", false},
      {"Main", "plugin:app|version", false},
      {"main", "plugin:app|version", true},
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:dialog|save", false},
      {"main", "plugin:dialog|message", false},
      {"main", "plugin:dialog|ask", false},
      {"main", "plugin:clipboard-manager|read_image", true},
      {"main", "plugin:clipboard-manager|write_text", false},
      {"main", "plugin:clipboard-manager|read_text", false},
      {"main", "plugin:image|rgba", true},
      {"main", "plugin:resources|close", true},
      {"main", "plugin:notification|is_permission_granted", true},
      {"main", "plugin:cli|cli_matches", false},
      {"main", "plugin:updater|check", false},
      {"main", "plugin:shell|open", false},
      {"main", "plugin:shell|execute", false},
      {"main", "plugin:window|title", true},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:window|close", false},
      {"main", "plugin:webview|set_webview_zoom", false},
      {"main", "plugin:webview|print", false},
      {"main", "plugin:app|app_hide", false},
      {"main", "plugin:event|listen ", false},
  };
  // An empty object is enough for the arguments, because they matter only for spawning and no case
  // here spawns.
  for (const auto& c : cases)
    EXPECT_EQ(!plugin_command_check(c.window, c.key, Json::object()).has_value(), c.allowed)
        << c.window << " " << c.key;
}

// Each refused case breaks one condition or more: an argument in a list or as text, the missing
// sidecar option, another program, the program under a full path, or arguments that are not an
// object.
TEST(Capability, ShellScopeOnlyTheCoreWithoutArguments) {
  struct Case {
    const char* args;
    bool allowed;
  } cases[] = {
      {R"({"program":"binaries/norvane-core","options":{"sidecar":true}})", true},
      {R"({"program":"binaries/norvane-core","args":[],"options":{"sidecar":true}})", true},
      {R"({"program":"binaries/norvane-core","args":["--x"],"options":{"sidecar":true}})", false},
      {R"({"program":"binaries/norvane-core","args":"--x","options":{"sidecar":true}})", false},
      {R"({"program":"binaries/norvane-core"})", false},
      {R"({"program":"sh","args":["-c","id"],"options":{"sidecar":true}})", false},
      {R"({"program":"/usr/bin/norvane-core","options":{"sidecar":true}})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    Json args = Json::parse(c.args);
    EXPECT_EQ(shell_scope_allows(args), c.allowed) << c.args;
    // The same arguments go through the full check as well, from a window that is allowed, which
    // shows that the scope really is applied to the spawn key.
    EXPECT_EQ(!plugin_command_check("main", "plugin:shell|spawn", args).has_value(), c.allowed) << c.args;
  }
  // Granted, yet never served: the core engine is started by the backend only.
  for (const char* key : {"plugin:shell|spawn", "plugin:shell|kill", "plugin:shell|stdin_write"})
    EXPECT_TRUE(plugin_command_withheld(key)) << key;
  // An ordinary granted command shows that the withheld list does not catch everything.
  EXPECT_FALSE(plugin_command_withheld("plugin:app|version"));
}

// The part behind the star may be empty, so "project-" itself matches, while a pattern without a
// star does not accept a longer label.
TEST(Capability, WindowPatterns) {
  EXPECT_TRUE(window_pattern_matches("project-*", "project-"));
  EXPECT_TRUE(window_pattern_matches("main", "main"));
  EXPECT_FALSE(window_pattern_matches("main", "main2"));
}

}  // namespace
