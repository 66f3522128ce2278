// history_list over a large store next to the same two queries in the sqlite3
// shell. Prints the medians and their ratio; asserts nothing.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "src/store/history.h"

using namespace nv::store;

namespace {

constexpr int kRuns = 10000, kPhases = 5, kSessions = 10000, kRounds = 15;

void fill(Store& store) {
  store.with([](Db& db) {
    in_transaction(db, [&] {
      auto run = db.prepare(
          "INSERT INTO runs (project_path, run_id, input, engine, options_json, started_at, ended_at, status, "
          "tokens_in, tokens_out, cost_usd, origin) VALUES (?1, ?2, 'PHASES.md', 'claude', "
          "'{\"effort\":\"high\",\"model\":\"m\"}', ?3, ?4, 'finished', 1000, 2000, 0.25, 'gui')");
      auto phase = db.prepare(
          "INSERT INTO run_phases (run_row_id, num, title, status, attempt, model) VALUES (?1, ?2, 'Fase', 'done', "
          "1, 'm')");
      for (int i = 0; i < kRuns; ++i) {
        run.reset();
        run.bind_text(1, "/projeto/" + std::to_string(i % 7)).bind_text(2, "run-" + std::to_string(i));
        run.bind_int(3, 1700000000 + i).bind_int(4, 1700000100 + i).run();
        auto id = db.last_insert_rowid();
        for (int p = 1; p <= kPhases; ++p) {
          phase.reset();
          phase.bind_int(1, id).bind_int(2, p).run();
        }
      }
      auto ses = db.prepare(
          "INSERT INTO sessions (project_path, command, session_id, model, started_at, ended_at, cost_usd, "
          "tokens_json, engine, title) VALUES (?1, 'chat', 'sess', 'm', ?2, ?3, 0.1, '{\"in\":1,\"out\":2}', "
          "'claude', 'Título')");
      for (int i = 0; i < kSessions; ++i) {
        ses.reset();
        ses.bind_text(1, "/projeto/" + std::to_string(i % 7)).bind_int(2, 1700000000 + i).bind_int(3, 1700000050 + i);
        ses.run();
      }
    });
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both queries through the shell with its own timer; the rows go to /dev/null.
double shell_seconds(const std::string& db) {
  std::string script = ".timer on\n.output /dev/null\n";
  script += "SELECT ";
  script += kRunColumns;
  script += " FROM runs WHERE NULL IS NULL ORDER BY started_at DESC, id DESC LIMIT -1;\n";
  script += "SELECT ";
  script += kSessionColumns;
  script += " FROM sessions WHERE NULL IS NULL ORDER BY started_at DESC, id DESC LIMIT -1;\n";
  std::string cmd = "printf '%s' '";
  cmd += script;
  cmd += "' | sqlite3 '";
  cmd += db;
  cmd += "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double total = 0;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    double real = 0;
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) total += real;
  }
  ::pclose(p);
  return total;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/nv-bench-history-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto store = store_open(dir);
  fill(*store);

  std::vector<double> ours, shell;
  std::size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::string text = nv::json_dump(history_list_serialise(history_list_rows(*store, std::nullopt, std::nullopt)));
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    bytes = text.size();
    shell.push_back(shell_seconds(store->file_path().string()));
  }
  double a = median(ours), b = median(shell);
  std::printf("history_list: %d runs (%d phases each), %d sessions, %zu bytes of JSON\n", kRuns, kPhases, kSessions,
              bytes);
  std::printf("  history_list (query + rows + JSON): median %.1f ms\n", a * 1000);
  std::printf("  sqlite3 shell, same queries:        median %.1f ms\n", b * 1000);
  if (b > 0) std::printf("  ratio: %.2f (goal: at most 2)\n", a / b);
  nv::remove_tree(dir);
  return 0;
}
