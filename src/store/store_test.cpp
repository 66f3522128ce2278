/*
 * Exercises store_open and Store::with against real files in temporary directories. Old layouts
 * are written with plain SQL, opened through the store, and then inspected over separate
 * connections, so the checks see what reached the file. The lock tests separate ordinary failures
 * from those that poison the store. The process tests fork children that migrate or lock the same
 * file, using pipes to fix the order of events where it matters.
 */
#include "src/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "src/store/test_support.h"

using namespace nv::store;
using namespace nv::store::testing;

namespace {

// Joins the names in declaration order, such as "key,value", so a comparison checks order as well
// as presence. A missing table gives an empty string, which the migration test relies on.
std::string column_names(const std::string& file, const std::string& table) {
  Db db = Db::open(file);
  std::string out;
  for (const auto& c : table_columns(db, table)) out += (out.empty() ? "" : ",") + c.name;
  return out;
}

// Captures the definitions and the version but no rows. Sorting by type and name makes two
// captures comparable as plain strings.
std::string schema_text(const std::string& file) {
  std::string out;
  for (const auto& r : raw_rows(file, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) out += r + "\n";
  return out + "user_version=" + raw_one(file, "PRAGMA user_version");
}

// The last three names are added by ALTER TABLE and so follow the 14 original columns, in the
// order migrate_once adds them. Reordering those calls would break this comparison for new files.
const char* kRunsCols =
    "id,project_path,run_id,input,engine,options_json,started_at,ended_at,status,tokens_in,tokens_out,"
    "tokens_cache_read,tokens_cache_create,cost_usd,origin,model,card_id";
// The first ten columns come from the base table or its rebuild; the last four are appended by
// later steps.
const char* kSessionsCols =
    "id,project_path,command,session_id,model,started_at,ended_at,cost_usd,tokens_json,engine,card_id,"
    "worktree_path,title,conversation_id";

// The first published layout: runs without origin, sessions requiring a cost.
const char* kOldestRuns = R"sql(
CREATE TABLE projects (path TEXT PRIMARY KEY NOT NULL, last_opened_at INTEGER NOT NULL);
CREATE TABLE prefs (key TEXT PRIMARY KEY NOT NULL, value_json TEXT NOT NULL);
CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, project_path TEXT NOT NULL, run_id TEXT NOT NULL,
  input TEXT NOT NULL, engine TEXT NOT NULL, options_json TEXT NOT NULL DEFAULT '{}', started_at INTEGER NOT NULL,
  ended_at INTEGER, status TEXT NOT NULL CHECK (status IN ('running', 'finished', 'failed', 'cancelado')),
  tokens_in INTEGER NOT NULL DEFAULT 0, tokens_out INTEGER NOT NULL DEFAULT 0,
  tokens_cache_read INTEGER NOT NULL DEFAULT 0, tokens_cache_create INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0);
INSERT INTO runs (id, project_path, run_id, input, engine, started_at, status, tokens_in)
  VALUES (3, '/p', 'run-0101-000000', 'PHASES.md', 'claude', 50, 'finished', 12);
)sql";

// The NOT NULL cost forces the rebuild, and the missing engine makes it fill in 'claude'. The gap
// between ids 7 and 9 would expose renumbering, and row 9 carries NULLs that must survive the
// copy.
const char* kOldSessionsNoEngine = R"sql(
CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, project_path TEXT NOT NULL, command TEXT NOT NULL,
  session_id TEXT, model TEXT, started_at INTEGER NOT NULL, ended_at INTEGER, cost_usd REAL NOT NULL,
  tokens_json TEXT NOT NULL DEFAULT '{}');
INSERT INTO sessions VALUES (7, '/p', 'chat', 's1', 'm1', 100, 200, 0.5, '{"a":1}');
INSERT INTO sessions VALUES (9, '/q', 'init', NULL, NULL, 300, NULL, 0, '{}');
)sql";

// Also forces the rebuild, but the engines differ from the default, so a copy that wrote 'claude'
// everywhere would be noticed.
const char* kOldSessionsWithEngine = R"sql(
CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, project_path TEXT NOT NULL, command TEXT NOT NULL,
  session_id TEXT, model TEXT, started_at INTEGER NOT NULL, ended_at INTEGER, cost_usd REAL NOT NULL,
  tokens_json TEXT NOT NULL DEFAULT '{}', engine TEXT NOT NULL DEFAULT 'claude');
INSERT INTO sessions VALUES (7, '/p', 'chat', 's1', 'm1', 100, 200, 0.5, '{"a":1}', 'codex');
INSERT INTO sessions VALUES (9, '/q', 'init', NULL, NULL, 300, NULL, 0, '{}', 'cursor');
)sql";

}  // namespace

TEST(StoreOpen, FreshDirectoryGetsTheWholeSchema) {
  TempDir t;
  std::string dir = t.path + "/a/b/data";  // missing parents are created
  auto store = store_open(dir);
  std::string file = dir + "/norvane.sqlite";
  EXPECT_EQ(raw_one(file, "PRAGMA user_version"), "5");
  // WAL mode is recorded in the file, so a separate connection can see it.
  EXPECT_EQ(raw_one(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(column_names(file, "runs"), kRunsCols);
  EXPECT_EQ(column_names(file, "sessions"), kSessionsCols);
  EXPECT_EQ(column_names(file, "projects"), "path,last_opened_at");
  EXPECT_EQ(column_names(file, "prefs"), "key,value_json");
  EXPECT_EQ(column_names(file, "app_state"), "key,value");
  EXPECT_EQ(column_names(file, "run_phases"), "id,run_row_id,num,title,status,attempt,model,effort");
  EXPECT_EQ(column_names(file, "worktrees"),
            "id,project_path,path,branch,base_branch,base_commit,kind,command,execution_id,status,outcome,"
            "created_at,ended_at");
  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have a NULL sql and are
  // filtered out, leaving the ones created by name.
  EXPECT_EQ(raw_rows(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"runs_project_started", "sessions_conversation", "sessions_project_started",
                                      "worktrees_project_created"}));
  // The connection settings of the store's own connection.
  store->with([](Db& db) {
    // Both settings belong to a connection, so they have to be read through the store; a second
    // connection would report its own values.
    auto fk = db.prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.get_int(0), 1);
    auto bt = db.prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(bt.step());
    EXPECT_EQ(bt.get_int(0), 5000);
  });
}

// Only the user may read the store: the folder, the database and its journal files,
// whatever the process's umask lets through.
TEST(StoreOpen, TheDatabaseIsPrivate) {
  TempDir t;
  // A fixed umask of 022 would leave files created as 0644 readable by others. Under an inherited
  // 077 the test would pass even if the store never asked for private modes.
  mode_t before = ::umask(022);
  std::string dir = t.path + "/dados";
  auto store = store_open(dir);
  // The store stays open until the end of the test because SQLite normally removes the "-wal" and
  // "-shm" files when the last connection closes.
  store->with([](Db& db) { db.exec("INSERT INTO prefs (key, value_json) VALUES ('k', '1')"); });
  ::umask(before);
  auto mode = [](const std::string& p) {
    struct stat st{};
    // 01000 lies outside the 0777 mask, so a missing file can never match an expected mode.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000u;
  };
  EXPECT_EQ(mode(dir), 0700u);
  for (const char* f : {"/norvane.sqlite", "/norvane.sqlite-wal", "/norvane.sqlite-shm"}) EXPECT_EQ(mode(dir + f), 0600u) << f;
}

TEST(StoreOpen, SecondOpenChangesNothing) {
  TempDir t;
  // The returned pointer is dropped at the end of the statement, so the first connection is closed
  // before the second open.
  store_open(t.path);
  std::string before = schema_text(t.db());
  store_open(t.path);
  EXPECT_EQ(schema_text(t.db()), before);
}

TEST(StoreOpen, CheckConstraintsGuardTheStoredWords) {
  TempDir t;
  auto store = store_open(t.path);
  // Each row is valid except for one word or number: 'cancelled' where the schema stores
  // 'cancelado', origin 'web', attempt -1, and 'other' in the seventh column of worktrees, which
  // is kind.
  struct Case {
    const char* sql;
  } cases[] = {
      {"INSERT INTO runs (project_path, run_id, input, engine, started_at, status) VALUES ('/p','r','i','e',1,'cancelled')"},
      {"INSERT INTO runs (project_path, run_id, input, engine, started_at, status, origin) VALUES ('/p','r','i','e',1,'running','web')"},
      {"INSERT INTO run_phases (run_row_id, num, status, attempt) VALUES (1, 1, 'done', -1)"},
      {"INSERT INTO worktrees VALUES ('w','/p','/w','b','main','c','other',NULL,NULL,'ativa',NULL,1,NULL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // One store serves all the cases, since a StoreError does not poison it.
    EXPECT_THROW(store->with([&](Db& db) { db.exec(c.sql); }), StoreError);
  }
}

// One starting file for the migration test. `setup` is the SQL that builds it before the store
// first sees it. `name` becomes part of the test's name, so it may hold only letters and digits
// here, without spaces or punctuation.
struct OldShape {
  const char* name;
  std::string setup;
  std::vector<std::pair<std::string, std::vector<std::string>>> expect;  // query -> rows
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const OldShape& s, std::ostream* os) { *os << s.name; }

class OldShapes : public ::testing::TestWithParam<OldShape> {};

TEST_P(OldShapes, MigrateToTheCurrentSchemaKeepingRows) {
  const auto& shape = GetParam();
  TempDir t;
  // The file is built first, so store_open meets an existing database instead of making one.
  raw_exec(t.db(), shape.setup);
  store_open(t.path);
  EXPECT_EQ(column_names(t.db(), "runs"), kRunsCols);
  EXPECT_EQ(column_names(t.db(), "sessions"), kSessionsCols);
  // For files marked version 5 or 7 the base schema is skipped, so projects and prefs come from
  // the setup, while the other three tables are created by the store.
  for (const char* table : {"projects", "prefs", "app_state", "run_phases", "worktrees"})
    EXPECT_FALSE(column_names(t.db(), table).empty()) << table;
  for (const auto& [query, rows] : shape.expect) EXPECT_EQ(raw_rows(t.db(), query), rows) << query;
  // A further open finds nothing left to do.
  std::string before = schema_text(t.db());
  store_open(t.path);
  EXPECT_EQ(schema_text(t.db()), before);
}

// The cases vary the version and the shape independently: a file marked 5 can still lack columns
// and must gain them. Files without a version start at 0 and end at 5, as does the one marked 2,
// while 7 is kept. A NOT NULL cost leads to the rebuild; a nullable cost without an engine leads
// to the plain ALTER, which gives session 2 the engine 'claude' and leaves its NULL cost alone. An
// integer 0 stored in cost_usd reads back as 0.0 because the column is REAL.
INSTANTIATE_TEST_SUITE_P(
    Store, OldShapes,
    ::testing::Values(
        OldShape{"VersionFiveRunsWithoutOrigin",
                 std::string(kOldestRuns) + kOldSessionsWithEngine + "PRAGMA user_version = 5;",
                 {{"SELECT id, run_id, status, tokens_in, origin, model, card_id FROM runs",
                   {"3|run-0101-000000|finished|12|∅|∅|∅"}},
                  {"PRAGMA user_version", {"5"}}}},
        OldShape{"VersionFiveSessionsWithoutTitle",
                 "PRAGMA user_version = 5;"
                 "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, project_path TEXT NOT NULL, "
                 "command TEXT NOT NULL, session_id TEXT, model TEXT, started_at INTEGER NOT NULL, ended_at INTEGER, "
                 "cost_usd REAL, tokens_json TEXT NOT NULL DEFAULT '{}', engine TEXT NOT NULL DEFAULT 'claude', "
                 "card_id TEXT NULL, worktree_path TEXT NULL);"
                 "INSERT INTO sessions VALUES (4, '/p', 'chat', 's', 'm', 10, 20, 1.5, '{}', 'codex', 'c1', '/w');" +
                     std::string(kOldestRuns),
                 {{"SELECT id, engine, card_id, worktree_path, title, conversation_id FROM sessions",
                   {"4|codex|c1|/w|∅|∅"}},
                  {"SELECT name FROM sqlite_master WHERE name = 'sessions_conversation'", {"sessions_conversation"}}}},
        OldShape{"SessionsRequiringCostWithoutEngineAreRebuilt", std::string(kOldestRuns) + kOldSessionsNoEngine,
                 {{"SELECT id, project_path, command, session_id, model, started_at, ended_at, cost_usd, "
                   "tokens_json, engine FROM sessions ORDER BY id",
                   {"7|/p|chat|s1|m1|100|200|0.5|{\"a\":1}|claude", "9|/q|init|∅|∅|300|∅|0.0|{}|claude"}},
                  {"SELECT \"notnull\" FROM pragma_table_info('sessions') WHERE name = 'cost_usd'", {"0"}},
                  {"SELECT name FROM sqlite_master WHERE name = 'sessions_project_started'",
                   {"sessions_project_started"}},
                  {"PRAGMA user_version", {"5"}}}},
        OldShape{"SessionsRequiringCostKeepTheirEngine", std::string(kOldestRuns) + kOldSessionsWithEngine,
                 {{"SELECT id, engine, cost_usd FROM sessions ORDER BY id", {"7|codex|0.5", "9|cursor|0.0"}},
                  {"SELECT \"notnull\" FROM pragma_table_info('sessions') WHERE name = 'cost_usd'", {"0"}}}},
        OldShape{"SessionsWithoutEngineGainIt",
                 std::string(kOldestRuns) +
                     "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, project_path TEXT NOT NULL, "
                     "command TEXT NOT NULL, session_id TEXT, model TEXT, started_at INTEGER NOT NULL, "
                     "ended_at INTEGER, cost_usd REAL, tokens_json TEXT NOT NULL DEFAULT '{}');"
                     "INSERT INTO sessions VALUES (2, '/p', 'chat', NULL, NULL, 1, NULL, NULL, '{}');"
                     "PRAGMA user_version = 2;",
                 {{"SELECT id, engine, cost_usd FROM sessions", {"2|claude|∅"}}, {"PRAGMA user_version", {"5"}}}},
        OldShape{"NewerVersionIsKept",
                 std::string(kOldestRuns) + kOldSessionsWithEngine + "PRAGMA user_version = 7;",
                 {{"PRAGMA user_version", {"7"}}, {"SELECT id, origin FROM runs", {"3|∅"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreOpen, DataDirectoryThatCannotBeCreated) {
  TempDir t;
  // A regular file in the middle of the path makes directory creation fail whatever the user's
  // permissions, so this also works for root.
  nv::write_file_atomic(t.path + "/file", "x");
  std::string dir = t.path + "/file/data";
  try {
    store_open(dir);
    FAIL() << "opened under a regular file";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "não foi possível criar " + dir + ": Not a directory");
  }
}

TEST(StoreOpen, FileThatIsNotADatabaseIsReported) {
  TempDir t;
  // SQLite does not check the header when opening, so the error surfaces at the first statement
  // that reads the file, the journal-mode switch. Its text is not retryable, so it is thrown
  // without using up the retry window.
  nv::write_file_atomic(t.db(), std::string(4096, 'x'));
  try {
    store_open(t.path, {.busy_timeout_ms = 100, .retry_window = std::chrono::milliseconds(100)});
    FAIL() << "opened a file that is not a database";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "pragma journal_mode: file is not a database");
  }
}

TEST(StoreLock, AHolderThatBreaksDownPoisonsEveryLaterOperation) {
  TempDir t;
  auto store = store_open(t.path);
  EXPECT_THROW(store->with([](Db&) -> int { throw std::logic_error("holder broke down"); }), std::logic_error);
  // The second round shows that the refusal is lasting: being turned away does not clear the flag.
  for (int i = 0; i < 2; ++i) {
    try {
      store->with([](Db& db) { db.exec("SELECT 1"); });
      FAIL() << "lock still usable";
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), kPoisonedText);
    }
  }
}

TEST(StoreLock, AnOrdinaryFailureLeavesTheLockUsable) {
  TempDir t;
  auto store = store_open(t.path);
  // The missing table produces a StoreError, which Store::with passes on without setting the
  // poison flag.
  EXPECT_THROW(store->with([](Db& db) { db.exec("SELECT * FROM nowhere"); }), StoreError);
  EXPECT_NO_THROW(store->with([](Db& db) { db.exec("SELECT 1"); }));
}

// ---- several processes on one file ----

namespace {

// Waits for a child and returns what it wrote to its pipe and its exit status.
std::pair<int, std::string> reap(pid_t pid, int fd) {
  // The pipe is drained to its end before waitpid, so a child with a long message cannot block on
  // a full pipe while the parent waits for it to exit.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 128 stands for a child ended by a signal; the children here otherwise exit with 0 or 1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, out};
}

}  // namespace

TEST(StoreProcesses, TwoProcessesMigratingAnOldFileAtOnceBothSucceed) {
  // Three children race in every round, and the eight rounds give different interleavings a
  // chance. The ones that lose a step see a locked database or a duplicate column and must recover
  // by retrying.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir t;
    raw_exec(t.db(), std::string(kOldestRuns) + kOldSessionsNoEngine);
    // Nothing is ever written to this pipe. The children block reading it until the last write end
    // is closed, which is why each child first closes its own copy of gate[1]; holding it would
    // keep that child waiting forever.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> kids;
    for (int k = 0; k < 3; ++k) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      pid_t pid = ::fork();
      // The child opens its own connection after the fork, as SQLite connections must not be
      // carried across one. It leaves through _exit, so the destructors and exit handlers copied
      // from the test process do not run in it.
      if (pid == 0) {
        ::close(gate[1]);
        ::close(out[0]);
        char c;
        (void)!::read(gate[0], &c, 1);  // released together when the gate closes
        int code = 0;
        try {
          store_open(t.path);
        } catch (const std::exception& e) {
          (void)!::write(out[1], e.what(), std::strlen(e.what()));
          code = 1;
        }
        ::_exit(code);
      }
      ::close(out[1]);
      // The parent has already closed its write end, so the next child does not inherit it.
      // Otherwise reap would not see the end of this pipe until that sibling had exited too.
      kids.push_back({pid, out[0]});
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (auto [pid, fd] : kids) {
      auto [code, text] = reap(pid, fd);
      EXPECT_EQ(code, 0) << text;
    }
    EXPECT_EQ(column_names(t.db(), "sessions"), kSessionsCols);
    // Both rows appear once with their original ids, so competing rebuilds neither lost nor
    // doubled them.
    EXPECT_EQ(raw_rows(t.db(), "SELECT id, engine FROM sessions ORDER BY id"),
              (std::vector<std::string>{"7|claude", "9|claude"}));
  }
}

namespace {

// A child that holds the write lock of the file until told to let go.
struct LockHolder {
  pid_t pid = -1;
  int release = -1;

  // Returns only once the child has sent its byte, which it does after taking the lock, so callers
  // can rely on the lock being held. The file must already contain the prefs table.
  explicit LockHolder(const std::string& file) {
    int ready[2], rel[2];
    if (::pipe(ready) != 0 || ::pipe(rel) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(rel[1]);
      Db db = Db::open(file);
      // BEGIN IMMEDIATE takes the write lock at once, and the uncommitted row lets a later check
      // confirm that the holder's work was kept.
      db.exec("BEGIN IMMEDIATE; INSERT INTO prefs (key, value_json) VALUES ('held', 'true');");
      (void)!::write(ready[1], "r", 1);
      char c;
      (void)!::read(rel[0], &c, 1);
      db.exec("COMMIT");
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(rel[0]);
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    release = rel[1];
  }
  // Closing the pipe ends the child's read and lets it commit. This does not wait for the commit,
  // so the next open may still meet the lock briefly. Setting -1 makes a second call harmless, as
  // happens when the destructor follows an explicit release.
  void let_go() {
    if (release >= 0) ::close(release);
    release = -1;
  }
  ~LockHolder() {
    // The release must come before waitpid, or the child would wait for the pipe and the parent
    // for the child.
    let_go();
    int st;
    ::waitpid(pid, &st, 0);
  }
};

// WAL lets others read while a writer holds the lock, and version 5 skips both the base schema and
// the version update. The first write an open attempts is therefore the ALTER that adds
// runs.origin, which fixes the step named in the error.
void make_wal_file_needing_columns(const std::string& file) {
  raw_exec(file, std::string("PRAGMA journal_mode = WAL;") + kOldestRuns + kOldSessionsWithEngine +
                     "PRAGMA user_version = 5;");
}

}  // namespace

TEST(StoreProcesses, OpenFailsWithTheStepTextWhenAWriterKeepsTheLock) {
  TempDir t;
  make_wal_file_needing_columns(t.db());
  LockHolder holder(t.db());
  try {
    store_open(t.path, {.busy_timeout_ms = 100, .retry_window = std::chrono::milliseconds(200)});
    FAIL() << "opened while another process held the write lock";
  } catch (const StoreError& e) {
    std::string text = e.what();
    // rfind with position 0 tests for a prefix; the engine's own text follows it.
    EXPECT_EQ(text.rfind("runs.origin: ", 0), 0u) << text;
    EXPECT_NE(text.find("database is locked"), std::string::npos) << text;
  }
  holder.let_go();
  // The failed open left the file as it was; the next one completes it.
  EXPECT_NO_THROW(store_open(t.path));
  EXPECT_EQ(column_names(t.db(), "runs"), kRunsCols);
}

TEST(StoreProcesses, OpenWaitsForAWriterThatLetsGo) {
  TempDir t;
  make_wal_file_needing_columns(t.db());
  LockHolder holder(t.db());
  std::string error;
  std::thread opener([&] {
    try {
      // The default waits of 5000 ms comfortably exceed the 300 ms hold. Exceptions are caught
      // here because one escaping a thread would end the process.
      store_open(t.path);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  // However far the opener got, it either waits on the lock or has not reached it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.let_go();
  opener.join();
  // `error` is read only after join, so the two threads never touch it at the same time.
  EXPECT_EQ(error, "");
  EXPECT_EQ(column_names(t.db(), "runs"), kRunsCols);
  EXPECT_EQ(raw_one(t.db(), "SELECT value_json FROM prefs WHERE key = 'held'"), "true");
}
