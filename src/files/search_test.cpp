/*
 * Exercises the project search at three levels: matching within one line, a walk over temporary
 * folders built for each test, and the registered command with its JSON answer and error texts.
 * Tests put files on disk first and search afterwards, often adding or rewriting files between
 * searches, so a later expectation depends on what was written before it. Results are flattened to
 * short strings or sets for comparison, which makes answer order part of many expectations. Two
 * tests compare the search with a second source: ripgrep when it is installed, and line-by-line
 * matching for the whole-file paths.
 */
#include "src/files/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace nv::files;

namespace {

struct Project : nv::testing::TempDir {
  // Creates the missing parent folders, then replaces the file's content. Binary mode and
  // std::string keep NULs, carriage returns and invalid UTF-8 as given, and the temporary stream
  // closes at the end of the statement, so a search started afterwards finds the bytes on disk.
  void file(const std::string& rel, const std::string& bytes = "") const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << bytes;
  }
};

// "path:line:start-end" for every match, in answer order.
std::vector<std::string> hits(const SearchResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.files)
    for (const auto& m : f.matches)
      out.push_back(f.path + ":" + std::to_string(m.line) + ":" + std::to_string(m.start) + "-" + std::to_string(m.end));
  return out;
}

// Runs project_search through a fresh dispatcher with an inline executor, so the answer is there
// when this returns. The pair holds whether the call succeeded and its text: the JSON answer on
// success, the error message on refusal.
std::pair<bool, std::string> call(const nv::Json& args) {
  nv::app::Dispatcher d(std::make_shared<nv::app::StateRegistry>(), nv::app::make_inline_executor());
  register_search_commands(d);
  nv::app::Invocation inv;
  inv.name = "project_search";
  inv.payload = args;
  return d.call_now(inv);
}

using V = std::vector<std::string>;

}  // namespace

TEST(ProjectSearch, ColumnsAndCaseOfOneLine) {
  using P = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Columns count UTF-16 units, not bytes or characters: an emoji before "x" takes four bytes but
  // two units, so the match is 2-3. The Kelvin sign lower-cases to a plain "k", which is why the
  // query "k" also matches at 7-8.
  struct Case {
    const char* line;
    const char* query;
    bool case_sensitive;
    P want;
  } cases[] = {
      {"aaaa", "aa", true, {{0, 2}, {2, 4}}},
      {"Ää ä", "Ä", false, {{0, 1}, {1, 2}, {3, 4}}},
      {"Ää ä", "Ä", true, {{0, 1}}},
      {"\xF0\x9F\x98\x80x", "x", true, {{2, 3}}},
      {"\xF0\x9F\x98\x80x", "X", false, {{2, 3}}},
      {"ação Ação", "AÇÃO", false, {{0, 4}, {5, 9}}},
      {"STRASSE", "strasse", false, {{0, 7}}},
      // The capital I with a dot maps to two characters: a query of one of them
      // would end inside it.
      {"\xC4\xB0", "i", false, {}},
      {"\xC4\xB0x", "i\xCC\x87", false, {{0, 1}}},
      {"KELVIN \xE2\x84\xAA", "k", false, {{0, 1}, {7, 8}}},
      {"abc", "abcd", false, {}},
      {"abc", "", true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_line(c.line, c.query, c.case_sensitive), c.want) << c.line << " / " << c.query;
  // One unit for "a", one for the two-byte "ç" and two for the four-byte emoji make 4.
  EXPECT_EQ(utf16_len("a\xC3\xA7\xF0\x9F\x98\x80"), 4u);
}

TEST(ProjectSearch, WalksWhatTheRulesLeaveAndSkipsWhatIsNotText) {
  Project outside;
  outside.file("segredo.txt", "alvo de fora\n");
  Project p;
  p.file(".gitignore", "build/\n*.log\n!keep.log\n");
  p.file(".git/info/exclude", "excluido.txt\n");
  p.file("excluido.txt", "alvo\n");  // the repository's exclude file is not read
  p.file("build/out.txt", "alvo\n");
  p.file("x.log", "alvo\n");
  p.file("keep.log", "alvo\n");
  p.file(".env", "ALVO=1\n");
  p.file("node_modules/pkg/i.js", "alvo\n");
  p.file("lib/node_modules", "alvo\n");  // a file named node_modules too
  p.file(".git/HEAD", "alvo\n");
  p.file("sub/.gitignore", "local.txt\n");
  p.file("sub/local.txt", "alvo\n");
  p.file("sub/z.txt", "um alvo\r\ndois\r\nalvo alvo\r\n");
  p.file("B.txt", "\xEF\xBB\xBF" "alvo\n");
  p.file("a.txt", "alvo\r\r\n");
  p.file("bin.dat", std::string("alvo\0", 5));
  p.file("latin1.txt", "alvo \xE9\n");
  // Together with the five bytes of "alvo\n" this file is exactly at the size limit and is still
  // searched; the next one is a single byte longer and must be skipped, although its match lies in
  // the first line.
  p.file("exato.txt", "alvo\n" + std::string(kMaxSearchFileBytes - 5, ' '));
  p.file("grande.txt", "alvo\n" + std::string(kMaxSearchFileBytes - 4, ' '));
  p.file("nome\ncom linha.txt", "alvo\n");
  p.file(std::string("inv\xFF.txt"), "alvo\n");
  // Links are told apart by kind and target: the one to a file inside the project is searched
  // under its own name, while the file link and the folder link leading outside give no hits.
  fs::create_symlink(p.path / "keep.log", p.path / "link-dentro");
  fs::create_symlink(outside.path / "segredo.txt", p.path / "link-fora");
  fs::create_directory_symlink(outside.path, p.path / "pasta-fora");
  // A .gitignore above the root has no effect.
  Project parent;
  parent.file(".gitignore", "proj/\n*.txt\n");
  fs::create_directory_symlink(p.path, parent.path / "proj");

  // The root handed over is itself a symlink to the project, so this also shows that a linked root
  // is entered. The expected order is by bytes, which puts "B.txt" before "a.txt". The byte order
  // mark in "B.txt" does not count as a column, hence 0-4.
  SearchResult r = project_search_run((parent.path / "proj").string(), "alvo", false);
  EXPECT_EQ(hits(r), (V{".env:1:0-4", "B.txt:1:0-4", "a.txt:1:0-4", "exato.txt:1:0-4", "excluido.txt:1:0-4", "inv\xEF\xBF\xBD.txt:1:0-4",
                        "keep.log:1:0-4", "link-dentro:1:0-4", "nome\ncom linha.txt:1:0-4", "sub/z.txt:1:3-7",
                        "sub/z.txt:3:0-4", "sub/z.txt:3:5-9"}));
  EXPECT_EQ(r.total, 12u);
  EXPECT_FALSE(r.truncated);
  // Line text without its line end; two carriage returns keep one.
  EXPECT_EQ(r.files[2].matches[0].text, "alvo\r");
  // Index 9 is sub/z.txt, the last of the ten files with hits; adding a matching file to the
  // project above shifts these indexes as well as the total of 12.
  EXPECT_EQ(r.files[9].matches[0].text, "um alvo");
  EXPECT_EQ(r.files[9].matches.size(), 3u);
  EXPECT_EQ(r.files[9].matches[2].text, "alvo alvo");

  // Case-sensitive: ".env" holds ALVO only.
  EXPECT_EQ(project_search_run(p.str(), "ALVO", true).total, 1u);
  // An empty query gives no files instead of matching everywhere, and a query containing a line
  // feed cannot match because matching stays within single lines.
  EXPECT_EQ(project_search_run(p.str(), "", true).files.size(), 0u);
  EXPECT_EQ(project_search_run(p.str(), "al\nvo", false).total, 0u);
}

TEST(ProjectSearch, StopsAtTheCapWithThePartialFile) {
  Project p;
  std::string a;
  for (int i = 0; i < 1000; ++i) a += "x x\n";  // exactly 2000 matches
  p.file("a.txt", a);
  auto exact = project_search_run(p.str(), "x", true);
  EXPECT_EQ(exact.total, 2000u);
  EXPECT_FALSE(exact.truncated);
  // Sorted after a.txt, this file is met when the 2000 places are already taken. Its first
  // occurrence turns the answer into a truncated one, without an entry for b.txt.
  p.file("b.txt", "x x x\n");
  auto over = project_search_run(p.str(), "x", true);
  EXPECT_EQ(over.total, 2000u);
  EXPECT_TRUE(over.truncated);
  ASSERT_EQ(over.files.size(), 1u);  // the 2001st occurrence is in b.txt, after the cap
  // Sorted before a.txt, this file takes one place, so a.txt is cut at 1999 matches and is still
  // reported with what it has.
  p.file("0.txt", "x\n");
  auto partial = project_search_run(p.str(), "X", false);
  ASSERT_EQ(partial.files.size(), 2u);
  EXPECT_EQ(partial.files[1].path, "a.txt");
  EXPECT_EQ(partial.files[1].matches.size(), 1999u);
  EXPECT_TRUE(partial.truncated);
}

namespace {
// The part of a UTF-8 text between two UTF-16 columns.
std::string utf16_slice(const std::string& s, std::size_t from, std::size_t to) {
  // Copies whole characters whose first unit lies in the range, counting two units for a four-byte
  // character and one for the others. The input must be valid UTF-8 starting at a character
  // boundary, since lengths are read from lead bytes alone.
  std::string out;
  std::size_t unit = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (unit >= from && unit < to) out += s.substr(i, n);
    unit += n == 4 ? 2 : 1;
    i += n;
  }
  return out;
}
}  // namespace

// A minified bundle is one long line: each match carries the part of it around the match
// (where that part begins, when not at the line's start), not the whole line, and the
// whole answer has a bound past which it is truncated.
TEST(ProjectSearch, LongLinesAndBigAnswersAreBounded) {
  Project p;
  // Exactly at the file size limit, so it is searched, and one line full of matches. With 240
  // units on either side a text holds at most 481 bytes, so 2000 of them stay under 1 MiB and the
  // JSON fits the bound below; copying the whole line each time would need about 2 GB.
  p.file("a.min.js", std::string(1048576, 'a'));
  auto [ok, text] = call({{"root", p.str()}, {"query", "a"}, {"caseSensitive", true}});
  ASSERT_TRUE(ok);
  EXPECT_LT(text.size(), 2u * 1024 * 1024);
  auto all_a = project_search_run(p.str(), "a", true);
  EXPECT_EQ(all_a.total, 2000u);
  EXPECT_TRUE(all_a.truncated);

  std::string accents, emoji;
  // The two fillers separate the units: an "é" is two bytes and one unit, an emoji four bytes and
  // two units. The first match therefore starts at 1500, and the second at 1504 + 3000 = 4504,
  // with texts beginning at 1260 and 4264. The third is on a short line, whose text is whole.
  for (int i = 0; i < 1500; ++i) accents += "\xC3\xA9";
  for (int i = 0; i < 1500; ++i) emoji += "\xF0\x9F\x98\x80";
  p.file("a.min.js", accents + "alvo" + emoji + "alvo;\nalvo curto\n");
  auto r = project_search_run(p.str(), "alvo", true);
  ASSERT_EQ(r.files.size(), 1u);
  ASSERT_EQ(r.files[0].matches.size(), 3u);
  struct Want {
    std::uint32_t start, text_start;
  } want[] = {{1500, 1500 - kSearchContextUnits}, {1504 + 3000, 1504 + 3000 - kSearchContextUnits}, {0, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = r.files[0].matches[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(m.start, want[i].start);
    EXPECT_EQ(m.end, want[i].start + 4);
    EXPECT_EQ(m.text_start, want[i].text_start);
    EXPECT_TRUE(nv::utf8_valid(m.text));
    // Subtracting text_start turns the columns of the file's line into columns of the excerpt, as
    // a reader of the answer has to do before marking the match.
    EXPECT_EQ(utf16_slice(m.text, m.start - m.text_start, m.end - m.text_start), "alvo");
    if (i < 2) {
      // The excerpt spans at most 240 + 4 + 240 units, and no character needs more than four bytes
      // per unit.
      EXPECT_LE(m.text.size(), 4u * (2 * kSearchContextUnits + 4));
    } else {
      EXPECT_EQ(m.text, "alvo curto");
    }
  }
  auto json = search_result_json(r);
  EXPECT_EQ(json["files"][0]["matches"][1]["textStart"], 1504 + 3000 - kSearchContextUnits);
  EXPECT_FALSE(json["files"][0]["matches"][2].contains("textStart"));

  // Long matches: their texts reach the answer's bound before the count does.
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += std::string(10000, 'b') + "\n";
  // The 21 files hold 2100 matches of 10000 bytes, 21,000,000 bytes in all, above the bound of
  // 16,777,216. It is reached after about 1677 matches, before the count limit of 2000. Each file
  // is 1,000,100 bytes, just small enough to be searched.
  for (int f = 0; f < 21; ++f) p.file("b" + std::to_string(100 + f) + ".txt", lines);
  auto big = project_search_run(p.str(), std::string(10000, 'b'), true);
  EXPECT_TRUE(big.truncated);
  EXPECT_LT(big.total, 2000u);
  std::size_t bytes = 0;
  for (const auto& f : big.files)
    for (const auto& m : f.matches) bytes += m.text.size();
  EXPECT_LE(bytes, kMaxSearchTextBytes);
  EXPECT_GT(bytes, kMaxSearchTextBytes - 20000);
}

TEST(ProjectSearch, CommandAnswerAndRefusals) {
  Project p;
  p.file("f.txt", "ol\xC3\xA1 mundo\n");
  auto [ok, text] = call({{"root", p.str()}, {"query", "MUNDO"}, {"caseSensitive", false}});
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(text, R"({"files":[{"path":"f.txt","matches":[{"line":1,"start":4,"end":9,"text":"olá mundo"}]}],"total":1,"truncated":false})");
  // A root that is a plain file is refused even when the query is empty, so the root is examined
  // before the empty query can give an empty answer.
  struct Case {
    nv::Json args;
    std::string answer;
  } cases[] = {
      {{{"root", p.str() + "/f.txt"}, {"query", "x"}, {"caseSensitive", true}},
       "não foi possível ler " + p.str() + "/f.txt: Not a directory (os error 20)"},
      {{{"root", p.str() + "/f.txt"}, {"query", ""}, {"caseSensitive", true}},
       "não foi possível ler " + p.str() + "/f.txt: Not a directory (os error 20)"},
      {{{"root", p.str() + "/falta"}, {"query", "x"}, {"caseSensitive", true}},
       "não foi possível ler " + p.str() + "/falta: No such file or directory (os error 2)"},
      {{{"root", p.str()}, {"query", "x"}},
       "invalid args `caseSensitive` for command `project_search`: command project_search missing required key caseSensitive"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args).second, c.answer) << c.args.dump();
}

// The same rules as ripgrep given only .gitignore files: same files, lines and columns.
TEST(ProjectSearch, AgreesWithRipgrepOnTheSameRules) {
  // The comparison needs the rg program; without it on PATH the test is skipped, not failed.
  if (nv::find_on_path("rg", getenv("PATH") ? getenv("PATH") : "").empty()) GTEST_SKIP() << "rg ausente";
  Project p;
  p.file(".gitignore", "gerado/\n*.tmp\n/raiz-so.txt\n!importante.tmp\ndocs/**/rascunho*\n");
  p.file("src/.gitignore", "*.bak\n!manter.bak\n");
  p.file("src/main.c", "int main() { return valor; }\nvalor = valor + 1;\n");
  p.file("src/old.bak", "valor\n");
  p.file("src/manter.bak", "valor antigo\n");
  p.file("src/sub/raiz-so.txt", "valor aqui\n");
  p.file("raiz-so.txt", "valor\n");
  p.file("gerado/x.c", "valor\n");
  p.file("a.tmp", "valor\n");
  p.file("importante.tmp", "xx valor\n");
  p.file("docs/guia/rascunho1.md", "valor\n");
  p.file("docs/guia/final.md", "o valor final\nvalorvalor\n");
  p.file(".oculto/conf", "valor=1\n");
  p.file("node_modules/m/index.js", "valor\n");
  p.file("vazio.txt", "");
  auto ours = project_search_run(p.str(), "valor", true);
  std::set<std::string> mine;
  // Our columns start at 0 and ripgrep's at 1, hence the added one. Ripgrep counts bytes, so the
  // lines searched here must stay ASCII for the two to agree.
  for (const auto& f : ours.files)
    for (const auto& m : f.matches) mine.insert(f.path + ":" + std::to_string(m.line) + ":" + std::to_string(m.start + 1));
  nv::ProcessSpec spec;
  // These options switch off ripgrep's other sources of rules and its skipping of hidden files,
  // and repeat the search's own exclusions and size limit. --vimgrep prints one line per match, so
  // "valorvalor" gives two.
  spec.argv = {"rg", "--vimgrep", "-F", "--no-config", "--hidden", "--no-require-git", "--no-ignore-exclude",
               "--no-ignore-global", "--no-ignore-parent", "--no-ignore-dot", "--max-filesize", "1M",
               "-g", "!.git", "-g", "!node_modules", "-j1", "valor", "."};
  spec.cwd = p.str();
  auto rg = nv::run_process(spec);
  ASSERT_TRUE(rg.error.empty()) << rg.error;
  std::set<std::string> theirs;
  for (const auto& line : nv::split(rg.out, '\n')) {
    if (line.empty()) continue;
    std::string rest = line.substr(2);  // "./"
    // Finds the third colon, keeping "path:line:column" and dropping the matched line. This relies
    // on the paths above having no colon.
    auto c3 = rest.find(':', rest.find(':', rest.find(':') + 1) + 1);
    theirs.insert(rest.substr(0, c3));
  }
  EXPECT_EQ(mine, theirs);
  // The sets would hide a match reported twice, so the plain count is compared too: three in
  // main.c, three in final.md and one in each of four other files.
  EXPECT_EQ(ours.total, 10u);
}

// Whole files take short roads (ASCII text, the query's letters in either case, the
// lines of an accented query found by its ASCII part); each must give what the
// line-by-line matching gives.
TEST(ProjectSearch, WholeFileMatchingAgreesWithLineMatching) {
  const std::vector<std::string> lines = {
      "Ação ALVO ação alvo", "\xE2\x84\xAA" "elvin e kelvin", "sem nada", "\xC4\xB0stanbul istanbul",
      "aaaa AAAA", "\xF0\x9F\x98\x80 Alvo\xF0\x9F\x98\x80" "alvo", "fim\r",
      "\xE2\x84\xAA" "élvin Kélvin", "kÉLVIN ação", "\xC4\xB0" "ção", "AÇÃO ALVO",
  };
  const std::vector<std::pair<std::string, bool>> queries = {
      {"alvo", false}, {"ALVO", true}, {"kelvin", false}, {"istanbul", false}, {"aa", false}, {"AÇÃO", false},
      {"ação", true}, {"fim", false}, {"i\xCC\x87", false}, {"KÉLVIN", false}, {"kélvin", true},
      {"\xC4\xB0STANBUL", false}, {"i\xCC\x87ção", false}, {"ção alvo", false}, {"Ção Alvo", true}};
  // The second round leaves out the lines with the Kelvin sign, a non-ASCII character that
  // lower-cases to an ASCII letter, so that queries with a "k" run on a file with it and on one
  // without.
  for (bool with_kelvin : {true, false}) {
    Project p;
    std::vector<std::string> used;
    for (const auto& l : lines)
      if (with_kelvin || l.find("\xE2\x84\xAA") == std::string::npos) used.push_back(l);
    std::string body;
    for (const auto& l : used) body += l + "\n";
    p.file("f.txt", body);
    for (const auto& [q, cs] : queries) {
      V want;
      for (std::size_t i = 0; i < used.size(); ++i) {
        std::string line = used[i];
        // The file search takes "\r\n" as the line end, so the carriage return of "fim\r" has to
        // go before the line is matched on its own.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        for (auto [s, e] : search_line(line, q, cs))
          want.push_back("f.txt:" + std::to_string(i + 1) + ":" + std::to_string(s) + "-" + std::to_string(e));
      }
      EXPECT_EQ(hits(project_search_run(p.str(), q, cs)), want) << q << (cs ? " (caixa)" : "") << with_kelvin;
    }
  }
}
