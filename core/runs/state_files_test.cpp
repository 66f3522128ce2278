#include "core/runs/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/fs.h"
#include "tests/support/temp_dir.h"

namespace nv::core {
namespace {

const std::string kDash = "\xE2\x80\x94";

struct TempProject {
  nv::testing::TempDir folder{"nv-state"};
  const std::filesystem::path& dir = folder.path;
  void write(const std::string& name, const std::string& text) {
    make_dirs(dir / ".phases/state");
    write_file_atomic(dir / ".phases/state" / name, text);
  }
  std::string path() const { return dir.string(); }
};

TEST(StateFiles, CellRules) {
  struct Case {
    std::string text;
    std::string as_cell;
    std::int64_t as_int;
    double as_num;
  };
  std::vector<Case> cases{
      {"  12 ", "12", 12, 12},        {kDash, "", 0, 0},          {" " + kDash + " ", "", 0, 0},
      {"-3", "-3", 0, 0},             {"1.5", "1.5", 0, 1.5},      {"abc", "abc", 0, 0},
      {"", "", 0, 0},                 {"0x10", "0x10", 0, 0},      {"inf", "inf", 0, 0},
      {"1e400", "1e400", 0, 0},       {"99999999999999999999", "99999999999999999999", 0, 1e20},
  };
  for (const auto& c : cases) {
    std::string cv = cell({"K", c.text}, 1);
    EXPECT_EQ(cv, c.as_cell) << c.text;
    EXPECT_EQ(int_cell(cv), c.as_int) << c.text;
    EXPECT_DOUBLE_EQ(num_cell(cv), c.as_num) << c.text;
  }
  EXPECT_EQ(cell({"K"}, 5), "");
}

TEST(StateFiles, SplitLinesDropsCrAndEmptyLines) {
  auto rows = split_lines("A\tb\r\n\r\n\nC\t\tD\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"C", "", "D"}));
}

TEST(StateFiles, PhaseRecords) {
  struct Case {
    std::string line;
    bool kept;
    std::int64_t num;
    std::string status;
    std::int64_t attempt;
    std::vector<std::string> gates;
    std::string model, effort, title;
  };
  std::vector<Case> cases{
      {"PHASE\t2\tweird\tx\tpass fail\tm\te\tTitle\tMore", true, 2, "pending", 0,
       {"pass", "fail", "pending", "pending"}, "m", "e", "Title\tMore"},
      {"PHASE\t1\tdone\t3\tpass pass skip run\topus\thigh\tLogin", true, 1, "done", 3,
       {"pass", "pass", "skip", "run"}, "opus", "high", "Login"},
      {"PHASE\t4\trunning\t1\tpass  bogus\t" + kDash + "\t" + kDash + "\t  Só  ", true, 4,
       "running", 1, {"pass", "pending", "pending", "pending"}, "", "", "Só"},
      {"PHASE\t5\tskipped\t1\tpass pass pass pass fail", true, 5, "skipped", 1,
       {"pass", "pass", "pass", "pass"}, "", "", ""},
      {"PHASE\tx\tdone\t1\tpass\tm\te\tT", false, 0, "", 0, {}, "", "", ""},
      {"PHASE\t\tdone", false, 0, "", 0, {}, "", "", ""},
      {"PHASE\t9\tdone\t1\t\t\t\tA\t\tB ", true, 9, "done", 1,
       {"pending", "pending", "pending", "pending"}, "", "", "A\t\tB"},
  };
  for (const auto& c : cases) {
    auto t = parse_run(c.line);
    ASSERT_EQ(t.phases.size(), c.kept ? 1u : 0u) << c.line;
    if (!c.kept) continue;
    const auto& p = t.phases[0];
    EXPECT_EQ(p.num, c.num);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.attempt, c.attempt);
    EXPECT_EQ(p.gates, c.gates) << c.line;
    EXPECT_EQ(p.model, c.model);
    EXPECT_EQ(p.effort, c.effort);
    EXPECT_EQ(p.title, c.title) << c.line;
  }
}

TEST(StateFiles, TaskRecords) {
  struct Case {
    std::string line;
    bool kept;
    std::string status, model, title;
  };
  std::vector<Case> cases{
      {"TASK\t1\t2\tincomplete\tm\te\tDo it", true, "incomplete", "m", "Do it"},
      {"TASK\t1\t2\tfinished\tm\te\tDo\tthat\t", true, "pending", "m", "Do\tthat"},
      {"TASK\t1\tb\tdone\tm\te\tX", false, "", "", ""},
      {"TASK\ta\t1\tdone\tm\te\tX", false, "", "", ""},
      {"TASK\t3\t1\tdone", true, "done", "", ""},
  };
  for (const auto& c : cases) {
    auto t = parse_run(c.line);
    ASSERT_EQ(t.tasks.size(), c.kept ? 1u : 0u) << c.line;
    if (!c.kept) continue;
    EXPECT_EQ(t.tasks[0].status, c.status);
    EXPECT_EQ(t.tasks[0].model, c.model);
    EXPECT_EQ(t.tasks[0].title, c.title) << c.line;
  }
}

TEST(StateFiles, MetaStatusFirstAndLaterLinesWin) {
  auto t = parse_run(
      "META\trun\tA\nMETA\tphase_cur\t" + kDash +
      "\nMETA\t\tignored\nMETA\tstatus\tdone\nUNKNOWN\tx\nMETA\trun\tB\nMETA\tcycle\t2\n");
  ASSERT_EQ(t.meta.size(), 4u);
  EXPECT_EQ(t.meta[0], (std::pair<std::string, std::string>{"status", "running"}));
  EXPECT_EQ(t.meta[1], (std::pair<std::string, std::string>{"run", "B"}));
  EXPECT_EQ(t.meta[2], (std::pair<std::string, std::string>{"phase_cur", ""}));
  EXPECT_EQ(t.meta[3], (std::pair<std::string, std::string>{"cycle", "2"}));
  for (std::string word : {"running", "waiting", "finished", "failed"})
    EXPECT_EQ(parse_run("META\tstatus\t" + word).meta_or_empty("status"), word);
  auto empty = to_json(parse_run(""));
  EXPECT_EQ(empty.dump(), R"({"meta":{"status":"running"},"phases":[],"tasks":[]})");
}

TEST(StateFiles, LiveRecords) {
  auto l = parse_live(
      "PHASE\t3\nPHASE\tnope\nACTIVITY\tlendo\nACTIVITY\tescrevendo\nMODEL\topus\n"
      "TOKENS\t10\t5\t\t\t0.1234567\t1\nLIVE\t1\trunning\tm1\te1\nLIVE\tx\tdone\n"
      "LIVE\t2\tbogus\t\t\nLIVE\t1\tdone\tm2\te2\n");
  EXPECT_FALSE(l.phase.has_value());  // the later, malformed line wins
  EXPECT_EQ(l.activity, "escrevendo");
  EXPECT_EQ(l.model, "opus");
  EXPECT_EQ(l.tokens.in, 10);
  EXPECT_EQ(l.tokens.out, 5);
  EXPECT_EQ(l.tokens.cache_read, 0);
  EXPECT_EQ(l.tokens.cache_create, 0);
  EXPECT_DOUBLE_EQ(l.tokens.cost, 0.1234567);
  EXPECT_TRUE(l.tokens.final);
  ASSERT_EQ(l.live.size(), 3u);
  EXPECT_EQ(l.live[1].status, "pending");
  EXPECT_EQ(to_json(parse_live("")).dump(),
            R"({"phase":null,"activity":"","model":"","tokens":{"in":0,"out":0,"cacheRead":0,)"
            R"("cacheCreate":0,"cost":0,"final":false},"live":[]})");
  EXPECT_FALSE(parse_live("TOKENS\t1\t1\t1\t1\t-2\ttrue").tokens.final);
  EXPECT_EQ(parse_live("TOKENS\t1\t1\t1\t1\t-2\t1").tokens.cost, 0);
}

TEST(StateFiles, MergeTakesLiveViewOfTheCurrentPhase) {
  auto run = parse_run(
      "META\tstatus\twaiting\nMETA\tphase_cur\t1\nMETA\ttokens_in\t100\nMETA\ttokens_out\t20\n"
      "META\ttokens_cache_read\tx\nMETA\tcost_usd\t1\n"
      "PHASE\t1\trunning\t1\trun\told\t\tOne\nPHASE\t2\tpending\t0\t\t\t\tTwo\n"
      "TASK\t1\t1\tdone\ta\t\tT1\nTASK\t1\t2\tpending\ta\t\tT2\nTASK\t1\t3\tpending\ta\tlow\tT3\n"
      "TASK\t2\t1\tpending\ta\t\tU1\n");
  auto live = parse_live(
      "PHASE\t1\nMODEL\tnew\nTOKENS\t10\t5\t\t\t0.1234567\t1\n"
      "LIVE\t1\trunning\tz\tz\nLIVE\t2\trunning\t\t\nLIVE\t3\trunning\tq\tmax\n"
      "LIVE\t3\tincomplete\tr\thigh\n");
  auto m = merge(run, live);
  EXPECT_EQ(m.phases[0].model, "new");
  EXPECT_EQ(m.phases[1].model, "");
  EXPECT_EQ(m.tasks[0].status, "done");  // done stays done whatever LIVE says
  EXPECT_EQ(m.tasks[0].model, "a");
  EXPECT_EQ(m.tasks[1].status, "running");
  EXPECT_EQ(m.tasks[1].model, "a");  // empty live model keeps the task's
  EXPECT_EQ(m.tasks[2].status, "incomplete");
  EXPECT_EQ(m.tasks[2].model, "r");
  EXPECT_EQ(m.tasks[2].effort, "high");
  EXPECT_EQ(m.tasks[3].status, "pending");
  EXPECT_EQ(m.tokens_total, 135);
  EXPECT_DOUBLE_EQ(m.cost_total, 1.1235);
  EXPECT_TRUE(m.waiting);
  EXPECT_EQ(to_json(m)["costTotal"].dump(), "1.1235");
}

TEST(StateFiles, CurrentPhaseFallsBackToMeta) {
  EXPECT_EQ(current_phase(parse_run("META\tphase_cur\t4"), parse_live("")), 4);
  EXPECT_EQ(current_phase(parse_run("META\tphase_cur\t4"), parse_live("PHASE\t2")), 2);
  EXPECT_FALSE(current_phase(parse_run("META\tphase_cur\t" + kDash), parse_live("")));
}

TEST(StateFiles, SnapshotReasons) {
  TempProject p;
  auto missing = load_run_snapshot(p.path(), "r1", "T");
  EXPECT_EQ(missing.dump(), "{\"type\":\"run.snapshot\",\"project\":\"" + p.path() +
                                "\",\"runId\":\"r1\",\"matched\":false,\"reason\":\"missing_state\"}");
  p.write("run.tsv", "META\trun\tr0\n");
  EXPECT_EQ(load_run_snapshot(p.path(), "r1", "T")["reason"], "run_id_mismatch");
  p.write("run.tsv", "META\trun\tr1\nPHASE\t1\tdone\t1\tpass\t\t\tA\n");
  auto ok = load_run_snapshot(p.path(), "r1", "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(ok["matched"], true);
  EXPECT_FALSE(ok.contains("reason"));
  EXPECT_EQ(ok["state"]["live"]["phase"], nullptr);
  EXPECT_EQ(ok["state"]["merged"]["phases"][0]["title"], "A");
  EXPECT_EQ(ok["state"]["ts"], "2026-01-01T00:00:00.000Z");
  // A run file that is there but cannot be read is not "missing".
  std::filesystem::remove(p.dir / ".phases/state/run.tsv");
  std::filesystem::create_directory(p.dir / ".phases/state/run.tsv");
  EXPECT_EQ(load_run_snapshot(p.path(), "r1", "T")["reason"], "read_error");
}

// The snapshot written as text is the event line of the snapshot built as a tree, to
// the byte, whatever the files hold: texts to escape, a live view over the tasks, a
// refusal.
TEST(StateFiles, SnapshotLineIsTheSnapshotsEventLine) {
  const std::string run =
      "META\tstatus\twaiting\nMETA\trun\tr1\nMETA\tphase_cur\t1\nMETA\tcost_usd\t0.12345\n"
      "META\ttokens_in\t12\nMETA\tnota\taspas \" barra \\ a\x01\x7f\n"
      "PHASE\t1\trunning\t2\trun pass\tm1\thigh\tFase \"um\" \xC3\xA7\n"
      "PHASE\t2\tpending\t0\t\t\t\tDois\tcom\ttabs\n"
      "TASK\t1\t1\tpending\t\t\ttarefa com \\ e \"\n"
      "TASK\t1\t2\trunning\tm\te\tação \x1f fim\n"
      "TASK\t1\t3\tdone\t\t\tfeita\n"
      "TASK\t2\t1\tpending\t\t\t\n";
  const std::string live =
      "PHASE\t1\nACTIVITY\tescrevendo \"x\"\nMODEL\tm2\nTOKENS\t1\t2\t3\t4\t0.5\t1\n"
      "LIVE\t1\trunning\tm3\tlow\nLIVE\t3\tpending\t\t\nLIVE\t2\tdone\t\t\n";
  struct Case {
    const char* name;
    std::optional<std::string> run, live;
    bool matched;
    bool live_unreadable = false;
    std::string run_id = "r1";
  } cases[] = {
      {"sem estado", std::nullopt, std::nullopt, false},
      {"outro run", run, live, false, false, "r2"},
      {"com o estado ao vivo", run, live, true},
      {"sem live.tsv", run, std::nullopt, true},
      {"vazio", std::string("META\trun\tr1\n"), std::string(""), true},
      {"live.tsv ilegível", run, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject p;
    make_dirs(p.dir / ".phases/state");
    if (c.run) p.write("run.tsv", *c.run);
    if (c.live) p.write("live.tsv", *c.live);
    if (c.live_unreadable) std::filesystem::create_directory(p.dir / ".phases/state/live.tsv");
    std::string tree_problem, line_problem;
    auto tree = load_run_snapshot(p.path(), c.run_id, "2026-01-01T00:00:00.000Z", &tree_problem);
    EXPECT_EQ(run_snapshot_line(p.path(), c.run_id, "2026-01-01T00:00:00.000Z", &line_problem),
              json_dump(tree) + "\n");
    EXPECT_EQ(line_problem, tree_problem);
    EXPECT_EQ(tree["matched"], c.matched);
  }
}

// The files as read at a run's end spare their parse only while they are unchanged: the
// snapshot is always that of the files.
TEST(StateFiles, SnapshotLineReadsTheFilesAgainWhenTheyChanged) {
  TempProject p;
  p.write("run.tsv", "META\trun\tr1\nTASK\t1\t1\tdone\t\t\tfeita\n");
  p.write("live.tsv", "PHASE\t1\n");
  StateSnapshot at_end = read_state_files(p.path());
  const std::string ts = "2026-01-01T00:00:00.000Z";
  const std::string line = run_snapshot_line(p.path(), "r1", ts);
  EXPECT_EQ(run_snapshot_line(p.path(), "r1", ts, nullptr, &at_end), line);
  p.write("run.tsv", "META\trun\tr1\nTASK\t1\t1\tincomplete\t\t\toutra\n");
  EXPECT_EQ(run_snapshot_line(p.path(), "r1", ts, nullptr, &at_end), run_snapshot_line(p.path(), "r1", ts));
  EXPECT_NE(run_snapshot_line(p.path(), "r1", ts, nullptr, &at_end), line);
  p.write("run.tsv", "META\trun\tr1\nTASK\t1\t1\tdone\t\t\tfeita\n");
  std::filesystem::remove(p.dir / ".phases/state/live.tsv");  // the live file gone since
  EXPECT_EQ(run_snapshot_line(p.path(), "r1", ts, nullptr, &at_end), run_snapshot_line(p.path(), "r1", ts));
  EXPECT_EQ(run_snapshot_line(p.path(), "r1", ts, nullptr, &at_end).find("\"phase\":1,\"activity\""), std::string::npos);
}

// A project may commit anything in place of its state files: only a regular file,
// reached without a link, and not past the size limit is read; anything else is refused
// with the path and why, and a run's reader counts it as missing.
TEST(StateFiles, HostileStateFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& project, const std::filesystem::path& elsewhere)> make;
    std::string why;
  } cases[] = {
      {"link para um arquivo de fora",
       [](auto& p, auto& out) {
         write_file_atomic(out / "run.tsv", "META\trun\tr1\n");
         std::filesystem::create_symlink(out / "run.tsv", p / ".phases/state/run.tsv");
       },
       "/.phases/state/run.tsv é um link simbólico"},
      {"link para um dispositivo",
       [](auto& p, auto&) { std::filesystem::create_symlink("/dev/zero", p / ".phases/state/run.tsv"); },
       "/.phases/state/run.tsv é um link simbólico"},
      {"pasta de estado ligada a outra",
       [](auto& p, auto& out) {
         write_file_atomic(out / "run.tsv", "META\trun\tr1\n");
         std::filesystem::remove_all(p / ".phases/state");
         std::filesystem::create_directory_symlink(out, p / ".phases/state");
       },
       "/.phases/state/run.tsv passa por um link simbólico"},
      {"pasta .phases ligada a outra",
       [](auto& p, auto& out) {
         make_dirs(out / "state");
         write_file_atomic(out / "state/run.tsv", "META\trun\tr1\n");
         std::filesystem::remove_all(p / ".phases");
         std::filesystem::create_directory_symlink(out, p / ".phases");
       },
       "/.phases/state/run.tsv passa por um link simbólico"},
      {"fila",
       [](auto& p, auto&) { ASSERT_EQ(::mkfifo((p / ".phases/state/run.tsv").c_str(), 0600), 0); },
       "/.phases/state/run.tsv não é um arquivo comum"},
      {"enorme",
       [](auto& p, auto&) {
         write_file_atomic(p / ".phases/state/run.tsv", "META\trun\tr1\n");
         std::filesystem::resize_file(p / ".phases/state/run.tsv", 16 * 1024 * 1024 + 1);
       },
       "/.phases/state/run.tsv passa do limite de 16 MiB"},
      {"live.tsv ligado para fora",
       [](auto& p, auto& out) {
         write_file_atomic(p / ".phases/state/run.tsv", "META\trun\tr1\n");
         write_file_atomic(out / "live.tsv", "PHASE\t1\n");
         std::filesystem::create_symlink(out / "live.tsv", p / ".phases/state/live.tsv");
       },
       "/.phases/state/live.tsv é um link simbólico"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject p, elsewhere;
    make_dirs(p.dir / ".phases/state");
    c.make(p.dir, elsewhere.dir);
    std::string problem;
    auto reply = load_run_snapshot(p.path(), "r1", "T", &problem);
    EXPECT_EQ(reply["matched"], false);
    EXPECT_EQ(reply["reason"], "read_error");
    EXPECT_EQ(problem, p.path() + c.why);
    auto seen = read_state_files(p.path());
    EXPECT_FALSE(c.why.find("run.tsv") != std::string::npos && seen.run_text);
    EXPECT_FALSE(seen.live_text);
  }
}

TEST(StateFiles, ReadStateFilesCountsUnreadableAsMissing) {
  TempProject p;
  auto none = read_state_files(p.path());
  EXPECT_FALSE(none.run_text);
  EXPECT_FALSE(none.live_text);
  p.write("live.tsv", "PHASE\t2\n");
  auto only_live = read_state_files(p.path());
  EXPECT_FALSE(only_live.run_text);
  EXPECT_EQ(only_live.live.phase, 2);
}

TEST(StateFiles, RunTimeText) {
  EXPECT_EQ(run_time_text(1767225600000 + 45296789), "2026-01-01T12:34:56.789Z");
  EXPECT_EQ(run_time_text(5), "1970-01-01T00:00:00.005Z");
}

}  // namespace
}  // namespace nv::core
