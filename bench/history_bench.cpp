// history_list and metrics_dataset over a large store, each next to the same queries in
// the sqlite3 shell. Prints the medians and their ratios; asserts nothing.
//
// Figures on the shared 8-core machine under load, three runs, 10,000 runs and 10,000
// sessions (5.5 MB of JSON): history_list 128.9 / 147.6 / 160.9 ms against the shell's
// 101.0 / 111.0 / 125.0 ms, ratios 1.28 / 1.33 / 1.29 (goal: at most 2). The answer's text is
// written straight from the rows; building the value tree first and dumping it was about 3x.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "src/store/history.h"
#include "src/store/metrics.h"

using namespace nv::store;

namespace {

// Fifteen rounds is an odd count, so the median is one real sample: 15 / 2 = 7, the eighth of the
// sorted times. The phases add 10,000 × 5 = 50,000 rows.
constexpr int kRuns = 10000, kPhases = 5, kSessions = 10000, kRounds = 15;

void fill(Store& store) {
  store.with([](Db& db) {
    // All 70,000 inserts (10,000 runs, 50,000 phases, 10,000 sessions) share one transaction; with
    // a commit for each, filling would take far longer.
    in_transaction(db, [&] {
      auto run = db.prepare(
          "INSERT INTO runs (project_path, run_id, input, engine, options_json, started_at, ended_at, status, "
          "tokens_in, tokens_out, cost_usd, origin) VALUES (?1, ?2, 'PHASES.md', 'claude', "
          "'{\"effort\":\"high\",\"model\":\"m\"}', ?3, ?4, 'finished', 1000, 2000, 0.25, 'gui')");
      auto phase = db.prepare(
          "INSERT INTO run_phases (run_row_id, num, title, status, attempt, model) VALUES (?1, ?2, 'Fase', 'done', "
          "1, 'm')");
      for (int i = 0; i < kRuns; ++i) {
        // A statement that has already run must be reset before it takes new values; on the first
        // turn this changes nothing.
        run.reset();
        // Rows are spread over seven projects: run 8 goes to /projeto/1 as run-8, starts at
        // 1700000008 and ends 100 seconds later.
        run.bind_text(1, "/projeto/" + std::to_string(i % 7)).bind_text(2, "run-" + std::to_string(i));
        run.bind_int(3, 1700000000 + i).bind_int(4, 1700000100 + i).run();
        // Read before any phase goes in, because each insert replaces the last row id and the
        // phases must point at their run.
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

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty; with
// an even count this answers the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The statements through the shell with its own timer; the rows go to /dev/null.
double shell_seconds(const std::string& db, const std::string& statements) {
  std::string script = ".timer on\n.output /dev/null\n" + statements;
  // The script and the path sit inside single quotes in the shell command, so neither may contain
  // one. The quotes and %s carry line breaks and percent signs through unchanged.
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
    // Each statement gets its own timer line, and their wall times add up: 0.040 and 0.060 give
    // 0.100 s. Other lines are skipped, and starting the process is not counted.
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) total += real;
  }
  ::pclose(p);
  return total;
}

// NULL IS NULL is true for every row and LIMIT -1 means no limit in SQLite, so both tables are
// read whole, newest first, with the id settling equal start times.
std::string history_statements() {
  return std::string("SELECT ") + kRunColumns +
         " FROM runs WHERE NULL IS NULL ORDER BY started_at DESC, id DESC LIMIT -1;\nSELECT " + kSessionColumns +
         " FROM sessions WHERE NULL IS NULL ORDER BY started_at DESC, id DESC LIMIT -1;\n";
}

// The dataset's four statements with the whole range and no restriction written in.
std::string metrics_statements() {
  // Begins with the alias because it is glued right after a table name, as in "FROM runs t LEFT
  // JOIN ...". The range covers every generated start, 1700000000 to 1700009999, and must match
  // the one main gives the query.
  const std::string filter =
      " t LEFT JOIN worktrees w ON w.path = t.project_path WHERE t.started_at BETWEEN 0 AND 9999999999"
      " AND (NULL IS NULL) AND (NULL IS NULL) AND (NULL IS NULL)";
  return "SELECT t.id, COALESCE(w.project_path, t.project_path), t.run_id, t.engine, t.model, t.card_id, t.started_at,"
         " t.ended_at, t.status, t.tokens_in, t.tokens_out, t.tokens_cache_read, t.tokens_cache_create, t.cost_usd FROM runs" +
         filter + " ORDER BY t.started_at, t.id;\n" +
         "SELECT t.id, COALESCE(w.project_path, t.project_path), t.command, t.engine, t.model, t.card_id, t.started_at,"
         " t.ended_at, t.tokens_json, t.cost_usd FROM sessions" + filter + " ORDER BY t.started_at, t.id;\n" +
         "SELECT p.run_row_id, p.num, p.title, p.status, p.attempt, p.model, p.effort FROM run_phases p WHERE p.run_row_id IN"
         " (SELECT t.id FROM runs" + filter + ") ORDER BY p.run_row_id, p.num;\n" +
         "SELECT DISTINCT COALESCE(w.project_path, t.project_path) AS main FROM (SELECT project_path FROM runs UNION"
         " SELECT project_path FROM sessions) t LEFT JOIN worktrees w ON w.path = t.project_path ORDER BY main;\n";
}

// The two sides alternate within each round. Ours is timed up to the finished text, the shell only
// by its own statement timer, so the shell's figure leaves out any JSON.
template <class F>
void compare(const char* name, Store& store, const std::string& statements, F&& ours_once) {
  std::vector<double> ours, shell;
  std::size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::string text = ours_once();
    // The clock stops while the text is still alive, so freeing it is not counted.
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    bytes = text.size();
    shell.push_back(shell_seconds(store.file_path().string(), statements));
  }
  double a = median(ours), b = median(shell);
  std::printf("%s: %zu bytes de JSON\n", name, bytes);
  std::printf("  %s (consulta + linhas + JSON): mediana %.1f ms\n", name, a * 1000);
  std::printf("  shell do sqlite3, mesmas consultas: mediana %.1f ms\n", b * 1000);
  // Without a positive shell time (-1 when the pipe fails, 0 when no timer line was read) no ratio
  // is printed.
  if (b > 0) std::printf("  razão: %.2f (meta: até 2)\n", a / b);
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/nv-bench-history-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto store = store_open(dir);
  fill(*store);
  std::printf("%d runs (%d fases cada), %d sessões\n", kRuns, kPhases, kSessions);
  compare("history_list", *store, history_statements(), [&] {
    return history_list_json(*store, std::nullopt);
  });
  compare("metrics_dataset", *store, metrics_statements(), [&] {
    MetricsQuery q;
    q.from = 0;
    q.to = 9999999999;
    return metrics_dataset_json(*store, q);
  });
  nv::remove_tree(dir);
  return 0;
}
