#pragma once
// The one SQLite connection of a process, behind one lock. Several processes (the
// window and any command-line runs) share the file through WAL and the busy timeout;
// within a process everything goes through Store::with.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/store/sqlite.h"

namespace nv::store {

namespace fs = std::filesystem;

inline constexpr const char* kDatabaseFile = "norvane.sqlite";
inline constexpr int kSchemaVersion = 5;
inline constexpr const char* kPoisonedText = "conexão SQLite corrompida (mutex envenenado)";

class Store {
 public:
  Store(fs::path data_dir, Db db) : data_dir_(std::move(data_dir)), db_(std::move(db)) {}

  const fs::path& data_dir() const { return data_dir_; }
  fs::path file_path() const { return data_dir_ / kDatabaseFile; }

  // Runs `fn(Db&)` holding the connection's lock; not reentrant. A StoreError is an
  // ordinary failure; any other exception leaving `fn` means the holder broke down
  // part way, and from then on every operation of this process refuses to run.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::unique_lock lk(mu_);
    if (poisoned_) throw StoreError(kPoisonedText);
    try {
      return fn(db_);
    } catch (const StoreError&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  fs::path data_dir_;
  std::mutex mu_;
  bool poisoned_ = false;
  Db db_;
};

struct OpenOptions {
  int busy_timeout_ms = 5000;
  // How long the journal-mode switch and the migrations keep retrying a locked
  // database or a column another process has just added.
  std::chrono::milliseconds retry_window{5000};
};

// Creates the data directory, opens "norvane.sqlite" in it, applies the connection
// settings and brings the schema to the current version. Throws StoreError.
std::shared_ptr<Store> store_open(const fs::path& data_dir, const OpenOptions& options = {});

struct ColumnInfo {
  std::string name;
  bool not_null = false;
};
// Columns of a table in declaration order; empty for an unknown table. `table` is
// always one of our own table names, never outside input.
std::vector<ColumnInfo> table_columns(Db& db, const std::string& table);

}  // namespace nv::store
