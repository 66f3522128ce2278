// The subcommands as a user runs them: the built executable in a temporary project
// and data directory, with this test holding the run lock as the run's owner would.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "src/cli/run_session.h"
#include "src/core_link/run_lock.h"
#include "src/store/history.h"
#include "tests/support/temp_dir.h"

using namespace nv;

namespace {

// A private project folder and data folder for one test, with ways to run the built executable
// against them and to hold the project's run lock. The members are initialised in the order they
// are declared, so `folder` must stay first: `dir` is read from it, then `project` and `data` from
// `dir`.
struct Env {
  nv::testing::TempDir folder{"nv-cli"};
  std::string dir = folder.str(), project = dir + "/projeto", data = dir + "/dados";
  Env() {
    make_dirs(project);
    make_dirs(data);
  }
  // Without a data folder: neither NORVANE_DATA_DIR nor HOME says where it is.
  ProcessResult run(std::vector<std::string> args, bool no_data = false) const {
    ProcessSpec s;
    s.argv = {std::string(NV_TEST_BUILD_DIR) + "/norvane"};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.cwd = project;
    if (!no_data) s.env_set = {{"NORVANE_DATA_DIR", data}};
    // Colour and display settings of the machine running the tests must not reach the child, since
    // the tests compare its output as exact text.
    s.env_unset = {"NO_COLOR", "DISPLAY", "WAYLAND_DISPLAY"};
    // XDG_DATA_HOME goes too, so that no value inherited from the test's own environment can stand
    // in for the two named above.
    if (no_data) s.env_unset.insert(s.env_unset.end(), {"NORVANE_DATA_DIR", "HOME", "XDG_DATA_HOME"});
    s.timeout = std::chrono::seconds(60);
    return run_process(s);
  }
  // Takes the lock in the name of this test process. The caller must keep the guard in a local for
  // as long as the run is to look active. With an empty `run_id` the lock is held but no run is
  // recorded in it; otherwise the run is recorded without a process group, which the forced cancel
  // tests build on.
  std::unique_ptr<core_link::RunLockGuard> hold(const std::string& origin, const std::string& run_id) const {
    auto r = core_link::run_lock_acquire(data, canonical_path(project)->string(), origin, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(r.guard) << r.error;
    if (r.guard && !run_id.empty()) core_link::run_lock_record_started(*r.guard, run_id, std::nullopt);
    return std::move(r.guard);
  }
};

}  // namespace

TEST(CliCommands, MissingProjectFolderIsAUsageStatus) {
  Env e;
  for (const char* cmd : {"status", "logs", "cancel"}) {
    auto r = e.run({"-C", e.dir + "/nao-existe", cmd});
    EXPECT_EQ(r.exit_code, 2) << cmd;
    // `rfind(text, 0)` can match only at position 0, so this is a "starts with" check; the rest of
    // the message holds a path that varies.
    EXPECT_EQ(r.err.rfind("norvane: pasta `", 0), 0u) << cmd << r.err;
  }
}

TEST(CliCommands, EveryCommandSaysWhenThereIsNoDataFolder) {
  Env e;
  for (const char* cmd : {"status", "logs", "cancel", "history", "engines", "update"}) {
    auto r = e.run({cmd}, true);
    EXPECT_EQ(r.exit_code, 1) << cmd;
    EXPECT_EQ(r.err, "norvane: diretório de dados indisponível (defina NORVANE_DATA_DIR ou HOME)\n") << cmd;
  }
  // In verbose mode the folder found is named once, before anything else is said of it.
  for (const char* cmd : {"status", "logs", "cancel", "history"}) {
    auto r = e.run({"-v", cmd});
    EXPECT_EQ(r.err.find("norvane: data dir: " + e.data + "\n"), 0u) << cmd << r.err;
    // "norvane: " takes positions 0 to 8, so the first "data dir:" starts at 9. Searching from 10
    // passes over it and finds only a second mention.
    EXPECT_EQ(r.err.find("data dir:", 10), std::string::npos) << cmd << r.err;
  }
}

// Having no active run is a normal answer for status (0, or a null in JSON), but a failure for
// logs and cancel, which need a run to act on.
TEST(CliCommands, NothingActive) {
  Env e;
  auto st = e.run({"status"});
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_EQ(st.out, "nenhum run ativo\n");
  auto js = e.run({"--json", "status"});
  EXPECT_EQ(js.out, "{\"project\":\"" + canonical_path(e.project)->string() + "\",\"active\":null}\n");
  for (const char* cmd : {"logs", "cancel"}) {
    auto r = e.run({cmd});
    EXPECT_EQ(r.exit_code, 1) << cmd;
    EXPECT_EQ(r.err, "norvane: nenhum run ativo\n") << cmd;
  }
}

TEST(CliCommands, StatusFromTheLockWithoutRunIdStartsNoCore) {
  Env e;
  auto guard = e.hold("gui", "");
  auto r = e.run({"-q", "status"});
  EXPECT_EQ(r.exit_code, 0);
  // The run id is empty, so the line opens with the space before the origin. The comparison stops
  // at the start time, which differs on each run.
  EXPECT_EQ(r.out.rfind(" (gui) — running\ntokens: 0 — custo: US$ 0.0000\ninício: ", 0), 0u) << r.out;
}

TEST(CliCommands, LogsOfDesktopAndCommandLineRuns) {
  Env e;
  {
    // The inner scope ends this guard before the next `hold`, which needs the lock of the same
    // project.
    auto guard = e.hold("gui", "run-gui");
    for (auto args : {std::vector<std::string>{"logs"}, std::vector<std::string>{"logs", "run-gui"}}) {
      auto r = e.run(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "norvane: run iniciado pela GUI; log indisponível\n");
    }
  }
  auto guard = e.hold("cli", "run-cli");
  auto missing = e.run({"logs"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind("norvane: log de run-cli não encontrado (", 0), 0u) << missing.err;
  auto path = cli::run_log_file_path(e.data, e.project, "run-cli");
  make_dirs(path.parent_path());
  // Colour codes and a last line without a newline: the output below must lose the first and gain
  // the second.
  write_file_atomic(path, "\x1b[32mverde\x1b[0m\nsem fim");
  auto q = e.run({"-q", "logs"});
  EXPECT_EQ(q.exit_code, 0);
  EXPECT_EQ(q.out, "verde\nsem fim\n");
  auto j = e.run({"--json", "logs", "run-cli"});
  EXPECT_EQ(j.out.rfind(R"({"event":"log","runId":"run-cli","line":"verde","phase":null,"ts":")", 0), 0u) << j.out;
  // Following a run that is still active ends once its owner lets go; lines written
  // before the release are all printed whatever the timing.
  std::thread owner([&] {
    // The pause lets the follower meet the unfinished "sem fim" first. It must not print that as a
    // line of its own, because the appended text completes it to "sem fim e mais". The append has
    // to come before the release, which is what ends the following.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    append_file(path, " e mais\n");
    guard->release();
  });
  auto f = e.run({"logs", "-f", "run-cli"});
  owner.join();
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out, "verde\nsem fim e mais\n");
}

TEST(CliCommands, LogsReadsOnlyFilesOfTheLogFolder) {
  Env e;
  // Built by the same function that places real logs, so the file exists just where an unchecked
  // "../segredo" would lead. The refusal below therefore comes from the id and not from a file
  // that isn't there.
  auto outside = cli::run_log_file_path(e.data, e.project, "../segredo");
  make_dirs(outside.parent_path());
  write_file_atomic(outside, "fora da pasta de logs\n");
  for (const char* id : {"../segredo", "..", ".", "a/b", "/etc/passwd"}) {
    auto r = e.run({"logs", id});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.out, "") << id;
    EXPECT_EQ(r.err, std::string("norvane: id de run inválido: ") + id + "\n") << id;
  }
}

// The test plays both sides: a thread answers the request as the run's owner would, while the
// command waits for the outcome and prints it from the history row, hence the 100 and 200 in the
// expected output.
TEST(CliCommands, CancelByRequestReachesACooperativeOwner) {
  Env e;
  auto guard = e.hold("cli", "run-1");
  auto store = store::store_open(e.data);
  store::RunRecord rec;
  rec.project_path = canonical_path(e.project)->string();
  rec.run_id = "run-1";
  rec.input = "PHASES.md";
  rec.engine = "codex";
  rec.started_at = 100;
  rec.origin = "cli";
  auto row = store::history_insert_run(*store, rec);

  // The owner thread isn't running yet, so a wrong id has to be turned down without waiting for an
  // answer.
  auto wrong = e.run({"cancel", "run-9"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err, "norvane: run-9 não é o run ativo desta pasta (ativo: run-1)\n");

  std::atomic<bool> stop{false};
  std::thread owner([&] {
    while (!stop) {
      // The row gets its final status while the lock is still held, so whoever sees the lock free
      // finds the run already closed in the history.
      if (core_link::run_lock_cancel_requested(*guard)) {
        core_link::run_lock_ack_cancel(*guard);
        store::RunUpdate up;
        up.status = "cancelado";
        up.ended_at = 200;
        up.tokens_in = 5;
        // A negative count is left out of the total: the output shows 5, where a plain sum would
        // give 4.
        up.tokens_out = -1;
        store::history_apply_run_update(*store, row, up);
        guard->release();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto r = e.run({"--json", "cancel"});
  // Ends the owner's loop even when the command returned without asking for a cancel; otherwise
  // the join would never come back.
  stop = true;
  owner.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"runId\":\"run-1\",\"status\":\"cancelado\",\"forced\":false,\"startedAt\":100,\"endedAt\":200,"
            "\"tokensTotal\":5,\"costUsd\":0.0}\n");
}

TEST(CliCommands, ForcedCancelOfAGroupThatAlreadyEnded) {
  Env e;
  // A child that has ended and been waited for leaves a number with no process group behind it,
  // which is what the forced cancel must notice before it signals.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto guard = e.hold("cli", "run-3");
  // Records the run again, this time with a group, over the entry `hold` made without one.
  core_link::run_lock_record_started(*guard, "run-3", static_cast<std::int64_t>(gone));
  auto r = e.run({"cancel", "--force"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "norvane: run-3: o grupo do developer.sh já terminou; nada foi sinalizado\n");
}

TEST(CliCommands, ForcedCancelRefusesWithoutAProcessGroup) {
  Env e;
  auto guard = e.hold("cli", "run-2");
  // Here the lock names a run but no group, so there is nothing to signal and the text differs
  // from that of a group that has ended.
  auto r = e.run({"cancel", "--force"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "norvane: run-2 ainda não registrou o grupo do developer.sh; nada foi sinalizado\n");
}
