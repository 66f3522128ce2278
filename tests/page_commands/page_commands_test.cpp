// The page may only call commands the dispatcher serves: a control wired to a name
// without a handler fails with "Command … not found" in front of the user. The
// commands still waiting for their handlers are listed in known_gaps.txt, and the
// list may only shrink: a listed command that gets its handler, or that the page no
// longer calls, must leave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "src/app/dispatcher.h"

using namespace nv;

namespace {

using Calls = std::map<std::string, std::string>;  // command -> first file that calls it

bool page_source(const fs::path& p) {
  std::string name = p.filename().string();
  if (!(ends_with(name, ".ts") || ends_with(name, ".tsx"))) return false;
  if (name.find(".test.") != std::string::npos || ends_with(name, ".d.ts")) return false;
  return true;
}

// The functions of one file that hand their `cmd: string` parameter to the bridge.
std::set<std::string> local_wrappers(const std::string& text) {
  static const std::regex def(R"(function\s+([A-Za-z_$][\w$]*)\s*(?:<[^>]*>)?\s*\(\s*cmd\s*:\s*string)");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), def), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

// The command names one file calls: the first argument, as a literal text, of the
// bridge's functions or of the file's own wrappers around them.
void calls_in(const std::string& file, const std::string& text, Calls& out) {
  std::set<std::string> callers = {"invoke", "invokeCommand", "invokeRaw"};
  for (auto& w : local_wrappers(text)) callers.insert(w);
  static const std::regex call(R"(([A-Za-z_$][\w$]*)\s*(?:<[^()]*?>)?\(\s*["'`]([A-Za-z0-9_:|.\-]+)["'`])");
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (!callers.count(m[1].str())) continue;
    // The character before the name decides that it is a call, not a method of some
    // other object (`bridge.invoke(...)` inside the bridge itself is the road, not a call).
    auto pos = m.position(0);
    if (pos > 0 && text[pos - 1] == '.') continue;
    std::string name = m[2].str();
    if (starts_with(name, "plugin:")) continue;  // served by the shell's plug-ins, not the dispatcher
    out.emplace(name, file);
  }
}

Calls page_calls(const fs::path& ui_root) {
  Calls out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(ui_root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string dir = it->path().filename().string();
    if (it->is_directory() && (dir == "node_modules" || dir == "dist" || dir == "pagetests" || dir == "public")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !page_source(it->path())) continue;
    if (auto text = read_file(it->path())) calls_in(fs::relative(it->path(), ui_root).string(), *text, out);
  }
  return out;
}

std::set<std::string> known_gaps() {
  auto text = read_file(std::string(NV_TEST_SOURCE_DIR) + "/tests/page_commands/known_gaps.txt");
  EXPECT_TRUE(text) << "known_gaps.txt missing";
  std::set<std::string> out;
  std::istringstream in(text ? *text : "");
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (!line.empty() && line[0] != '#') out.insert(line);
  }
  return out;
}

std::set<std::string> registered() {
  nv::app::Dispatcher d(std::make_shared<nv::app::StateRegistry>(), nv::app::make_inline_executor());
  nv::app::register_all_commands(d);
  auto names = d.names();
  return {names.begin(), names.end()};
}

TEST(PageCommands, ExtractionTable) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"(await invoke("git_status", { root }))", {"git_status"}},
      {R"(invoke<Row[] | null>("history_list", {}))", {"history_list"}},
      {"invokeCommand(\n  'app_close_confirm')", {"app_close_confirm"}},
      {R"(invokeRaw("attachments_paste_image", bytes, headers))", {"attachments_paste_image"}},
      {R"(invoke("plugin:dialog|open", { options }))", {}},
      {R"(window.__norvane_bridge.invoke("not_a_call", args))", {}},
      {R"(prefGet("ui.layout", null, ok); messageText("worktree_x"))", {}},
      {"async function write(cmd: string, args: X) { return invoke(cmd, args); }\nwrite(\"history_record_run\", {})",
       {"history_record_run"}},
      {R"(unknownCommand(err, "worktree_availability"))", {}},
  };
  for (const auto& c : cases) {
    Calls got;
    calls_in("f.ts", c.text, got);
    std::vector<std::string> names;
    for (auto& [n, f] : got) names.push_back(n);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST(PageCommands, EveryCallHasAHandlerOrIsAKnownGap) {
  Calls calls = page_calls(std::string(NV_TEST_SOURCE_DIR) + "/ui");
  ASSERT_GT(calls.size(), 10u) << "the page's sources were not found";
  auto table = registered();
  auto gaps = known_gaps();
  std::string missing;
  for (auto& [name, file] : calls)
    if (!table.count(name) && !gaps.count(name)) missing += "\n  " + name + " (" + file + ")";
  EXPECT_TRUE(missing.empty()) << "the page calls commands without a handler in the dispatcher:" << missing;
}

TEST(PageCommands, KnownGapsOnlyShrink) {
  Calls calls = page_calls(std::string(NV_TEST_SOURCE_DIR) + "/ui");
  auto table = registered();
  std::string stale;
  for (auto& name : known_gaps()) {
    if (table.count(name)) stale += "\n  " + name + " now has a handler";
    else if (!calls.count(name)) stale += "\n  " + name + " is no longer called by the page";
  }
  EXPECT_TRUE(stale.empty()) << "remove from tests/page_commands/known_gaps.txt:" << stale;
}

}  // namespace
