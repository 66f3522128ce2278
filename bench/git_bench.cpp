// git_status and the first page of git_log on a generated repository of 100,000
// files with 1,000 changed, next to the raw git commands they run; the page also with
// an upstream. Prints the medians and their ratio; asserts nothing.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "src/git/history.h"
#include "src/git/status.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 100000, kChanged = 1000, kCommits = 200, kRounds = 11;

void sh(const std::string& cwd, const std::string& script) {
  nv::ProcessSpec s;
  s.argv = {"sh", "-c", script};
  s.cwd = cwd;
  s.env_set = {{"GIT_AUTHOR_NAME", "b"}, {"GIT_AUTHOR_EMAIL", "b@b"}, {"GIT_COMMITTER_NAME", "b"},
               {"GIT_COMMITTER_EMAIL", "b@b"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto r = nv::run_process(s);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "%s falhou: %s%s\n", script.c_str(), r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
}

double elapsed_ms(const std::function<void()>& f) {
  auto a = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void raw_git(const std::string& root, std::vector<std::string> args) {
  nv::ProcessSpec s;
  s.argv = {"git"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.cwd = root;
  s.env_set = {{"GIT_OPTIONAL_LOCKS", "0"}, {"LC_ALL", "C"}};
  s.output_cap = SIZE_MAX;
  auto r = nv::run_process(s);
  if (r.exit_code != 0) std::exit(1);
}

// Ours and raw git take turns, so a change in the machine's load weighs on both alike.
void row(const char* name, const std::function<void()>& ours_f, const std::function<void()>& raw_f) {
  std::vector<double> a, b;
  for (int i = 0; i < kRounds; ++i) {
    a.push_back(elapsed_ms(ours_f));
    b.push_back(elapsed_ms(raw_f));
  }
  double ours = median(a), raw = median(b);
  // Padded by characters, not bytes, so the accented names line up with the others.
  std::string label = name;
  std::size_t chars = 0;
  for (unsigned char c : label) chars += (c & 0xC0) != 0x80;
  if (chars < 22) label.append(22 - chars, ' ');
  std::printf("%s nosso %9.2f ms   git puro %9.2f ms   razão %.3f (meta: até 1,1)\n", label.c_str(), ours, raw, ours / raw);
}

}  // namespace

// The optional argument repeats the measurements that many times on one repository.
int main(int argc, char** argv) {
  int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  char tmpl[] = "/tmp/nv-bench-git-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::printf("gerando %d arquivos (%d alterados) e %d commits em %s\n", kFiles, kChanged, kCommits, root.c_str());
  for (int d = 0; d < kFiles / 1000; ++d) {
    fs::path dir = fs::path(root) / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << d << "-" << f << "\n";
  }
  sh(root, "git init -q -b main && git add -A && git commit -qm base && "
           "for i in $(seq " + std::to_string(kCommits) + "); do git commit -q --allow-empty -m \"c$i\" "
           "-m \"Norvane-Phase: $i\"; done");
  for (int i = 0; i < kChanged; ++i) {
    int d = i % (kFiles / 1000), f = i / (kFiles / 1000);
    fs::path p = fs::path(root) / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt");
    if (i % 4 == 0) std::ofstream(fs::path(root) / ("novo" + std::to_string(i) + ".txt")) << i << "\n";
    else std::ofstream(p, std::ios::app) << "mudou\n";
  }
  sh(root, "git status -s > /dev/null");  // warm the index and the page cache

  auto raw_log = [&] {
    raw_git(root, {"log", "--decorate=full", "-n", "20",
                   "--format=%h\x1f%s\x1f%an\x1f%aI\x1f%D\x1f%p\x1f%(trailers:key=Norvane-Phase,valueonly,separator=%x1d)"
                   "\x1f%(trailers:key=Norvane-Card,valueonly,separator=%x1d)\x1f"
                   "%(trailers:key=Norvane-Spec,valueonly,separator=%x1d)\x1e"});
  };
  // `pushed`: whether the upstream holds the page's first and second commits.
  auto log_row = [&](const char* name, std::pair<bool, bool> pushed) {
    row(name, [&] {
      auto page = nv::git::git_log(root, std::nullopt, std::nullopt);
      if (page.size() != 20 || page[0]["inUpstream"] != pushed.first || page[1]["inUpstream"] != pushed.second)
        std::exit(3);
    }, raw_log);
  };
  sh(root, "git config remote.origin.url /nonexistent && "
           "git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*'");
  for (int pass = 0; pass < passes; ++pass) {
    row("git_status", [&] {
      auto r = nv::git::git_status_parse(root);
      if (!r.ok() || r.status->unstaged.size() + r.status->untracked.size() != kChanged) std::exit(2);
    }, [&] { raw_git(root, {"status", "--porcelain=v2", "-z", "--untracked-files=all"}); });
    sh(root, "git config --unset branch.main.remote; git config --unset branch.main.merge; true");
    log_row("git_log (1ª página)", {false, false});
    // The same page with an upstream: at HEAD (after a push or a pull), then one commit
    // behind it, where git must say which commits the upstream lacks.
    sh(root, "git config branch.main.remote origin && git config branch.main.merge refs/heads/main && "
             "git update-ref refs/remotes/origin/main HEAD");
    log_row("  upstream no HEAD", {true, true});
    sh(root, "git update-ref refs/remotes/origin/main HEAD~1");
    log_row("  um commit à frente", {false, true});
  }
  nv::remove_tree(root);
  return 0;
}
