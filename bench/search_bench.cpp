// project_search on a generated tree of 50,000 files (about 500 MB, a third hidden by a
// .gitignore) next to ripgrep with one thread and the same rules, and fs_tree next to
// `git ls-files -co --exclude-standard`. Prints the medians and their ratios; asserts
// nothing. The tree is kept between runs (NV_BENCH_DIR, default under TMPDIR).
//
// project_search, old and new build in turns (load 24–29), medians beside rg's of the same
// turn: rare word 0.86× before, 1.02× after; rare word without case 1.52× → 0.95×;
// accented word no file holds 1.22× → 0.93×; the same without case 2.54× → 0.54×; common
// words stop at the answer's limit in about 20 ms either way. Under callgrind one search
// of the tree went from 4.2 to 1.7 billion instructions for the rare word without case
// (no lowered copy of each file: the query's letters are compared in either case) and from
// 30 to 1.6 billion for the accented one (only the lines holding the ASCII part of the
// folded query are folded), most of what is left being the UTF-8 check of each file.
//
// fs_tree, old and new build in turns (8 cores shared, load 21–22): 312–380 ms beside git's
// 114–120 ms (2.74–3.16×, and that without the dump of its value tree) when the tree was
// read twice, once for its .gitignore files, then built as entries, as a value tree and
// as text; 84–100 ms beside 83–91 ms (1.01–1.10×) read once, each folder's .gitignore
// taken as the walk enters it, and written straight to the answer's text (about 130
// million instructions a listing under callgrind, a fifth of it matching the patterns).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "src/files/search.h"
#include "src/files/tree.h"

extern char** environ;

namespace {

constexpr int kDirs = 100, kSubdirs = 10, kFilesPerDir = 50, kRounds = 5;
constexpr std::size_t kFileBytes = 10 * 1024;
const char* kCommon = "valor";
const char* kRare = "zephyrine";
const char* kAccented = "N\xC3\xBAmeros";  // "Números": the files hold "número" only

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a program with its output thrown away; answers its exit status.
int run_quiet(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void generate(const std::string& root) {
  std::string marker = root + "/.bench-pronta";
  struct stat st{};
  if (stat(marker.c_str(), &st) == 0) return;
  std::fprintf(stderr, "gerando a árvore em %s ...\n", root.c_str());
  nv::remove_tree(root);
  nv::make_dirs(root);
  std::mt19937 rng(42);
  const std::vector<std::string> words = {"int", "return", "const", "static", "while", "struct", "void", "char",
                                          "ação", "função", "dados", "lista", "texto", "número", "linha", "teste",
                                          "buffer", "offset", "length", "index", "value", "result", "error", "path"};
  nv::write_file_atomic(root + "/.gitignore", "build-*/\n*.tmp\n");
  int rare_left = 12;
  for (int d = 0; d < kDirs; ++d) {
    // A third of the top folders are build outputs that the rules hide.
    std::string top = root + (d % 3 == 2 ? "/build-" : "/mod") + std::to_string(d);
    for (int s = 0; s < kSubdirs; ++s) {
      std::string dir = top + "/pasta" + std::to_string(s);
      nv::make_dirs(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string text;
        text.reserve(kFileBytes + 128);
        while (text.size() < kFileBytes) {
          int n = 6 + static_cast<int>(rng() % 10);
          for (int w = 0; w < n; ++w) {
            text += rng() % 40 == 0 ? kCommon : words[rng() % words.size()];
            text += ' ';
          }
          text.back() = '\n';
        }
        if (rare_left > 0 && rng() % 3000 == 0) {
          text += std::string("aqui está a ") + kRare + "\n";
          --rare_left;
        }
        // Plain writes: a flush to disk per file would make the set-up take minutes.
        std::ofstream(dir + "/arquivo" + std::to_string(f) + (f % 10 == 9 ? ".tmp" : ".c"), std::ios::binary) << text;
      }
    }
  }
  run_quiet({"git", "init", "-q"}, root);
  nv::write_file_atomic(marker, "");
}

}  // namespace

// An argument "busca" or "arvore" runs only that half (a profiler's run, say).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::getenv("NV_BENCH_DIR") ? std::getenv("NV_BENCH_DIR")
                                                  : std::string(tmp && *tmp ? tmp : "/tmp") + "/norvane-bench-busca";
  generate(root);
  const std::vector<std::string> rg_rules = {"rg", "-j1", "-F", "--no-config", "--hidden", "--no-require-git",
                                             "--no-ignore-exclude", "--no-ignore-global", "--no-ignore-parent",
                                             "--no-ignore-dot", "--max-filesize", "1M", "-g", "!.git", "-g",
                                             "!node_modules", "-n", "--column"};
  // Every kind of query the search offers: with and without case, a word that fills the
  // answer's limit at once, a rare one, and one with accents that no file holds (every
  // file read to its end, and each holds accented words).
  struct Query {
    const char* label;
    const char* word;
    bool case_sensitive;
  } queries[] = {{"palavra comum", kCommon, true},
                 {"palavra comum, sem caixa", kCommon, false},
                 {"palavra rara", kRare, true},
                 {"palavra rara, sem caixa", kRare, false},
                 {"acentuada ausente", kAccented, true},
                 {"acentuada ausente, sem caixa", kAccented, false}};
  if (only != "arvore") std::printf("%-28s %12s %12s %8s  (meta: razão <= 1.5)\n", "project_search", "norvane", "rg -j1", "razão");
  for (const auto& q : queries) {
    if (only == "arvore") break;
    std::vector<std::string> rg = rg_rules;
    if (!q.case_sensitive) rg.push_back("-i");
    rg.push_back(q.word);
    rg.push_back(".");
    std::uint32_t total = 0;
    bool truncated = false;
    // One round of each to warm the page cache.
    nv::files::project_search_run(root, q.word, q.case_sensitive);
    run_quiet(rg, root);
    std::vector<double> ours, theirs;
    for (int i = 0; i < kRounds; ++i) {
      ours.push_back(seconds([&] {
        auto r = nv::files::project_search_run(root, q.word, q.case_sensitive);
        total = r.total;
        truncated = r.truncated;
      }));
      theirs.push_back(seconds([&] { run_quiet(rg, root); }));
    }
    double a = median(ours), b = median(theirs);
    std::printf("%-28s %10.1fms %10.1fms %8.2f  (%u ocorrências%s)\n", q.label, a * 1000, b * 1000, a / b, total,
                truncated ? ", parou no limite de 2000" : "");
  }
  if (only == "busca") return 0;
  std::vector<double> tree, git;
  nv::files::fs_tree(root);
  for (int i = 0; i < kRounds; ++i) {
    tree.push_back(seconds([&] { nv::files::fs_tree(root); }));
    git.push_back(seconds([&] { run_quiet({"git", "ls-files", "-co", "--exclude-standard"}, root); }));
  }
  double a = median(tree), b = median(git);
  std::printf("%-28s %10.1fms %10.1fms %8.2f  (git ls-files -co --exclude-standard)\n", "fs_tree", a * 1000, b * 1000,
              a / b);
  return 0;
}
