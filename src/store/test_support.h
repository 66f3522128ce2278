#pragma once
// Shared by the store's tests: a scratch data directory and raw access to a
// database file that bypasses the Store, to build old layouts and look at results.
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "src/store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace nv::store::testing {

struct TempDir {
  nv::testing::TempDir folder{"nv-store"};
  std::string path = folder.str();
  std::string db() const { return path + "/norvane.sqlite"; }
};

inline std::string raw_one(const std::string& file, const std::string& sql);

inline void raw_exec(const std::string& file, const std::string& sql) {
  Db db = Db::open(file);
  db.exec(sql);
}

// Every row of a query, each row its columns joined by "|" (NULL written as "∅").
inline std::vector<std::string> raw_rows(const std::string& file, const std::string& sql) {
  Db db = Db::open(file);
  auto st = db.prepare(sql);
  std::vector<std::string> out;
  while (st.step()) {
    std::string row;
    for (int i = 0; i < st.column_count(); ++i) {
      if (i) row += "|";
      row += st.is_null(i) ? std::string("∅") : st.get_any_text(i);
    }
    out.push_back(row);
  }
  return out;
}

inline std::string raw_one(const std::string& file, const std::string& sql) {
  auto rows = raw_rows(file, sql);
  return rows.empty() ? std::string("<no row>") : rows.front();
}

}  // namespace nv::store::testing
