// The page may only call commands the dispatcher serves: a control wired to a name
// without a handler fails with "Command … not found" in front of the user. The
// commands still waiting for their handlers are listed in known_gaps.txt, and the
// list may only shrink: a listed command that gets its handler, or that the page no
// longer calls, must leave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "src/bus/dispatcher.h"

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

// The command names one file calls: the first argument, as a literal text, of the
// bridge's functions or of the file's own wrappers around them.
void calls_in(const std::string& file, const std::string& text, Calls& out) {
  std::set<std::string> callers = kBridgeCalls;
  for (auto& w : local_wrappers(text)) callers.insert(w);
  for (std::size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    std::string name = callee_at(text, open);
    if (!callers.count(name)) continue;
    std::size_t q = skip_blanks(text, open + 1);
    if (q >= text.size() || (text[q] != '"' && text[q] != '\'' && text[q] != '`')) continue;
    std::size_t close = q + 1;
    while (close < text.size() && (std::isalnum(static_cast<unsigned char>(text[close])) ||
                                 (text[close] != '\0' && std::strchr("_:|.-", text[close]) != nullptr)))
      ++close;
    // Only a whole literal names a command: a template with a hole names none.
    if (close == q + 1 || close >= text.size() || text[close] != text[q]) continue;
    std::string cmd = text.substr(q + 1, close - q - 1);
    if (starts_with(cmd, "plugin:")) continue;  // served by the shell's plug-ins, not the dispatcher
    out.emplace(cmd, file);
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
