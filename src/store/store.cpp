/*
 * Opens the database and brings whatever schema it finds up to the current one in a fixed order:
 * private directory and file, connection, busy timeout, WAL, foreign keys, migrations, and only
 * then a Store that takes over the connection. Beyond the first tables, migration steps compare
 * the live schema with what is wanted instead of relying on the version number, so a pass can stop
 * part way and be run again. Errors gain a prefix naming the failed step, and the retry loop
 * judges by their text whether another try makes sense.
 */
#include "src/store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/fs.h"

namespace nv::store {

namespace {

// Holds the first layout only. Columns such as runs.origin and sessions.title are absent because
// migrate_once appends them with ALTER TABLE, to new and old files alike; adding one here would
// give new files a different column order. IF NOT EXISTS lets this run over an unversioned file
// whose tables already exist, and those keep their old shape until the later steps.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  path TEXT PRIMARY KEY NOT NULL,
  last_opened_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS prefs (
  key TEXT PRIMARY KEY NOT NULL,
  value_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_path TEXT NOT NULL,
  run_id TEXT NOT NULL,
  input TEXT NOT NULL,
  engine TEXT NOT NULL,
  options_json TEXT NOT NULL DEFAULT '{}',
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  status TEXT NOT NULL CHECK (status IN ('running', 'finished', 'failed', 'cancelado')),
  tokens_in INTEGER NOT NULL DEFAULT 0,
  tokens_out INTEGER NOT NULL DEFAULT 0,
  tokens_cache_read INTEGER NOT NULL DEFAULT 0,
  tokens_cache_create INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS runs_project_started ON runs (project_path, started_at DESC);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_path TEXT NOT NULL,
  command TEXT NOT NULL,
  session_id TEXT,
  model TEXT,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  cost_usd REAL,
  tokens_json TEXT NOT NULL DEFAULT '{}',
  engine TEXT NOT NULL DEFAULT 'claude'
);
CREATE INDEX IF NOT EXISTS sessions_project_started ON sessions (project_path, started_at DESC);
)sql";

// card_id, worktree_path, title and conversation_id are left out because migrate_once adds them
// after the rebuild. IF NOT EXISTS is not needed: the rebuild runs inside a transaction, so a
// failed try leaves no sessions_new behind.
constexpr const char* kSessionsRebuildTable = R"sql(
CREATE TABLE sessions_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_path TEXT NOT NULL,
  command TEXT NOT NULL,
  session_id TEXT,
  model TEXT,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  cost_usd REAL,
  tokens_json TEXT NOT NULL DEFAULT '{}',
  engine TEXT NOT NULL DEFAULT 'claude'
);
)sql";

// The CHECK words are part of the stored format. On a file that already has this table the
// statement does nothing, so a word added here would be accepted by new files only.
constexpr const char* kWorktrees = R"sql(
CREATE TABLE IF NOT EXISTS worktrees (
  id TEXT PRIMARY KEY NOT NULL,
  project_path TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  branch TEXT NOT NULL,
  base_branch TEXT NOT NULL,
  base_commit TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('run', 'session')),
  command TEXT NULL CHECK (command IN ('init', 'planning', 'ai-context', 'chat') OR command IS NULL),
  execution_id TEXT NULL,
  status TEXT NOT NULL CHECK (status IN ('ativa', 'concluida', 'mantida', 'integrada', 'orfa')),
  outcome TEXT NULL CHECK (outcome IN ('ok', 'falha', 'cancelada') OR outcome IS NULL),
  created_at INTEGER NOT NULL,
  ended_at INTEGER NULL
);
CREATE INDEX IF NOT EXISTS worktrees_project_created ON worktrees (project_path, created_at DESC);
)sql";

constexpr const char* kRunPhases = R"sql(
CREATE TABLE IF NOT EXISTS run_phases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_row_id INTEGER NOT NULL,
  num INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'done', 'failed', 'skipped')),
  attempt INTEGER NOT NULL DEFAULT 0 CHECK (attempt >= 0),
  model TEXT NULL,
  effort TEXT NULL,
  UNIQUE (run_row_id, num)
);
)sql";

constexpr const char* kAppState = R"sql(
CREATE TABLE IF NOT EXISTS app_state (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
)sql";

// Runs `fn`, putting `prefix` before the text of a failure.
template <class F>
auto prefixed(const std::string& prefix, F&& fn) {
  try {
    return fn();
  } catch (const StoreError& e) {
    // The new error is built from text alone, so `code` becomes 0 and busy() is false for callers
    // above; that is why retryable looks at the words.
    throw StoreError(prefix + e.what());
  }
}

std::vector<ColumnInfo> columns_or_fail(Db& db, const std::string& table) {
  return prefixed("table_info(" + table + "): ", [&] { return table_columns(db, table); });
}

bool has_column(const std::vector<ColumnInfo>& cols, const std::string& name) {
  return std::any_of(cols.begin(), cols.end(), [&](const ColumnInfo& c) { return c.name == name; });
}

// Adds a nullable text column when the table exists and lacks it.
void add_text_column(Db& db, const std::string& table, const std::string& column) {
  auto cols = columns_or_fail(db, table);
  if (cols.empty() || has_column(cols, column)) return;
  // Identifiers cannot be bound, so the names are spliced in, and callers pass literals. Another
  // process may add the column between the check and this ALTER; the resulting "duplicate column
  // name" makes with_retry start a new pass, which then finds the column present.
  prefixed(table + "." + column + ": ",
           [&] { db.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " TEXT NULL;"); });
}

void migrate_sessions_engine(Db& db) {
  // BEGIN stays outside the try block because a failed BEGIN leaves nothing to roll back.
  prefixed("migração sessions: ", [&] { db.exec("BEGIN DEFERRED"); });
  try {
    auto cols = columns_or_fail(db, "sessions");
    auto cost = std::find_if(cols.begin(), cols.end(), [](const ColumnInfo& c) { return c.name == "cost_usd"; });
    if (cost != cols.end() && cost->not_null) {
      // The oldest layout required a cost on every session; a session that has not
      // ended yet has none, so the table is rebuilt with the column nullable.
      std::string engine = has_column(cols, "engine") ? "engine" : "'claude'";
      prefixed("reconstrução de sessions: ", [&] {
        db.exec(kSessionsRebuildTable);
        db.exec(
            "INSERT INTO sessions_new (id, project_path, command, session_id, model, started_at, ended_at, "
            "cost_usd, tokens_json, engine) SELECT id, project_path, command, session_id, model, started_at, "
            "ended_at, cost_usd, tokens_json, " +
            engine + " FROM sessions;");
        db.exec("DROP TABLE sessions;");
        db.exec("ALTER TABLE sessions_new RENAME TO sessions;");
        // Dropping the old table also dropped its indexes, so this one is created again under the
        // same name.
        db.exec("CREATE INDEX IF NOT EXISTS sessions_project_started ON sessions (project_path, started_at DESC);");
      });
    } else if (!has_column(cols, "engine")) {
      prefixed("sessions.engine: ",
               [&] { db.exec("ALTER TABLE sessions ADD COLUMN engine TEXT NOT NULL DEFAULT 'claude';"); });
    }
    // COMMIT is inside the try block: a commit refused by a lock leaves the transaction open, and
    // the handler must end it before with_retry can issue BEGIN again.
    prefixed("migração sessions: ", [&] { db.exec("COMMIT"); });
  } catch (...) {
    // SQLite ends the transaction by itself on some errors, and autocommit is then back on. The
    // result of ROLLBACK is ignored so that the first error is the one passed on.
    if (!sqlite3_get_autocommit(db.raw())) sqlite3_exec(db.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// One pass of the migration sequence. Every step looks at the live schema first,
// so a pass repeated after a retry only does what is still missing.
void migrate_once(Db& db) {
  std::int64_t version = prefixed("pragma user_version: ", [&] {
    auto st = db.prepare("PRAGMA user_version");
    return st.step() ? st.get_int(0) : std::int64_t{0};
  });
  // A newly created file reports version 0 and gets its first tables here.
  if (version <= 0) prefixed("schema v1: ", [&] { db.exec(kSchemaV1); });
  {
    auto cols = columns_or_fail(db, "runs");
    // This column has its own statement because add_text_column cannot attach a CHECK. An absent
    // table gives an empty list and is skipped.
    if (!cols.empty() && !has_column(cols, "origin"))
      prefixed("runs.origin: ", [&] {
        db.exec("ALTER TABLE runs ADD COLUMN origin TEXT NULL CHECK (origin IN ('gui', 'cli') OR origin IS NULL);");
      });
  }
  // A newer file (written by a later version) keeps its number.
  if (version < kSchemaVersion)
    prefixed("pragma user_version=" + std::to_string(kSchemaVersion) + ": ",
             [&] { db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)); });
  // The stored version is already at least 5 here, before the steps below have run. If one of them
  // fails, the next open still completes the work, since none of them consults the number.
  migrate_sessions_engine(db);
  prefixed("worktrees: ", [&] { db.exec(kWorktrees); });
  add_text_column(db, "runs", "model");
  add_text_column(db, "runs", "card_id");
  add_text_column(db, "sessions", "card_id");
  prefixed("run_phases: ", [&] { db.exec(kRunPhases); });
  add_text_column(db, "sessions", "worktree_path");
  add_text_column(db, "sessions", "title");
  add_text_column(db, "sessions", "conversation_id");
  if (!columns_or_fail(db, "sessions").empty())
    prefixed("índice v5 em sessions: ",
             [&] { db.exec("CREATE INDEX IF NOT EXISTS sessions_conversation ON sessions (conversation_id);"); });
  prefixed("app_state: ", [&] { db.exec(kAppState); });
}

bool retryable(const std::string& text) {
  return text.find("database is locked") != std::string::npos ||
         text.find("duplicate column name") != std::string::npos;
}

// Another process may be writing or migrating the same file: a locked database or a
// column it has just added is waited out within the window, then reported.
template <class F>
void with_retry(std::chrono::milliseconds window, F&& fn) {
  auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    try {
      fn();
      return;
    } catch (const StoreError& e) {
      // The deadline is tested only after a failure, so `fn` runs at least once even with a zero
      // window, and its own busy wait can overrun the window. With a 100 ms busy timeout and a 200
      // ms window, tries end near 100 and 220 ms, and the second failure is thrown.
      if (!retryable(e.what()) || std::chrono::steady_clock::now() >= end) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

std::vector<ColumnInfo> table_columns(Db& db, const std::string& table) {
  auto st = db.prepare("SELECT name, \"notnull\" FROM pragma_table_info(?1) ORDER BY cid");
  st.bind_text(1, table);
  std::vector<ColumnInfo> out;
  while (st.step()) out.push_back({st.get_any_text(0), st.get_int(1) != 0});
  return out;
}

std::shared_ptr<Store> store_open(const fs::path& data_dir, const OpenOptions& options) {
  // The data folder and the database are the user's alone (they hold every project and
  // conversation). SQLite gives its journal files the database's own mode, so a database
  // made 0600 here keeps "-wal" and "-shm" private too.
  if (auto err = make_dirs(data_dir, 0700); !err.empty())
    throw StoreError("não foi possível criar " + data_dir.string() + ": " + err);
  fs::path file = data_dir / kDatabaseFile;
  // An existing file keeps its mode. A failure is not reported here; Db::open follows and supplies
  // the engine's message if it fails too. The descriptor is closed before SQLite opens the file,
  // because closing any descriptor of a file drops the process's POSIX locks on it.
  if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  Db db = prefixed("não foi possível abrir " + file.string() + ": ", [&] { return Db::open(file.string()); });
  // Set before the first statement, so the WAL switch and the migrations already wait for locks.
  if (int rc = sqlite3_busy_timeout(db.raw(), options.busy_timeout_ms); rc != SQLITE_OK)
    throw StoreError("busy_timeout: " + db.message());
  with_retry(options.retry_window, [&] {
    prefixed("pragma journal_mode: ", [&] {
      auto st = db.prepare("PRAGMA journal_mode = WAL");
      st.run();
    });
  });
  // SQLite keeps this setting per connection, not in the file, and ignores it inside a
  // transaction, so it is set on every open and before the migrations begin.
  prefixed("pragma foreign_keys: ", [&] { db.exec("PRAGMA foreign_keys = ON"); });
  with_retry(options.retry_window, [&] { migrate_once(db); });
  return std::make_shared<Store>(data_dir, std::move(db));
}

}  // namespace nv::store
