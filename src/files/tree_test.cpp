/*
 * Exercises the ignore rules, the listing commands and the sharing of scans. The rule and listing
 * tests write real files into a temporary folder, send a command through a dispatcher that runs it
 * inline, and compare either the raw JSON text or an indented outline of it. The sharing tests
 * leave the disk out: threads call TreeScans with a scan held at a gate, so the order of waiting,
 * opening the gate and joining decides what they prove. The final test takes git's own file list
 * as the reference. The live rules source outlives a single command call, so the test that sets it
 * must also clear it.
 */
#include "src/files/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
#include "src/files/ignore.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged_user.h"

namespace fs = std::filesystem;
using namespace nv::files;

namespace {

// Folders a test made unreadable are opened again before the folder goes.
struct TempDir : nv::testing::TempDir {
  // Runs before the base class destructor. Each entry is chmodded while the iterator stands on it,
  // before the step that would descend into it, so a folder with mode 0 is open by the time the
  // walk enters.
  ~TempDir() {
    // With an error code, a folder that cannot be opened at the start gives an empty walk instead
    // of an exception, which would end the process if it left a destructor.
    std::error_code ec;
    for (auto& p : fs::recursive_directory_iterator(path, ec))
      ::chmod(p.path().c_str(), 0755);
  }
  // Missing parent folders are made first. The stream is a temporary, closed at the end of its
  // statement, so the text is on disk when the next command reads it.
  void file(const std::string& rel, const std::string& text = "") const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
  }
  void dir(const std::string& rel) const { fs::create_directories(path / rel); }
};

// The tree as "name/" and "name" lines, indented, "!" after ignored entries.
void outline(const nv::Json& nodes, const std::string& indent, std::string& out) {
  // Depth first, each folder's line before those of its children, so the text keeps the order of
  // the answer and a sorting change shows up as a failed comparison.
  for (const auto& n : nodes) {
    out += indent + n["name"].get<std::string>() + (n["kind"] == "dir" ? "/" : "") +
           (n.contains("ignored") ? "!" : "") + "\n";
    // An ignored folder and an empty one both end after their own line; only the "!" tells them
    // apart here. Tests that care about the `children` key look at the JSON itself.
    if (n.contains("children")) outline(n["children"], indent + "  ", out);
  }
}
std::string outline(const nv::Json& nodes) {
  std::string out;
  outline(nodes, "", out);
  return out;
}

// Returns whether the command succeeded, with its answer or its error text. A new dispatcher per
// call carries nothing over from the last one, and the inline executor means no thread has to be
// waited for.
std::pair<bool, std::string> call(const std::string& cmd, nv::Json args) {
  nv::app::Dispatcher d(std::make_shared<nv::app::StateRegistry>(), nv::app::make_inline_executor());
  register_tree_commands(d);
  nv::app::Invocation inv;
  inv.name = cmd;
  inv.payload = std::move(args);
  return d.call_now(inv);
}

}  // namespace

TEST(IgnoreRules, WildcardsFollowGitsSyntax) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.o", "a.o", true},          {"*.o", "dir/a.o", false},      {"a?c", "abc", true},
      {"a?c", "a/c", false},         {"[a-c]x", "bx", true},         {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},       {"**/foo", "foo", true},        {"**/foo", "a/b/foo", true},
      {"a/**/b", "a/b", true},       {"a/**/b", "a/x/y/b", true},    {"a/**", "a/x/y", true},
      {"a/**", "a", false},          {"a*b", "a/b", false},          {"\\*x", "*x", true},
      {"\\*x", "ax", false},         {"[abc", "a", false},           {"x**y", "xay", true},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the message names
  // the pair that failed.
  for (const auto& c : cases) EXPECT_EQ(ignore_wildmatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(IgnoreRules, ClassifiesByTheNearestVerdict) {
  TempDir t;
  // Order matters within the file: "*.log" ignores keep.log and the later "!keep.log" brings it
  // back. The leading slash ties only-root.txt to this folder, so x/only-root.txt stays visible.
  // The ".spec" line is there to show that it has no effect on that folder.
  t.file(".gitignore", "# comentário\nbuild/\n*.log\n!keep.log\n/only-root.txt\n.spec\n");
  // For sub/a.log this nearer file overrules the root's "*.log". Its "local/" reaches only below
  // sub, so a "local" folder at the root stays visible.
  t.file("sub/.gitignore", "!*.log\nlocal/\n");
  t.file(".git/info/exclude", "segredo.txt\n");
  IgnoreRules rules = ignore_rules_build(t.str(), std::nullopt);
  struct Case {
    const char* rel;
    bool is_dir;
    IgnoreClass want;
  } cases[] = {
      {"build", true, IgnoreClass::Ignored},        {"build", false, IgnoreClass::Visible},
      {"build/x.c", false, IgnoreClass::Ignored},   {"src/build", true, IgnoreClass::Ignored},
      {"a.log", false, IgnoreClass::Ignored},       {"keep.log", false, IgnoreClass::Visible},
      {"sub/a.log", false, IgnoreClass::Visible},   {"sub/local", true, IgnoreClass::Ignored},
      {"local", true, IgnoreClass::Visible},        {"only-root.txt", false, IgnoreClass::Ignored},
      {"x/only-root.txt", false, IgnoreClass::Visible}, {"segredo.txt", false, IgnoreClass::Ignored},
      {".git", true, IgnoreClass::Hidden},          {"x/.git", false, IgnoreClass::Hidden},
      {".spec", true, IgnoreClass::Visible},        {".spec/features/a/PHASES.md", false, IgnoreClass::Visible},
      {"node_modules", true, IgnoreClass::Visible}, {".env", false, IgnoreClass::Visible},
  };
  // "build/" applies to folders only, so a file named build is visible, yet build/x.c is ignored
  // through its parent. `.git` is hidden at any depth, even as a file, and node_modules is visible
  // because this tree has a .gitignore.
  for (const auto& c : cases) EXPECT_EQ(ignore_classify(rules, c.rel, c.is_dir), c.want) << c.rel;

  // Without any .gitignore, node_modules folders are hidden at every depth, but a plain file of
  // that name is not.
  TempDir bare;
  IgnoreRules none = ignore_rules_build(bare.str(), std::nullopt);
  EXPECT_EQ(ignore_classify(none, "node_modules", true), IgnoreClass::Hidden);
  EXPECT_EQ(ignore_classify(none, "a/node_modules", true), IgnoreClass::Hidden);
  EXPECT_EQ(ignore_classify(none, "node_modules", false), IgnoreClass::Visible);
}

TEST(ProjectTree, ListsWhatTheRulesAllow) {
  // A second folder outside the project, so that the link made below leads out of the root and
  // entering it would show up as extra lines.
  TempDir out;
  out.file("fora/secreto.txt", "x");
  TempDir t;
  t.file(".gitignore", "build/\n.spec/\n");
  t.file("build/out.o");
  t.file("src/b.txt");
  // Names differing only in case check that sorting goes by byte value, folders before files: "A"
  // before "a", then "Z", "_x", "b.txt". The file system must be case sensitive for both folders
  // to exist.
  t.dir("src/A");
  t.file("src/a/z.c");
  t.file("src/_x");
  t.file("src/Z");
  // `.git` must not appear in the outline, not even as an ignored entry.
  t.file(".git/HEAD", "ref: refs/heads/main\n");
  // The .gitignore above names `.spec/`, yet the folder must be listed without the mark and opened
  // down to its files.
  t.file(".spec/features/login/PHASES.md", "# Fases\n");
  t.dir(".spec/features/busca");
  t.file("node_modules/pkg/index.js");
  t.file(".env");
  fs::create_directory_symlink(out.at("fora"), t.path / "atalho");
  // The byte 0xFF is never valid UTF-8. It sorts after "atalho" as an unsigned byte and comes out
  // as the replacement character, EF BF BD.
  t.file(std::string("a\xff"));

  auto [ok, text] = call("fs_tree", {{"root", t.str()}});
  ASSERT_TRUE(ok) << text;
  nv::Json tree = *nv::json_parse(text);
  EXPECT_EQ(outline(tree),
            ".spec/\n"
            "  features/\n"
            "    busca/\n"
            "    login/\n"
            "      PHASES.md\n"
            "build/!\n"
            "node_modules/\n"
            "  pkg/\n"
            "    index.js\n"
            "src/\n"
            "  A/\n"
            "  a/\n"
            "    z.c\n"
            "  Z\n"
            "  _x\n"
            "  b.txt\n"
            ".env\n"
            ".gitignore\n"
            "atalho\n"
            "a\xEF\xBF\xBD\n");
  // Paths join the root as given with the names; a link is a file and is never entered.
  EXPECT_EQ(tree[0]["path"], t.at(".spec"));
  EXPECT_EQ(tree[0]["children"][0]["children"][1]["children"][0]["path"], t.at(".spec/features/login/PHASES.md"));
  // Entry 1 is `build`, which is ignored: the key is absent, not an empty array.
  EXPECT_FALSE(tree[1].contains("children"));
  // Of the eight top entries the link is at index 6, as only the name with the invalid byte sorts
  // after it.
  const nv::Json& link = tree[tree.size() - 2];
  EXPECT_EQ(link["name"], "atalho");
  EXPECT_EQ(link["kind"], "file");
  EXPECT_FALSE(link.contains("children"));
  std::vector<std::string> keys;
  // Entry 3 is `src`. Iterating gives the keys in the order of the text, which is part of what the
  // page receives; sorted by name, `children` would come first.
  for (auto it = tree[3].begin(); it != tree[3].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "kind", "children"}));

  // A root written with a trailing slash must not give a double slash in the paths.
  auto [ok2, slashed] = call("fs_tree", {{"root", t.str() + "/"}});
  ASSERT_TRUE(ok2) << slashed;
  EXPECT_EQ((*nv::json_parse(slashed))[0]["path"], t.str() + "/.spec");
}

TEST(ProjectTree, WithoutGitignoreNodeModulesIsLeftOut) {
  TempDir t;
  // No .gitignore exists in this tree. `lib` stays in the list although its only entry is left
  // out.
  t.file("node_modules/x/i.js");
  t.file("lib/node_modules/y.js");
  t.file("index.js");
  auto [ok, text] = call("fs_tree", {{"root", t.str()}});
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(outline(*nv::json_parse(text)), "lib/\nindex.js\n");
}

// The answer's text as the page receives it: key order, escapes, and names that are
// not valid UTF-8, for the whole tree and for one level.
TEST(ProjectTree, AnswerText) {
  TempDir t;
  t.file(".gitignore", "*.log\nbuild/\n");
  t.file("a b/x\"y\\z");
  t.dir("vazia");
  t.file("build/out.o");
  for (const char* name : {"app.log", "a\xC3\xA7\xC3\xA3o.txt", "bad\xff", "ctl\x01", "del\x7f", "tab\there"}) t.file(name);
  // Goes unescaped into the expected text, so the temporary path must contain nothing that JSON
  // would escape.
  const std::string r = t.str();
  // The files come after the folders and look the same in both commands, so this tail, with its
  // closing bracket, ends both expected texts.
  const std::string files =
      "{\"name\":\".gitignore\",\"path\":\"" + r + "/.gitignore\",\"kind\":\"file\"},"
      "{\"name\":\"app.log\",\"path\":\"" + r + "/app.log\",\"kind\":\"file\",\"ignored\":true},"
      "{\"name\":\"a\xC3\xA7\xC3\xA3o.txt\",\"path\":\"" + r + "/a\xC3\xA7\xC3\xA3o.txt\",\"kind\":\"file\"},"
      "{\"name\":\"bad\xEF\xBF\xBD\",\"path\":\"" + r + "/bad\xEF\xBF\xBD\",\"kind\":\"file\"},"
      "{\"name\":\"ctl\\u0001\",\"path\":\"" + r + "/ctl\\u0001\",\"kind\":\"file\"},"
      "{\"name\":\"del\x7f\",\"path\":\"" + r + "/del\x7f\",\"kind\":\"file\"},"
      "{\"name\":\"tab\\there\",\"path\":\"" + r + "/tab\\there\",\"kind\":\"file\"}]";
  auto [ok, text] = call("fs_tree", {{"root", r}});
  ASSERT_TRUE(ok) << text;
  // The whole tree gives the empty folder `vazia` an empty `children` array, while the ignored
  // `build` has no such key.
  EXPECT_EQ(text, "[{\"name\":\"a b\",\"path\":\"" + r + "/a b\",\"kind\":\"dir\",\"children\":["
                  "{\"name\":\"x\\\"y\\\\z\",\"path\":\"" + r + "/a b/x\\\"y\\\\z\",\"kind\":\"file\"}]},"
                  "{\"name\":\"build\",\"path\":\"" + r + "/build\",\"kind\":\"dir\",\"ignored\":true},"
                  "{\"name\":\"vazia\",\"path\":\"" + r + "/vazia\",\"kind\":\"dir\",\"children\":[]}," + files);
  auto [ok2, level] = call("fs_list_dir", {{"root", r}, {"dir", r}});
  ASSERT_TRUE(ok2) << level;
  // One level never carries `children`, so a visible folder that was not opened differs from an
  // empty one in the whole tree.
  EXPECT_EQ(level, "[{\"name\":\"a b\",\"path\":\"" + r + "/a b\",\"kind\":\"dir\"},"
                   "{\"name\":\"build\",\"path\":\"" + r + "/build\",\"kind\":\"dir\",\"ignored\":true},"
                   "{\"name\":\"vazia\",\"path\":\"" + r + "/vazia\",\"kind\":\"dir\"}," + files);
  auto [ok3, empty] = call("fs_tree", {{"root", t.at("vazia")}});
  EXPECT_EQ(empty, "[]");
}

// node_modules is left out only when no .gitignore was found outside of it anywhere in
// the tree; once one was, the rules decide, its own .gitignore files included.
TEST(ProjectTree, NodeModulesFollowTheRulesOfTheWholeTree) {
  // Since src/deep/.gitignore lies in a folder sorted after node_modules, whether node_modules is
  // shown cannot be settled when the walk meets it. Below `.spec` it is shown even without any
  // .gitignore, while the one at the root of the same tree is left out. A node_modules named by a
  // rule is listed but closed, unlike a hidden one.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string outline;
  } cases[] = {
      {"a .gitignore deep below",
       {{"node_modules/p/i.js", ""}, {"src/deep/.gitignore", "*.tmp\n"}, {"src/deep/a.tmp", ""}},
       "node_modules/\n  p/\n    i.js\nsrc/\n  deep/\n    .gitignore\n    a.tmp!\n"},
      {"a .gitignore only inside node_modules",
       {{"node_modules/.gitignore", "*.js\n"}, {"node_modules/i.js", ""}, {"x.txt", ""}},
       "x.txt\n"},
      {"the features folder without any .gitignore",
       {{".spec/node_modules/m/k.md", ""}, {"node_modules/z.js", ""}},
       ".spec/\n  node_modules/\n    m/\n      k.md\n"},
      {"rules inside node_modules",
       {{".gitignore", "ignorado/\n"},
        {"node_modules/.gitignore", "*.js\n!keep.js\n"},
        {"node_modules/a.js", ""},
        {"node_modules/keep.js", ""},
        {"node_modules/inner/node_modules/b.js", ""},
        {"ignorado/node_modules/c.js", ""},
        {"lib/node_modules/d.js", ""}},
       "ignorado/!\nlib/\n  node_modules/\n    d.js\nnode_modules/\n  inner/\n    node_modules/\n      b.js!\n"
       "  .gitignore\n  a.js!\n  keep.js\n.gitignore\n"},
      {"node_modules ignored by name",
       {{".gitignore", "node_modules/\n"}, {"node_modules/x.js", ""}, {"a/node_modules/y.js", ""}},
       "a/\n  node_modules/!\nnode_modules/!\n.gitignore\n"},
  };
  for (const auto& c : cases) {
    // A new folder per case, since a .gitignore left from an earlier case would change the verdict
    // on node_modules.
    TempDir t;
    for (const auto& [rel, text] : c.files) t.file(rel, text);
    auto [ok, text] = call("fs_tree", {{"root", t.str()}});
    ASSERT_TRUE(ok) << c.what << ": " << text;
    EXPECT_EQ(outline(*nv::json_parse(text)), c.outline) << c.what;
  }
}

TEST(ProjectTree, Refusals) {
  TempDir t;
  t.file("arquivo.txt");
  t.dir("vazia");
  t.file("src/a.c");
  t.file("build/out.o");
  t.file(".gitignore", "build/\n");
  t.file(".git/config");
  TempDir out;
  // The same link is accepted as a root, which is resolved first, but refused as a folder of this
  // project, because it resolves to a place outside it.
  fs::create_directory_symlink(out.str(), t.path / "fuga");
  // An ignored folder such as `build` can still be listed on request, with its entries marked.
  // `src/..` is refused by its text although it resolves to the root itself. A missing root is
  // reported as the root's error even when the folder exists.
  struct Case {
    const char* cmd;
    nv::Json args;
    bool ok;
    std::string answer;  // the error text, or the outline
  } cases[] = {
      {"fs_tree", {{"root", t.at("vazia")}}, true, ""},
      {"fs_tree", {{"root", t.at("nada")}}, false, "pasta `" + t.at("nada") + "` não existe"},
      {"fs_tree", {{"root", t.at("arquivo.txt")}}, false, "pasta `" + t.at("arquivo.txt") + "` não existe"},
      {"fs_list_dir", {{"root", t.str()}, {"dir", t.at("vazia")}}, true, ""},
      {"fs_list_dir", {{"root", t.str()}, {"dir", t.str()}}, true, "build/!\nsrc/\nvazia/\n.gitignore\narquivo.txt\nfuga\n"},
      {"fs_list_dir", {{"root", t.str()}, {"dir", t.at("build")}}, true, "out.o!\n"},
      {"fs_list_dir", {{"root", t.str()}, {"dir", "src"}}, false, "caminho `src` fora do projeto"},
      {"fs_list_dir", {{"root", t.str()}, {"dir", t.str() + "/src/.."}}, false,
       "caminho `" + t.str() + "/src/..` fora do projeto"},
      {"fs_list_dir", {{"root", "relativa"}, {"dir", t.str()}}, false, "caminho `relativa` fora do projeto"},
      {"fs_list_dir", {{"root", t.at("fuga")}, {"dir", t.at("fuga")}}, true, ""},
      {"fs_list_dir", {{"root", t.str()}, {"dir", t.at("fuga")}}, false, "caminho `" + t.at("fuga") + "` fora do projeto"},
      {"fs_list_dir", {{"root", t.str()}, {"dir", t.at("arquivo.txt")}}, false, "`" + t.at("arquivo.txt") + "` não é uma pasta"},
      {"fs_list_dir", {{"root", t.str()}, {"dir", t.at(".git")}}, false,
       "pasta `" + t.at(".git") + "` não pode ser listada (`.git` fica fora da árvore)"},
      {"fs_list_dir", {{"root", t.at("nada")}, {"dir", t.str()}}, false,
       "raiz `" + t.at("nada") + "` inacessível: No such file or directory (os error 2)"},
      {"fs_list_dir", {{"root", t.str()}, {"dir", t.at("nada")}}, false,
       "pasta `" + t.at("nada") + "` inacessível: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto [ok, text] = call(c.cmd, c.args);
    EXPECT_EQ(ok, c.ok) << c.cmd << " " << c.args.dump() << ": " << text;
    // Only a success is JSON; the error text is compared as it stands and must not reach the
    // parser.
    EXPECT_EQ(ok ? outline(*nv::json_parse(text)) : text, c.answer) << c.cmd << " " << c.args.dump();
  }

  // Paths follow the folder as the caller wrote it.
  auto [ok, text] = call("fs_list_dir", {{"root", t.str() + "/"}, {"dir", t.str() + "/src/"}});
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ((*nv::json_parse(text))[0]["path"], t.str() + "/src/a.c");
}

TEST(ProjectTree, OneUnreadableFolderFailsTheWholeTree) {
  // Permission bits do not stop the superuser, so without dropping privileges mode 0 would still
  // be readable and the listing would succeed.
  nv::testing::as_unprivileged_user([] {
    TempDir t;
    t.file("ok/a.txt");
    t.file("fechada/b.txt");
    ::chmod(t.at("fechada").c_str(), 0);
    auto [ok, text] = call("fs_tree", {{"root", t.str()}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "não foi possível listar `" + t.at("fechada") + "`: Permission denied (os error 13)");

    // The first unreadable folder in the listing's order is named, node_modules in its
    // place among the others although its rules are known only at the end.
    TempDir m;
    // With this file present node_modules belongs to the tree, so the closed folder inside it
    // counts. It is named rather than `zz` because node_modules sorts first.
    m.file(".gitignore", "*.o\n");
    m.file("node_modules/fechada/a.js");
    m.file("zz/b.txt");
    ::chmod(m.at("node_modules/fechada").c_str(), 0);
    ::chmod(m.at("zz").c_str(), 0);
    auto [ok2, text2] = call("fs_tree", {{"root", m.str()}});
    EXPECT_FALSE(ok2);
    EXPECT_EQ(text2, "não foi possível listar `" + m.at("node_modules/fechada") + "`: Permission denied (os error 13)");
  });
}

// A watched root is listed with the rules its watch keeps, not with rules read again.
TEST(ProjectTree, AWatchedRootUsesItsLiveRules) {
  TempDir t;
  t.file("src/a.ts");
  t.file("docs/guia.md");
  std::string seen;
  // The source holds references to this test's locals, so it must be gone before the test returns.
  set_live_rules_source([&](const std::string& root) -> std::optional<IgnoreRules> {
    seen = root;
    IgnoreRules live;
    live.root = root;
    live.has_gitignore = true;
    IgnoreFile rules;
    rules.add_line("docs/");
    // The empty key stands for the root folder itself. No .gitignore exists on disk, so a "!" on
    // `docs/` can come only from these rules.
    live.dirs[""] = rules;
    return live;
  });
  auto [ok, text] = call("fs_tree", {{"root", t.str()}});
  // Cleared before the assertion: a failing ASSERT returns from the test at once and would leave a
  // source that refers to dead locals and affects later tests.
  set_live_rules_source(nullptr);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(seen, t.str());
  EXPECT_EQ(outline(*nv::json_parse(text)), "docs/!\nsrc/\n  a.ts\n");
  // Without a watch, the rules on disk (none here) decide.
  auto [ok2, text2] = call("fs_tree", {{"root", t.str()}});
  ASSERT_TRUE(ok2) << text2;
  EXPECT_EQ(outline(*nv::json_parse(text2)), "docs/\n  guia.md\nsrc/\n  a.ts\n");
}

namespace {

// A scan that waits at a gate until the test opens it, counting how often it ran.
struct GatedScan {
  // Guards every field below; the test thread takes it too when it changes the gate during a scan.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // Scans numbered up to this value may pass. It is a level, not a count of permits: 2 lets both
  // scan 1 and scan 2 through.
  int allowed = 0;
  // Makes the next scan to pass the gate throw, then resets, so that one failure is consumed by
  // one scan.
  bool abort_next = false;
  std::vector<std::string> roots;  // as each scan was given it
  TreeNodes operator()(const std::string& root) {
    std::unique_lock lk(mu);
    // The scan's number, taken on entry, decides when the gate lets it through and marks its
    // result, so a caller's tree shows which scan produced it.
    int mine = ++started;
    roots.push_back(root);
    cv.notify_all();
    cv.wait(lk, [&] { return allowed >= mine; });
    if (abort_next) {
      abort_next = false;
      throw std::runtime_error("tarefa abortada");
    }
    // The fixed result is a folder with one file and a file named after the scan, enough to check
    // nested paths as well as the scan's number.
    TreeNode dir, file, scanned;
    dir.name = "src";
    dir.is_dir = true;
    file.name = "a.c";
    dir.children = TreeNodes{file};
    scanned.name = "scan-" + std::to_string(mine);
    return {dir, scanned};
  }
  // Returns at once when that many scans have already begun, so a start that happens before the
  // call is not missed.
  void wait_started(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started >= n; });
  }
  void allow(int n) {
    std::lock_guard lk(mu);
    allowed = n;
    cv.notify_all();
  }
};

// Polls, because TreeScans offers the count but no signal for it. It does not return if fewer
// callers than `n` ever wait.
void wait_waiting(TreeScans& scans, const std::string& root, std::uint64_t n) {
  while (scans.waiting(root) < n) std::this_thread::yield();
}

}  // namespace

TEST(ProjectTree, ConcurrentCallsShareTheNextScan) {
  TreeScans scans;
  GatedScan gate;
  // Refers to the gate instead of being it: a std::function needs a copyable target, and a mutex
  // makes GatedScan not copyable.
  auto scan = [&](const std::string& r) { return gate(r); };
  TreeScans::Shared first, plain, slashed;
  std::thread a([&] { first = scans.run("/p", "/p", scan); });
  // The first scan must be running before the other two calls start; otherwise one of them could
  // become the first scan.
  gate.wait_started(1);
  // Two calls arrive while the first scan runs: both wait for the next one.
  std::thread b([&] { plain = scans.run("/p", "/p", scan); });
  // The canonical root is the shared key, so this call joins the other waiter despite its
  // different spelling.
  std::thread c([&] { slashed = scans.run("/p", "/p/", scan); });
  // Both callers must be waiting before the gate opens. One arriving during scan 2 would be owed a
  // third scan and break the count.
  wait_waiting(scans, "/p", 2);
  gate.allow(2);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(gate.started, 2);  // one scan for the two waiting callers
  EXPECT_EQ((*first)[1].name, "scan-1");
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[1].name, "scan-2");
  EXPECT_EQ((*slashed)[1].name, "scan-2");
  // Each caller's answer gives paths under the root as that caller wrote it.
  const std::string under_p =
      R"([{"name":"src","path":"/p/src","kind":"dir","children":[{"name":"a.c","path":"/p/src/a.c","kind":"file"}]},)"
      R"({"name":"scan-2","path":"/p/scan-2","kind":"file"}])";
  // Either waiter may have led the scan, so the shared nodes must not depend on the leader's
  // spelling; the root is joined only here.
  EXPECT_EQ(tree_text(*plain, "/p"), under_p);
  EXPECT_EQ(tree_text(*slashed, "/p/"), under_p);
  // A group left behind after its results are taken would stay in the map.
  EXPECT_EQ(scans.groups(), 0u);

  // Another root is scanned independently of a running one.
  std::thread d([&] { first = scans.run("/p", "/p", scan); });
  gate.wait_started(3);
  // Opened for scan 4 in advance, because the next call scans on this very thread and nobody else
  // would let it through.
  gate.allow(4);
  auto other = scans.run("/q", "/q", scan);
  EXPECT_EQ(gate.roots.back(), "/q");
  EXPECT_EQ((*other)[0].name, "src");
  d.join();
  EXPECT_EQ(scans.groups(), 0u);
}

TEST(ProjectTree, WaitingCallersLearnThatTheirScanWasInterrupted) {
  TreeScans scans;
  GatedScan gate;
  auto scan = [&](const std::string& r) { return gate(r); };
  std::thread a([&] { scans.run("/p", "/p", scan); });
  gate.wait_started(1);
  std::string error_b, error_c;
  // Gives the two kinds of failure different texts: a command error keeps its own words, anything
  // else gets a prefix.
  auto waiter = [&](std::string& error) {
    try {
      scans.run("/p", "/p", scan);
    } catch (const nv::app::CommandError& e) {
      error = e.what();
    } catch (const std::exception& e) {
      error = std::string("abortada: ") + e.what();
    }
  };
  std::thread b([&] { waiter(error_b); });
  std::thread c([&] { waiter(error_c); });
  wait_waiting(scans, "/p", 2);
  // Lets only scan 1 finish, so the next one, led by a waiter, stops at the gate until its failure
  // is arranged.
  gate.allow(1);
  a.join();
  // The second scan, led by one of the waiting callers, ends abnormally.
  gate.wait_started(2);
  {
    // Set only after scan 1 has been joined and while scan 2 is held; earlier, scan 1 would have
    // consumed it.
    std::lock_guard lk(gate.mu);
    gate.abort_next = true;
  }
  gate.allow(2);
  b.join();
  c.join();
  // The leader's own failure is the task's; the other caller gets the interruption text.
  std::vector<std::string> errors{error_b, error_c};
  // Which waiter leads is up to the scheduler, so the texts are sorted. "a varredura" comes first,
  // as a space sorts before "b".
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"a varredura de `/p` foi interrompida", "abortada: tarefa abortada"}));
  EXPECT_EQ(scans.groups(), 0u);
}

namespace {

// Collects file paths relative to the root, which must be given without a trailing slash: with
// root "/t", "/t/src/a.c" loses three characters and becomes "src/a.c". Links count as files, as
// git lists them too.
void visible_files(const nv::Json& nodes, const std::string& root, std::set<std::string>& out) {
  for (const auto& n : nodes) {
    if (n.contains("ignored")) continue;
    if (n["kind"] == "file") out.insert(n["path"].get<std::string>().substr(root.size() + 1));
    if (n.contains("children")) visible_files(n["children"], root, out);
  }
}

}  // namespace

// What the tree shows as not ignored is what git itself lists for the same rules.
TEST(ProjectTree, VisibleFilesAreWhatGitLists) {
  // An empty home, with the variables set below, keeps the machine's own git settings and global
  // excludes out of the reference list.
  TempDir home;
  TempDir t;
  t.file(".gitignore", "build/\n*.log\n!keep.log\n/raiz.txt\ndocs/**/tmp\n*.o\n");
  t.file("src/.gitignore", "*.gen.c\n!manual.gen.c\n");
  t.file("src/a.c");
  t.file("src/x.gen.c");
  t.file("src/manual.gen.c");
  // Visible, as "/raiz.txt" applies to the root only.
  t.file("src/sub/raiz.txt");
  t.file("raiz.txt");
  t.file("build/out.o");
  t.file("a.log");
  t.file("keep.log");
  t.file("docs/a/tmp/x.md");
  t.file("docs/a/b.md");
  t.file(".hidden/conf");
  t.file("lib/z.o");
  t.file("local.txt");
  t.file("node_modules/p/i.js");
  fs::create_directory_symlink(t.path / "docs", t.path / "atalho");
  nv::ProcessSpec git;
  git.cwd = t.str();
  git.env_set = {{"HOME", home.str()}, {"XDG_CONFIG_HOME", home.str()}, {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  git.argv = {"git", "init", "-q"};
  ASSERT_TRUE(nv::run_process(git).ok());
  // Written after `git init`, which may put its own template at this path; opening the file for
  // writing replaces that text.
  t.file(".git/info/exclude", "local.txt\n");
  // Two files are tracked and the rest are not, so the list must join both kinds: -c gives the
  // tracked files and -o the others.
  git.argv = {"git", "add", "src/a.c", "keep.log"};
  ASSERT_TRUE(nv::run_process(git).ok());
  git.argv = {"git", "ls-files", "-co", "--exclude-standard"};
  auto listed = nv::run_process(git);
  ASSERT_TRUE(listed.ok()) << listed.err;
  std::set<std::string> theirs;
  // The output ends with a newline, so an empty piece is not a file. The names here are plain
  // ASCII, which git prints without quoting.
  for (const auto& line : nv::split(listed.out, '\n'))
    if (!line.empty()) theirs.insert(line);

  auto [ok, text] = call("fs_tree", {{"root", t.str()}});
  ASSERT_TRUE(ok) << text;
  std::set<std::string> mine;
  visible_files(*nv::json_parse(text), t.str(), mine);
  EXPECT_EQ(mine, theirs);
  // Pins one name on each side, so the test does not rest on the comparison alone: this one is
  // brought back by a "!" rule, and local.txt is excluded only by .git/info/exclude.
  EXPECT_TRUE(mine.count("src/manual.gen.c"));
  EXPECT_FALSE(mine.count("local.txt"));
}
