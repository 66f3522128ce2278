/*
 * Keeps one row per project path by upserting, so reopening a folder overwrites its time, even
 * with an earlier one.
 */
#include "src/store/projects.h"

namespace nv::store {

void projects_record_opened(Store& store, const std::string& path, std::int64_t when) {
  store.with([&](Db& db) {
    db.prepare(
          "INSERT INTO projects (path, last_opened_at) VALUES (?1, ?2) "
          "ON CONFLICT(path) DO UPDATE SET last_opened_at = excluded.last_opened_at")
        .bind_text(1, path)
        .bind_int(2, when)
        .run();
  });
}

}  // namespace nv::store
