// The page may only call commands the dispatcher serves: a control wired to a name
// without a handler fails with "Command … not found" in front of the user. The
// commands still waiting for their handlers are listed in known_gaps.txt, and the
// list may only shrink: a listed command that gets its handler, or that the page no
// longer calls, must leave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <cctype>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "src/app/project_windows.h"
#include "src/app/projects_store.h"
#include "src/app/windows.h"
#include "src/bus/dispatcher.h"
#include "src/files/ops.h"
#include "src/files/watch.h"
#include "src/git/worktree_registry.h"
#include "src/git/worktree_rows.h"
#include "src/store/store.h"
#include "tests/support/temp_dir.h"

using namespace nv;

namespace {

using Calls = std::map<std::string, std::string>;  // command -> first file that calls it

bool page_source(const fs::path& p) {
  std::string name = p.filename().string();
  if (!(ends_with(name, ".ts") || ends_with(name, ".tsx"))) return false;
  if (name.find(".test.") != std::string::npos || ends_with(name, ".d.ts")) return false;
  return true;
}

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

std::size_t skip_blanks(const std::string& t, std::size_t i) {
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

// At a "<": the index after the type-argument list it opens (`<Row[]>`, `<Array<{ a: B }>>`,
// `<(A | B)[]>`, `<() => void>`), or npos when it closes nowhere before the statement
// ends: then the "<" was a comparison. A scan that read `Promise<X> { return invoke<X>(`
// as one list would swallow the call behind it.
std::size_t skip_type_arguments(const std::string& t, std::size_t i) {
  int angles = 0, others = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '<') {
      ++angles;
    } else if (c == '>') {
      if (t[i - 1] == '=') continue;  // the arrow of a function type
      if (--angles == 0) return others == 0 ? i + 1 : std::string::npos;
    } else if (c == '(' || c == '[' || c == '{') {
      ++others;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--others < 0) return std::string::npos;
    } else if (c == ';' && others == 0) {
      return std::string::npos;
    }
  }
  return std::string::npos;
}

// The identifier that ends just before `end`, when a word boundary (and no ".") precedes it.
std::string word_before(const std::string& t, std::size_t end) {
  std::size_t b = end;
  while (b > 0 && ident_char(t[b - 1])) --b;
  if (b == end || std::isdigit(static_cast<unsigned char>(t[b]))) return {};
  if (b > 0 && t[b - 1] == '.') return {};
  return t.substr(b, end - b);
}

// At a "(": whether the first parameter is `cmd: string`.
bool first_parameter_is_cmd(const std::string& t, std::size_t i) {
  auto word = [&](std::size_t at, const char* w) {
    std::size_t n = std::strlen(w);
    return t.compare(at, n, w) == 0 && (at + n >= t.size() || !ident_char(t[at + n]));
  };
  if (i >= t.size() || t[i] != '(') return false;
  i = skip_blanks(t, i + 1);
  if (!word(i, "cmd")) return false;
  i = skip_blanks(t, i + 3);
  if (i >= t.size() || t[i] != ':') return false;
  return word(skip_blanks(t, i + 1), "string");
}

// At a quote or the start of a comment: the index after it; else `i` itself. An
// apostrophe in a comment ("the page's") must not open a string.
std::size_t skip_literal(const std::string& t, std::size_t i) {
  if (t.compare(i, 2, "//") == 0) {
    std::size_t e = t.find('\n', i);
    return e == std::string::npos ? t.size() : e;
  }
  if (t.compare(i, 2, "/*") == 0) {
    std::size_t e = t.find("*/", i + 2);
    return e == std::string::npos ? t.size() : e + 2;
  }
  char q = t[i];
  if (q != '"' && q != '\'' && q != '`') return i;
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == q) return i + 1;
  }
  return t.size();
}

// At an opening bracket: the index just past the one that closes it, or npos.
std::size_t past_closing(const std::string& t, std::size_t i) {
  int depth = 0;
  while (i < t.size()) {
    std::size_t after = skip_literal(t, i);
    if (after != i) {
      i = after;
      continue;
    }
    char c = t[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if ((c == ')' || c == ']' || c == '}') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string::npos;
}

// At the "(" of a parameter list: the [begin, end) of the function's body, a block or,
// after "=>", an expression up to the ";" or bracket that ends it. npos when not found.
std::pair<std::size_t, std::size_t> body_of(const std::string& t, std::size_t params) {
  std::size_t i = past_closing(t, params);
  int depth = 0;
  while (i != std::string::npos && i < t.size()) {
    std::size_t after = skip_literal(t, i);
    if (after != i) {
      i = after;
      continue;
    }
    char c = t[i];
    if (c == '<') {
      // A return type's arguments (`Promise<{ a: B }>`) hold no body.
      std::size_t e = skip_type_arguments(t, i);
      i = e == std::string::npos ? i + 1 : e;
      continue;
    }
    if (c == '=' && i + 1 < t.size() && t[i + 1] == '>' && depth == 0) {
      std::size_t b = skip_blanks(t, i + 2);
      if (b < t.size() && t[b] == '{') return {b, past_closing(t, b)};
      // An expression body: it ends at the ";" or the bracket that closes what holds it.
      for (std::size_t e = b; e < t.size();) {
        std::size_t a = skip_literal(t, e);
        if (a != e) {
          e = a;
          continue;
        }
        char d = t[e];
        if (d == '(' || d == '[' || d == '{') {
          e = past_closing(t, e);
          if (e == std::string::npos) return {b, t.size()};
          continue;
        }
        if (d == ';' || d == ')' || d == ']' || d == '}') return {b, e};
        ++e;
      }
      return {b, t.size()};
    }
    if (c == '{' && depth == 0) return {i, past_closing(t, i)};
    if (c == '(' || c == '[') ++depth;
    else if (c == ')' || c == ']') --depth;
    else if (c == ';' && depth == 0) break;  // a declaration without a body
    ++i;
  }
  return {std::string::npos, std::string::npos};
}

// At a "(": the name of the function it calls, read back over blanks and an optional
// type-argument list; empty when none.
std::string callee_at(const std::string& text, std::size_t open) {
  std::size_t e = open;
  while (e > 0 && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string name = word_before(text, e);
  if (name.empty() && e > 0 && text[e - 1] == '>') {
    // Find the "<" whose list ends here: each candidate "<" is tried from the nearest one back.
    for (std::size_t lt = text.rfind('<', e - 1); lt != std::string::npos && lt > 0; lt = text.rfind('<', lt - 1)) {
      if (skip_type_arguments(text, lt) == e) {
        std::size_t w = lt;
        while (w > 0 && std::isspace(static_cast<unsigned char>(text[w - 1]))) --w;
        name = word_before(text, w);
        break;
      }
      if (e - lt > 400) break;
    }
  }
  return name;
}

// Whether [from, to) calls one of `callers` with `cmd` itself as the first argument.
bool passes_cmd_on(const std::string& t, std::size_t from, std::size_t to, const std::set<std::string>& callers) {
  for (std::size_t open = t.find('(', from); open != std::string::npos && open < to; open = t.find('(', open + 1)) {
    if (!callers.count(callee_at(t, open))) continue;
    std::size_t a = skip_blanks(t, open + 1);
    if (t.compare(a, 3, "cmd") != 0) continue;
    std::size_t after = skip_blanks(t, a + 3);
    if (after < t.size() && (t[after] == ',' || t[after] == ')')) return true;
  }
  return false;
}

const std::set<std::string> kBridgeCalls = {"invoke", "invokeCommand", "invokeRaw"};

// The functions of one file that hand their `cmd: string` parameter on to the bridge, or
// to another such function of the file: `function name<T>(cmd: string` and
// `const name = async <T>(cmd: string`. A function that takes a `cmd` text for another
// purpose (a shell command to show in the terminal) is not one.
std::set<std::string> local_wrappers(const std::string& text) {
  static const std::regex def(R"((?:\bfunction\s+|\b(?:const|let)\s+)([A-Za-z_$][\w$]*)\s*(=\s*(?:async\s*)?)?)");
  std::map<std::string, std::pair<std::size_t, std::size_t>> candidates;
  for (std::sregex_iterator it(text.begin(), text.end(), def), end; it != end; ++it) {
    std::size_t i = static_cast<std::size_t>(it->position(0) + it->length(0));
    bool is_const = (*it)[0].str().find("function") == std::string::npos;
    if (is_const && !(*it)[2].matched) continue;
    if (i < text.size() && text[i] == '<') i = skip_type_arguments(text, i);
    if (i == std::string::npos) continue;
    i = skip_blanks(text, i);
    if (!first_parameter_is_cmd(text, i)) continue;
    auto body = body_of(text, i);
    if (body.first != std::string::npos) candidates.emplace((*it)[1].str(), body);
  }
  std::set<std::string> callers = kBridgeCalls, out;
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [name, body] : candidates) {
      if (out.count(name) || !passes_cmd_on(text, body.first, body.second, callers)) continue;
      out.insert(name);
      callers.insert(name);
      grew = true;
    }
  }
  return out;
}

// At "(": the first argument when it is a whole literal name (letters, digits and
// "_:|.-/"), else "". A template with a hole names nothing.
std::string literal_argument(const std::string& text, std::size_t open) {
  std::size_t q = skip_blanks(text, open + 1);
  if (q >= text.size() || (text[q] != '"' && text[q] != '\'' && text[q] != '`')) return {};
  std::size_t close = q + 1;
  while (close < text.size() && (std::isalnum(static_cast<unsigned char>(text[close])) ||
                               (text[close] != '\0' && std::strchr("_:|.-/", text[close]) != nullptr)))
    ++close;
  if (close == q + 1 || close >= text.size() || text[close] != text[q]) return {};
  return text.substr(q + 1, close - q - 1);
}

// The command names one file calls: the first argument, as a literal text, of the
// bridge's functions or of the file's own wrappers around them. Plug-in commands, which
// the shell serves rather than the dispatcher, go to `plugins` when it is given.
void calls_in(const std::string& file, const std::string& text, Calls& out, Calls* plugins = nullptr) {
  std::set<std::string> callers = kBridgeCalls;
  for (auto& w : local_wrappers(text)) callers.insert(w);
  for (std::size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    if (!callers.count(callee_at(text, open))) continue;
    std::string cmd = literal_argument(text, open);
    if (cmd.empty()) continue;
    if (starts_with(cmd, "plugin:")) {
      if (plugins) plugins->emplace(cmd, file);
      continue;
    }
    out.emplace(cmd, file);
  }
}

// The events one file of the page listens for: the first argument, as a literal text,
// of the frame's listeners.
const std::set<std::string> kListeners = {"listen", "listenEvent", "listenWindow"};
void events_in(const std::string& file, const std::string& text, Calls& out) {
  for (std::size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    if (!kListeners.count(callee_at(text, open))) continue;
    std::string event = literal_argument(text, open);
    if (event.find("://") != std::string::npos) out.emplace(event, file);
  }
}

// The events the backend's sources send: a literal "<scheme>://<name>" among the
// arguments of a call whose function's name holds "emit" (emit_all, emit_to,
// emit_for_path…), up to the end of that statement.
std::set<std::string> emitted_in(const std::string& text) {
  static const std::regex call(R"(\b\w*emit\w*\s*\()");
  static const std::regex event(R"re("([a-z][a-z0-9-]*://[a-z0-9/_-]+)")re");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
    std::size_t from = static_cast<std::size_t>(it->position(0));
    std::size_t to = text.find(';', from);
    std::string statement = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    for (std::sregex_iterator e(statement.begin(), statement.end(), event); e != std::sregex_iterator(); ++e)
      out.insert((*e)[1].str());
  }
  return out;
}

// The plug-in commands the window serves: the literal names given to the shell's
// `set_plugin_handler`.
std::set<std::string> plugin_handlers_in(const std::string& text) {
  static const std::regex handler(R"re(set_plugin_handler\s*\(\s*"(plugin:[^"]+)")re");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), handler), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

struct PageUses {
  Calls commands, plugins, events;
};

PageUses page_uses(const fs::path& ui_root) {
  PageUses out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(ui_root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string dir = it->path().filename().string();
    if (it->is_directory() && (dir == "node_modules" || dir == "dist" || dir == "pagetests" || dir == "public")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !page_source(it->path())) continue;
    if (auto text = read_file(it->path())) {
      std::string file = fs::relative(it->path(), ui_root).string();
      calls_in(file, *text, out.commands, &out.plugins);
      events_in(file, *text, out.events);
    }
  }
  return out;
}

Calls page_calls(const fs::path& ui_root) { return page_uses(ui_root).commands; }

// What the window process's own sources (src/) send and serve.
struct BackendSide {
  std::set<std::string> events, plugins;
};

BackendSide backend_side(const fs::path& src_root) {
  BackendSide out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(src_root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!it->is_regular_file() || !(ends_with(name, ".cpp") || ends_with(name, ".h"))) continue;
    if (name.find("_test") != std::string::npos) continue;
    if (auto text = read_file(it->path())) {
      out.events.merge(emitted_in(*text));
      out.plugins.merge(plugin_handlers_in(*text));
    }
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
      // A generic return type before the call must not hide it.
      {"async function load(): Promise<Row[]> {\n  return invoke<Row[]>(\"history_list\", {});\n}", {"history_list"}},
      {R"(const a: Promise<void> = invoke("app_ready"); const b = new Map<string, number>(); invoke('git_status'))",
       {"app_ready", "git_status"}},
      {R"(invoke<Array<{ id: string }>>("trello_boards"))", {"trello_boards"}},
      {R"(invoke<(A | B)[]>("git_log", { root }))", {"git_log"}},
      {R"(invoke<() => void>("pty_open"))", {"pty_open"}},
      {"invoke<\n  Record<string, unknown>\n>(\n  \"prefs_get\", { key })", {"prefs_get"}},
      {R"(if (a < b && c > d) invoke("history_clear"))", {"history_clear"}},
      {R"(const x = n < 3 ? invoke("file_read") : null)", {"file_read"}},
      // Not calls of the bridge, or no literal name.
      {R"(reinvoke("not_a_call"); invokeLater("nor_this"))", {}},
      {"invoke(`git_${kind}`, args)", {}},
      {R"(invoke(name, args))", {}},
      // Wrappers of the file, with their own type arguments.
      {"function call<T = Promise<unknown>>(cmd: string, a?: X): Promise<T> { return invoke<T>(cmd, a ?? {}); }\n"
       "call<Row>(\"history_list\")",
       {"history_list"}},
      {"const send = async <T,>(cmd: string, args: X) => invoke<T>(cmd, args);\nsend(\"core_request\", {})", {"core_request"}},
      {"const label = (cmd: number) => cmd;\nlabel(\"not_a_command\")", {}},
      // A `cmd` text that is not handed to the bridge is not a command (a shell command
      // for the terminal); what the function itself calls still counts.
      {"export function openInTerminal(cmd: string, title: string): void {\n"
       "  setSlice(\"terminal\", (t) => ({ requests: [{ cmd, title }] })); // the user's click runs it\n}\n"
       "openInTerminal(\"htop\", \"Processos\")",
       {}},
      {"function spawn(cmd: string) { return invoke(\"pty_open\", { cmd }); }\nspawn(\"ls\")", {"pty_open"}},
      {"const run = (cmd: string, a: X) => invoke(\"pty_open\", { cmd, a });\nrun(\"pwd\", {})", {"pty_open"}},
      // A wrapper of a wrapper, and a wrapper whose return type holds braces.
      {"async function write(cmd: string, a: X): Promise<{ id: number }> {\n  // don't lose the page's order\n"
       "  return invoke<{ id: number }>(cmd, a);\n}\n"
       "function record(cmd: string) { return write(cmd, {}); }\nrecord(\"history_record_run\")",
       {"history_record_run"}},
      {"const send = (cmd: string, args: X) =>\n  invokeRaw<T>(\n    cmd, body, {});\nsend(\"attachments_paste_image\", {})",
       {"attachments_paste_image"}},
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

TEST(PageCommands, EventAndPluginExtractionTable) {
  struct Case {
    const char* text;
    std::vector<std::string> events, plugins;
  };
  const Case cases[] = {
      {R"(listen("fs://changed", (p) => x(p)))", {"fs://changed"}, {}},
      {R"(await listenWindow<Ev>("core://event", on))", {"core://event"}, {}},
      {"listenEvent(\n  'app://close-requested', f)", {"app://close-requested"}, {}},
      {"listen(`pty://data/${id}`, f); listen(name, f); relisten(\"a://b\", f)", {}, {}},
      {R"(invoke("plugin:dialog|open", { options }); invoke<number>("plugin:image|size"))", {}, {"plugin:dialog|open", "plugin:image|size"}},
  };
  for (const auto& c : cases) {
    Calls commands, plugins, events;
    calls_in("f.ts", c.text, commands, &plugins);
    events_in("f.ts", c.text, events);
    std::vector<std::string> e, p;
    for (auto& [n, f] : events) e.push_back(n);
    for (auto& [n, f] : plugins) p.push_back(n);
    EXPECT_EQ(e, c.events) << c.text;
    EXPECT_EQ(p, c.plugins) << c.text;
    EXPECT_TRUE(commands.empty()) << c.text;
  }
  struct Backend {
    const char* text;
    std::vector<std::string> names;
  };
  const Backend sent[] = {
      {R"(sink->emit_all("update://available", info);)", {"update://available"}},
      {"emit_to(states, label,\n  \"project://opened\", project_info_json(p));", {"project://opened"}},
      {R"(emit_for_path(states, e.path, "fs://changed", payload(e));)", {"fs://changed"}},
      // A name that only appears, or that a listener of the backend reads, is not sent.
      {R"(const char* kName = "core://event"; listen("x://y");)", {}},
  };
  for (const auto& c : sent) {
    auto got = emitted_in(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.names) << c.text;
  }
  auto served = plugin_handlers_in(R"(shell.set_plugin_handler("plugin:app|version", [](...) {});)");
  EXPECT_EQ(std::vector<std::string>(served.begin(), served.end()), std::vector<std::string>{"plugin:app|version"});
}

// An event nobody sends leaves its listener waiting forever; a plug-in command without a
// handler is refused, and the page's fallback behind it never runs.
TEST(PageCommands, EveryEventIsSentAndEveryPluginCallServed) {
  auto page = page_uses(std::string(NV_TEST_SOURCE_DIR) + "/ui");
  auto backend = backend_side(std::string(NV_TEST_SOURCE_DIR) + "/src");
  ASSERT_FALSE(page.events.empty()) << "the page's listeners were not found";
  ASSERT_FALSE(backend.events.empty()) << "the backend's events were not found";
  std::string missing;
  for (auto& [name, file] : page.events)
    if (!backend.events.count(name)) missing += "\n  event " + name + " (" + file + ")";
  for (auto& [name, file] : page.plugins)
    if (!backend.plugins.count(name)) missing += "\n  " + name + " (" + file + ")";
  EXPECT_TRUE(missing.empty()) << "the page waits for what the backend never sends or serves:" << missing;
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

// ---------------------------------------------------------------- the page's reach on disk

namespace {

// The window process's own pieces for the file commands: the real store (its worktree
// rows), the window registry, the watchers and the scope the window process registers,
// with every command registered as the executable registers them.
struct Desk {
  nv::testing::TempDir scratch{"nv-page-reach"};
  std::string root = fs::canonical(scratch.path).string();
  std::string project = root + "/loja", worktree = root + "/loja-wt", outside = root + "/alheia";
  std::shared_ptr<nv::app::StateRegistry> states = std::make_shared<nv::app::StateRegistry>();
  std::shared_ptr<nv::app::WindowRegistry> windows = nv::app::WindowRegistry::with_main();
  nv::app::Dispatcher d{states, nv::app::make_inline_executor()};

  Desk() {
    auto store = nv::store::store_open(root + "/dados");
    states->manage(store);
    states->manage<nv::app::ProjectsTable>(std::make_shared<nv::app::StoreProjects>(store));
    states->manage(windows);
    states->manage(std::make_shared<nv::files::Watchers>(std::nullopt, nullptr));
    states->manage<nv::files::PageScope>(std::make_shared<nv::app::WindowsPageScope>(*states));
    nv::app::register_all_commands(d);
    git({"init", "-q", "-b", "main", project});
    for (const auto& dir : {project, outside}) seed(dir);
    git({"-C", project, "add", "-A"});
    git({"-C", project, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "um"});
    git({"-C", project, "worktree", "add", "-q", "-b", "wt", worktree});
    nv::git::WorktreeRow row;
    row.id = "w1";
    row.project_path = project;
    row.path = worktree;
    row.branch = "wt";
    row.base_branch = "main";
    row.kind = "session";
    row.status = "ativa";
    EXPECT_EQ(nv::git::worktree_insert(*store, row), "");
  }

  static void seed(const std::string& dir) {
    fs::create_directories(dir + "/pasta");
    std::ofstream(dir + "/pasta/leia.md") << "x";
    std::ofstream(dir + "/existente.txt") << "x";
    std::ofstream(dir + "/renomear.txt") << "x";
    std::ofstream(dir + "/apagar.txt") << "x";
  }

  static void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    nv::ProcessSpec spec;
    spec.argv = args;
    auto r = nv::run_process(spec);
    ASSERT_TRUE(r.ok()) << json_dump(nv::Json(args)) << ": " << r.err;
  }

  std::pair<bool, std::string> call(const std::string& cmd, nv::Json args) {
    nv::app::Invocation inv;
    inv.name = cmd;
    inv.payload = std::move(args);
    return d.call_now(inv);
  }
};

const nv::Json kLf = {{"encoding", "utf8"}, {"eol", "lf"}, {"finalNewline", true}};

// Every call that creates, renames or deletes, as the page makes it, in folder `dir`.
struct Reach {
  std::string what, cmd;
  nv::Json args;
  std::string named;  // the path the refusal names
};

std::vector<Reach> reaches(const std::string& dir, const std::string& tag) {
  return {
      {"file_write new", "file_write", {{"path", dir + "/novo-" + tag + ".txt"}, {"text", "x"}, {"options", kLf}}, dir + "/novo-" + tag + ".txt"},
      {"fs_create_file", "fs_create_file", {{"root", dir}, {"parent", dir + "/pasta"}, {"name", "f-" + tag}}, dir},
      {"fs_create_dir", "fs_create_dir", {{"root", dir}, {"parent", dir}, {"name", "d-" + tag}}, dir},
      {"fs_rename", "fs_rename", {{"root", dir}, {"path", dir + "/renomear.txt"}, {"newName", "r-" + tag + ".txt"}}, dir},
      {"fs_delete", "fs_delete", {{"root", dir}, {"path", dir + "/apagar.txt"}}, dir},
  };
}

}  // namespace

// What the page may change on disk is what the windows show: a fault in a rendered text
// that reaches the bridge cannot create, rename or delete anywhere else. Saving a file the
// editor opened is not a creation: it goes wherever that file is.
TEST(PageReach, OnlyWhatTheWindowsShowIsChanged) {
  Desk desk;
  auto refused = [&](const Reach& r) { return std::make_pair(false, "caminho `" + r.named + "` fora dos projetos abertos"); };
  // No window shows the project yet: nothing anywhere may be made, renamed or deleted.
  for (const auto& dir : {desk.project, desk.worktree, desk.outside})
    for (const auto& r : reaches(dir, "antes")) EXPECT_EQ(desk.call(r.cmd, r.args), refused(r)) << r.what << " em " << dir;
  for (const auto& dir : {desk.project, desk.outside}) {
    EXPECT_TRUE(fs::exists(dir + "/apagar.txt") && fs::exists(dir + "/renomear.txt")) << dir;
    EXPECT_FALSE(fs::exists(dir + "/novo-antes.txt") || fs::exists(dir + "/d-antes")) << dir;
  }

  desk.windows->set("main", desk.project);
  for (const auto& dir : {desk.project, desk.worktree})
    for (const auto& r : reaches(dir, "depois")) EXPECT_TRUE(desk.call(r.cmd, r.args).first) << r.what << " em " << dir;
  for (const auto& dir : {desk.project, desk.worktree})
    EXPECT_TRUE(fs::exists(dir + "/novo-depois.txt") && fs::exists(dir + "/pasta/f-depois") && fs::exists(dir + "/d-depois") &&
                fs::exists(dir + "/r-depois.txt") && !fs::exists(dir + "/apagar.txt"))
        << dir;
  for (const auto& r : reaches(desk.outside, "depois")) EXPECT_EQ(desk.call(r.cmd, r.args), refused(r)) << r.what << " fora";
  EXPECT_TRUE(fs::exists(desk.outside + "/apagar.txt"));
  EXPECT_FALSE(fs::exists(desk.outside + "/novo-depois.txt"));

  // A link in the project that names a file not there yet outside it creates nothing there.
  fs::create_symlink(desk.outside + "/plantado.txt", desk.project + "/plantado.txt");
  EXPECT_EQ(desk.call("file_write", {{"path", desk.project + "/plantado.txt"}, {"text", "x"}, {"options", kLf}}),
            std::make_pair(false, "caminho `" + desk.project + "/plantado.txt` fora dos projetos abertos"));
  EXPECT_FALSE(fs::exists(desk.outside + "/plantado.txt"));

  // Saving files that already exist goes through, shown or not.
  for (const auto& dir : {desk.project, desk.outside})
    EXPECT_TRUE(desk.call("file_write", {{"path", dir + "/existente.txt"}, {"text", "salvo"}, {"options", kLf}}).first) << dir;
  EXPECT_EQ(read_file(desk.outside + "/existente.txt").value_or(""), "salvo\n");
}
