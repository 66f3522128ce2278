#pragma once
// A thin owner of SQLite handles: every failure becomes a StoreError carrying the
// engine's own message, and every value reaches SQL through a bound parameter.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nv::store {

// An ordinary failure of a store operation: its text is what the user sees; `code` is
// SQLite's result code where the engine gave one (0 otherwise).
struct StoreError : std::runtime_error {
  explicit StoreError(const std::string& text, int code = 0) : std::runtime_error(text), code(code) {}
  // Another connection holds the lock this one needs, beyond the busy timeout.
  bool busy() const { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }
  int code = 0;
};

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt() {
    if (stmt_) sqlite3_finalize(stmt_);
  }

  // Parameters count from 1, as in the SQL text (?1, ?2, ...).
  Stmt& bind_null(int i);
  Stmt& bind_int(int i, std::int64_t v);
  Stmt& bind_real(int i, double v);
  Stmt& bind_text(int i, std::string_view v);
  Stmt& bind_opt_text(int i, const std::optional<std::string>& v) {
    return v ? bind_text(i, *v) : bind_null(i);
  }
  Stmt& bind_opt_int(int i, const std::optional<std::int64_t>& v) { return v ? bind_int(i, *v) : bind_null(i); }
  Stmt& bind_opt_real(int i, const std::optional<double>& v) { return v ? bind_real(i, *v) : bind_null(i); }

  // True when a row is ready; false when the statement has finished.
  bool step();
  // Runs a statement that yields no rows of interest.
  void run() {
    while (step()) {
    }
  }
  void reset();

  int column_count() const { return sqlite3_column_count(stmt_); }
  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  std::string column_name(int col) const;
  // Typed reads refuse a value of another storage class, so a damaged row is an
  // error rather than a silently converted value.
  std::int64_t get_int(int col) const;
  double get_real(int col) const;  // INTEGER or REAL
  std::string get_text(int col) const;
  std::optional<std::int64_t> get_opt_int(int col) const;
  std::optional<double> get_opt_real(int col) const;
  std::optional<std::string> get_opt_text(int col) const;
  // Any storage class read as text (schema inspection only).
  std::string get_any_text(int col) const;

 private:
  [[noreturn]] void wrong_type(int col, const char* expected) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* h) : h_(h) {}
  Db(Db&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Db& operator=(Db&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  Db(const Db&) = delete;
  ~Db() { close(); }

  // Opens read-write, creating the file; URIs allowed, no SQLite mutex (the owner
  // serialises all use), extended result codes on. Throws the engine's message.
  static Db open(const std::string& path);

  void exec(const std::string& sql);
  Stmt prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(h_); }
  std::int64_t changes() const { return sqlite3_changes64(h_); }
  std::string message() const { return h_ ? sqlite3_errmsg(h_) : "out of memory"; }
  sqlite3* raw() const { return h_; }

 private:
  void close();
  sqlite3* h_ = nullptr;
};

// BEGIN DEFERRED ... COMMIT around `fn`; any exception rolls back and passes on.
template <class F>
decltype(auto) in_transaction(Db& db, F&& fn) {
  db.exec("BEGIN DEFERRED");
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      db.exec("COMMIT");
    } else {
      auto out = fn();
      db.exec("COMMIT");
      return out;
    }
  } catch (...) {
    if (!sqlite3_get_autocommit(db.raw())) sqlite3_exec(db.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace nv::store
