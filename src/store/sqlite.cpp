/*
 * Wraps SQLite connections and statements so that failures surface as StoreError instead of result
 * codes. Db opens the connection and prepares statements; a Stmt is then bound, stepped and read
 * column by column, and must be reset before it is bound again. Most getters insist on the stored
 * type rather than accept SQLite's silent conversions.
 */
#include "src/store/sqlite.h"

namespace nv::store {

namespace {

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

Db Db::open(const std::string& path) {
  sqlite3* h = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must never use it from
  // two threads at once. URI lets the path be a "file:" name with options.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; it
    // is null only when memory ran out. The text is copied before the close.
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    throw StoreError(msg);
  }
  sqlite3_extended_result_codes(h, 1);
  return Db(h);
}

void Db::close() {
  // close_v2 tolerates statements that are still alive and finishes closing after the last one is
  // finalized.
  if (h_) sqlite3_close_v2(h_);
  h_ = nullptr;
}

void Db::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : message();
    sqlite3_free(err);
    throw StoreError(msg, rc);
  }
}

Stmt Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // The length is passed, so the view need not end in a zero byte. Only the first statement in the
  // text is compiled; use exec for several.
  int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    if (s) sqlite3_finalize(s);
    throw StoreError(message(), rc);
  }
  return Stmt(h_, s);
}

Stmt& Stmt::bind_null(int i) {
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
  return *this;
}
Stmt& Stmt::bind_int(int i, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
  return *this;
}
Stmt& Stmt::bind_real(int i, double v) {
  if (sqlite3_bind_double(stmt_, i, v) != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
  return *this;
}
Stmt& Stmt::bind_text(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may die before step().
  if (sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db_));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Message and code are read before the reset, while they still describe this failure.
  std::string msg = sqlite3_errmsg(db_);
  int code = sqlite3_extended_errcode(db_);
  sqlite3_reset(stmt_);
  throw StoreError(msg, code);
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  // A reset alone keeps the old bindings; clearing them makes forgotten parameters NULL instead of
  // stale values.
  sqlite3_clear_bindings(stmt_);
}

std::string Stmt::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

void Stmt::wrong_type(int col, const char* expected) const {
  throw StoreError("tipo de coluna inválido: " + std::string(storage_name(column_type(col))) + " na coluna " +
                   std::to_string(col) + " (" + column_name(col) + "), esperado " + expected);
}

std::int64_t Stmt::get_int(int col) const {
  if (column_type(col) != SQLITE_INTEGER) wrong_type(col, "INTEGER");
  return sqlite3_column_int64(stmt_, col);
}

// Integers are accepted too, so a stored 40 reads as 40.0; text and NULL are refused.
double Stmt::get_real(int col) const {
  int t = column_type(col);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  if (t != SQLITE_FLOAT) wrong_type(col, "REAL");
  return sqlite3_column_double(stmt_, col);
}

std::string Stmt::get_text(int col) const {
  if (column_type(col) != SQLITE_TEXT) wrong_type(col, "TEXT");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The explicit length keeps zero bytes inside the text, which a plain C string would cut at.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::int64_t> Stmt::get_opt_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_int(col);
}
std::optional<double> Stmt::get_opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_real(col);
}
std::optional<std::string> Stmt::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}

// Skips the type check and lets SQLite convert: integer 5 reads as "5", NULL as an empty string.
// The text must be fetched before its length, because the conversion can change the byte count.
std::string Stmt::get_any_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

}  // namespace nv::store
