// doctor, engines and history as a user runs them: the built executable, its own core,
// the fake engines on PATH and a real store, compared with stored outputs in
// tests/cli/golden/sub-*.txt (status, standard output, standard error). Paths and
// versions that differ between machines are written as {DIR}, {SRC}, {GIT} and
// {HARNESS}. NV_UPDATE_GOLDEN=1 rewrites the stored outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "base/fs.h"
#include "base/process.h"
#include "src/cli/doctor.h"
#include "src/core_link/requests.h"
#include "src/store/history.h"
#include "tests/support/temp_dir.h"

using namespace nv;

namespace {

const std::string kSrc = NV_TEST_SOURCE_DIR;
// Built from kSrc, so it must stay below it: globals of one source file are initialised in the
// order they are written.
const std::string kFakes = kSrc + "/tests/fakes";

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again: "a" to "aa" turns "aa" into "aaaa" and ends. An empty pattern would match at
// every position, hence the early return.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

// Each test gets its own temporary folder with two projects and a data folder. A test fills the
// store or files if it needs to, calls run, and passes the result to expect_golden under the name
// of a stored output.
struct Golden : ::testing::Test {
  nv::testing::TempDir folder{"nv-golden"};
  // dir reads folder, so folder has to be declared first.
  std::string dir = folder.str(), project, other, data, git_only, git_version, harness_version;

  void SetUp() override {
    project = dir + "/projeto";
    other = dir + "/outro";
    data = dir + "/dados";
    // Used alone as PATH, this folder offers git and no engine.
    git_only = dir + "/so-git";
    for (const auto& d : {project, other, data, git_only}) make_dirs(d);
    ::symlink("/usr/bin/git", (git_only + "/git").c_str());
    ProcessSpec git;
    git.argv = {"/usr/bin/git", "--version"};
    // The versions of this machine are read once here so that generalise can find them in the
    // output.
    git_version = cli::git_version_text(run_process(git).out).value_or("?");
    harness_version = core_link::harness_version_read(kSrc + "/resources/harness").version.value_or("?");
  }

  struct Run {
    int status;
    std::string out, err;
  };
  // Runs the built executable in the project folder with a controlled environment. data_dir
  // replaces the data folder, for cases where it must be unusable; run itself judges only whether
  // the process could be run, not its exit status.
  Run run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
          std::optional<std::string> data_dir = std::nullopt) const {
    ProcessSpec s;
    s.argv = {std::string(NV_TEST_BUILD_DIR) + "/norvane"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.cwd = project;
    // The fakes come first on PATH, so they hide real engines installed in the system folders, and
    // HOME points into the temporary folder.
    s.env_set = {{"NORVANE_DATA_DIR", data_dir.value_or(data)},
                 {"NORVANE_HARNESS_ROOT", kSrc + "/resources/harness"},
                 {"HOME", dir},
                 {"PATH", kFakes + ":/usr/bin:/bin"},
                 {"NORVANE_FAKE_CLAUDE", "version=2.1.332 (Claude Code),auth=in"},
                 {"NORVANE_FAKE_CODEX", "auth=out"},
                 {"NORVANE_FAKE_AGENT", "auth=in"}};
    // Applied after the defaults so that a case can replace one of them, such as PATH.
    for (auto& [k, v] : env) s.env_set[k] = v;
    s.env_unset = {"NO_COLOR", "DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME"};
    // A probe limit set in the developer's shell must not change the output, so it is removed
    // unless the case gives its own.
    if (!env.count("NORVANE_ENGINES_PROBE_TIMEOUT_MS")) s.env_unset.push_back("NORVANE_ENGINES_PROBE_TIMEOUT_MS");
    s.timeout = std::chrono::seconds(90);
    auto r = run_process(s);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(r.error.empty()) << r.error;
    return {r.exit_code, r.out, r.err};
  }

  // Versions are replaced only together with the words around them, so "git 2.40.1 em" becomes
  // "git {GIT} em" while the same digits elsewhere are still compared as they are.
  std::string generalise(std::string text) const {
    text = replace_all(text, dir, "{DIR}");
    text = replace_all(text, kSrc, "{SRC}");
    text = replace_all(text, "git " + git_version + " em", "git {GIT} em");
    text = replace_all(text, "\"version\":\"" + git_version + "\"}", "\"version\":\"{GIT}\"}");
    text = replace_all(text, "harness " + harness_version + " em", "harness {HARNESS} em");
    text = replace_all(text, "\"harnessVersion\":\"" + harness_version + "\"", "\"harnessVersion\":\"{HARNESS}\"");
    return text;
  }

  // Compares one run with tests/cli/golden/sub-<name>.txt.
  void expect_golden(const std::string& name, const Run& r) const {
    // Nothing is put between the standard output and the next marker, so a missing final newline
    // shows as a difference.
    std::string got = "status: " + std::to_string(r.status) + "\n--- stdout\n" + generalise(r.out) +
                      "--- stderr\n" + generalise(r.err);
    std::string path = kSrc + "/tests/cli/golden/sub-" + name + ".txt";
    // In rewrite mode the output is stored and not compared, so the call passes whatever the
    // program printed.
    if (const char* u = std::getenv("NV_UPDATE_GOLDEN"); u && *u == '1') {
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    auto want = read_file(path);
    // ASSERT leaves only this function; the test goes on to its next case.
    ASSERT_TRUE(want) << "sem " << path;
    EXPECT_EQ(got, *want) << name;
  }

  // Runs and sessions of two projects, with fixed times.
  void generate_history() const {
    auto st = store::store_open(data);
    std::string p = canonical_path(project)->string();
    auto add_run = [&](const std::string& proj, const std::string& id, std::int64_t start, const char* status,
                       std::optional<std::int64_t> end, double cost, const char* engine) {
      store::RunRecord rec;
      rec.project_path = proj;
      rec.run_id = id;
      rec.input = ".spec/features/login/PHASES.md";
      rec.engine = engine;
      rec.options = Json{{"maxCycles", 3}, {"engine", engine}, {"verify", "always"}};
      rec.started_at = start;
      rec.origin = "cli";
      auto row = store::history_insert_run(*st, rec);
      // Without an end time no update follows: the row stays as inserted, and the status and cost
      // arguments are not used.
      if (!end) return;
      store::RunUpdate u;
      u.status = status;
      u.ended_at = end;
      u.tokens_in = 1200;
      u.tokens_out = 340;
      u.tokens_cache_read = 50000;
      u.tokens_cache_create = 7;
      u.cost_usd = cost;
      store::history_apply_run_update(*st, row, u);
    };
    // Ids follow the start in UTC: 1772355600 is 1 March 2026, 09:00:00. This run lasts 1125
    // seconds, or 18 min 45 s.
    add_run(p, "run-0301-090000", 1772355600, "finished", 1772356725, 0.123456, "claude");
    add_run(p, "run-0302-100000", 1772445600, "failed", 1772445900, 0, "codex");
    add_run(p, "run-0302-100000", 1772445700, "cancelado", 1772446000, 2.5, "codex");  // same id, newer
    add_run(p, "run-0303-110000", 1772535600, "running", std::nullopt, 0, "cursor");
    add_run(other.c_str(), "run-0304-120000", 1772625600, "finished", 1772625700, 1, "claude");
    auto add_session = [&](const std::string& proj, const char* command, std::int64_t start,
                           std::optional<std::int64_t> end, std::optional<double> cost,
                           std::optional<std::string> model, const char* engine) {
      store::SessionRecord s;
      s.project_path = proj;
      s.command = command;
      s.session_id = std::string("sess-") + command;
      s.model = model;
      s.started_at = start;
      s.ended_at = end;
      s.cost_usd = cost;
      s.tokens = Json{{"output", 20}, {"input", 10}};
      s.engine = engine;
      s.title = "Conversa sobre login";
      s.worktree_path = proj + "/.worktrees/login";
      return store::history_upsert_session(*st, s);
    };
    // The show cases ask for session:1 and session:2, so these two must be the first sessions put
    // into the new store. The second has no end, cost or model, which covers the absent values.
    add_session(p, "chat", 1772356000, 1772356100, 0.0425, std::string("opus"), "claude");
    add_session(p, "planning", 1772446000, std::nullopt, std::nullopt, std::nullopt, "codex");
    other_session = add_session(other, "chat", 1772626000, 1772626100, 1.0, std::string("gpt-5"), "codex");
  }
  // Row id of the other project's session, kept for the case that shows it from this project. It
  // is mutable because generate_history is const.
  mutable std::int64_t other_session = 0;
};

}  // namespace

TEST_F(Golden, Doctor) {
  expect_golden("doctor", run({"doctor"}));
  expect_golden("doctor-quiet", run({"-q", "doctor"}));
  expect_golden("doctor-json", run({"--json", "-q", "doctor"}));
  // No engine on PATH: three errors and no login items.
  expect_golden("doctor-no-engines", run({"doctor"}, {{"PATH", git_only}}));
}

TEST_F(Golden, DoctorWithoutStoreUsesTheInheritedPath) {
  std::string file = dir + "/arquivo";
  write_file_atomic(file, "x");
  // A plain file stands where the data folder should be, so no store can be opened under it.
  auto r = run({"-v", "doctor"}, {}, file);
  expect_golden("doctor-no-store", r);
}

// A data folder that cannot be used is named by both: the doctor fails with an item for
// it, and the status does not pass it off as "no active run".
TEST_F(Golden, DoctorAndStatusSayTheDataFolderIsUnusable) {
  // The file exists but has no SQLite header. The write is asserted because without the file the
  // runs below would not meet a corrupt store at all.
  ASSERT_EQ(write_file_atomic(data + "/norvane.sqlite", std::string(4096, 'x')), "");
  expect_golden("doctor-corrupt-store", run({"-q", "doctor"}));
  expect_golden("status-corrupt-store", run({"status"}));
  std::string file = dir + "/arquivo";
  write_file_atomic(file, "x");
  expect_golden("status-no-data-dir", run({"status"}, {}, file));
}

TEST_F(Golden, Engines) {
  expect_golden("engines", run({"engines"}));
  expect_golden("engines-quiet", run({"--quiet", "engines"}));
  // The flag comes after the subcommand here and before it in the case above, so both positions
  // are covered.
  expect_golden("engines-json", run({"engines", "--json"}));
}

TEST_F(Golden, EngineProbeThatHangsIsCutAtTheLimit) {
  // The fake hangs for 15 seconds, far beyond the 300 ms limit but well within the 90 seconds that
  // run allows.
  auto r = run({"engines"}, {{"NORVANE_FAKE_CLAUDE", "hang-for=15"}, {"NORVANE_ENGINES_PROBE_TIMEOUT_MS", "300"}});
  expect_golden("engines-probe-hangs", r);
}

TEST_F(Golden, SetPath) {
  // Both relative paths are typed from the project folder, the working directory of run.
  expect_golden("set-path", run({"engines", "set-path", "cursor", "./bin/agent"}));
  expect_golden("set-path-json", run({"--json", "engines", "set-path", "claude", "../x"}));
  // A file that is not executable is saved; the listing and the doctor say it is not there.
  std::string plain = project + "/codex.txt";
  write_file_atomic(plain, "x");
  expect_golden("set-path-not-executable", run({"engines", "set-path", "codex", plain}));
  // These two cases read what the calls above saved, so their order matters; the blank path and
  // the unknown name come afterwards.
  expect_golden("set-path-listing", run({"engines"}));
  expect_golden("set-path-doctor", run({"-q", "doctor"}));
  expect_golden("set-path-blank", run({"engines", "set-path", "claude", "   "}));
  expect_golden("set-path-unknown-engine", run({"engines", "set-path", "Claude", "/x"}));
}

TEST_F(Golden, HistoryEmpty) {
  expect_golden("history-empty", run({"history"}));
  expect_golden("history-empty-quiet", run({"history", "-q"}));
  expect_golden("history-empty-json", run({"--json", "history"}));
}

TEST_F(Golden, History) {
  generate_history();
  expect_golden("history", run({"history"}));
  expect_golden("history-quiet", run({"-q", "history"}));
  expect_golden("history-json", run({"--json", "history"}));
  expect_golden("history-limit", run({"history", "--limit", "1"}));
  // Two rows carry this id, so the stored output also fixes which of them is shown.
  expect_golden("history-show-run", run({"history", "show", "run-0302-100000"}));
  expect_golden("history-show-run-json", run({"--json", "history", "show", "run-0303-110000"}));
  expect_golden("history-show-session", run({"history", "show", "session:1"}));
  expect_golden("history-show-session-json", run({"--json", "history", "show", "session:2"}));
  expect_golden("history-show-other-project",
                run({"history", "show", "session:" + std::to_string(other_session)}));
  expect_golden("history-show-missing", run({"history", "show", "run-0101-000000"}));
}

TEST_F(Golden, HistoryFailures) {
  std::string file = dir + "/arquivo";
  write_file_atomic(file, "x");
  auto r = run({"history"}, {}, file);
  // The wording of the error is left open: only the status, the empty standard output and the
  // prefix are checked.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("norvane: ", 0), 0u) << r.err;
  expect_golden("history-missing-project", run({"-C", "nao-existe", "history"}));
}
