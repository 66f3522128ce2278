/*
 * Moves WorktreeRow values in and out of the `worktrees` table. The statements run inside guarded,
 * which holds the store's lock around a callback and turns a StoreError into returned text, where
 * an empty string means success. The queries share select_sql and read_row, which must agree on
 * the column order. StoreWorktreeRows offers the subset needed to start and end work through the
 * WorktreeRows interface.
 */
#include "src/git/worktree_rows.h"

namespace nv::git {

namespace {

using store::Db;
using store::Stmt;
using store::StoreError;

// Indexes count from 0 in the order of kWorktreeColumns. A NULL branch or base_branch reads as "",
// while a NULL command, execution_id, outcome or ended_at stays an empty optional.
WorktreeRow read_row(const Stmt& s) {
  WorktreeRow r;
  r.id = s.get_text(0);
  r.project_path = s.get_text(1);
  r.path = s.get_text(2);
  r.branch = s.get_opt_text(3).value_or("");
  r.base_branch = s.get_opt_text(4).value_or("");
  r.base_commit = s.get_text(5);
  r.kind = s.get_text(6);
  r.command = s.get_opt_text(7);
  r.execution_id = s.get_opt_text(8);
  r.status = s.get_text(9);
  r.outcome = s.get_opt_text(10);
  r.created_at = s.get_int(11);
  r.ended_at = s.get_opt_int(12);
  return r;
}

// `where` is joined to the SQL as it is, so callers pass fixed clauses and bind their values as
// parameters.
std::string select_sql(const std::string& where) {
  return std::string("SELECT ") + kWorktreeColumns + " FROM worktrees " + where;
}

// Runs `fn` under the store's lock. A database failure reads "worktrees <op>: <error>";
// a broken lock passes the store's own text.
template <class F>
std::string guarded(store::Store& store, const char* op, F&& fn) {
  // The inner catch adds the operation name to errors raised by fn. One raised by the store
  // outside fn reaches the outer catch with its own text. Exceptions of other types pass through
  // to the caller.
  try {
    store.with([&](Db& db) {
      try {
        fn(db);
      } catch (const StoreError& e) {
        throw StoreError(std::string("worktrees ") + op + ": " + e.what());
      }
    });
    return {};
  } catch (const StoreError& e) {
    return e.what();
  }
}

}  // namespace

std::string worktree_insert(store::Store& store, const WorktreeRow& row) {
  return guarded(store, "insert", [&](Db& db) {
    // Parameters count from 1 and read_row's indexes from 0, so ?5 here is index 4 there.
    db.prepare(std::string("INSERT INTO worktrees (") + kWorktreeColumns +
               ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")
        .bind_text(1, row.id)
        .bind_text(2, row.project_path)
        .bind_text(3, row.path)
        .bind_text(4, row.branch)
        .bind_text(5, row.base_branch)
        .bind_text(6, row.base_commit)
        .bind_text(7, row.kind)
        .bind_opt_text(8, row.command)
        .bind_opt_text(9, row.execution_id)
        .bind_text(10, row.status)
        .bind_opt_text(11, row.outcome)
        .bind_int(12, row.created_at)
        .bind_opt_int(13, row.ended_at)
        .run();
  });
}

RowsResult<bool> worktree_set_status(store::Store& store, const std::string& id, const std::string& status) {
  RowsResult<bool> r;
  r.error = guarded(store, "set_status", [&](Db& db) {
    db.prepare("UPDATE worktrees SET status = ?2 WHERE id = ?1").bind_text(1, id).bind_text(2, status).run();
    // Read inside the callback so that the count belongs to this UPDATE while the lock is held. An
    // unknown id gives false with no error.
    r.value = db.changes() > 0;
  });
  return r;
}

// The value has two layers: the outer optional is empty when the query failed, the inner one when
// no row has this id. Check ok() before opening the outer one.
RowsResult<std::optional<WorktreeRow>> worktree_get(store::Store& store, const std::string& id) {
  RowsResult<std::optional<WorktreeRow>> r;
  r.error = guarded(store, "get", [&](Db& db) {
    auto s = db.prepare(select_sql("WHERE id = ?1"));
    s.bind_text(1, id);
    r.value = s.step() ? std::optional<WorktreeRow>(read_row(s)) : std::nullopt;
  });
  return r;
}

// The path is bound as given, without worktree_path_key, so its spelling must match the stored
// one.
RowsResult<std::optional<WorktreeRow>> worktree_find_by_path(store::Store& store, const std::string& path) {
  RowsResult<std::optional<WorktreeRow>> r;
  r.error = guarded(store, "find_by_path", [&](Db& db) {
    auto s = db.prepare(select_sql("WHERE path = ?1"));
    s.bind_text(1, path);
    r.value = s.step() ? std::optional<WorktreeRow>(read_row(s)) : std::nullopt;
  });
  return r;
}

std::string resolve_project_path(store::Store& store, const std::string& folder) {
  auto r = worktree_find_by_path(store, folder);
  // ok() comes first because value is empty after a failure and must not be dereferenced then.
  return r.ok() && *r.value ? (*r.value)->project_path : folder;
}

RowsResult<std::vector<WorktreeRow>> worktree_list_rows(store::Store& store, const std::string& project) {
  RowsResult<std::vector<WorktreeRow>> r;
  r.error = guarded(store, "list", [&](Db& db) {
    // The id settles the order of rows with the same created_at, so repeated listings agree.
    auto s = db.prepare(select_sql("WHERE project_path = ?1 ORDER BY created_at DESC, id DESC"));
    s.bind_text(1, project);
    std::vector<WorktreeRow> rows;
    while (s.step()) rows.push_back(read_row(s));
    // Assigned only after the loop, so a failure halfway leaves value empty and not a partial
    // list.
    r.value = std::move(rows);
  });
  return r;
}

std::string worktree_delete(store::Store& store, const std::string& id) {
  // An id without a row deletes nothing and still returns "".
  return guarded(store, "delete",
                 [&](Db& db) { db.prepare("DELETE FROM worktrees WHERE id = ?1").bind_text(1, id).run(); });
}

std::string worktree_set_execution(store::Store& store, const std::string& id, const std::string& execution_id,
                                   const std::optional<std::string>& command) {
  return guarded(store, "set_execution", [&](Db& db) {
    // An absent command binds NULL, and COALESCE then keeps the stored one, so a call can change
    // the execution id alone.
    db.prepare("UPDATE worktrees SET execution_id = ?2, command = COALESCE(?3, command) WHERE id = ?1")
        .bind_text(1, id)
        .bind_text(2, execution_id)
        .bind_opt_text(3, command)
        .run();
  });
}

std::string worktree_finish(store::Store& store, WorktreeRegistry* registry, const WorktreeRow& row,
                            const std::string& outcome, std::int64_t now) {
  // The store is borrowed: the empty deleter keeps the shared_ptr from destroying the caller's
  // object. rows lives only for this call, so the pointer does not outlast the reference.
  StoreWorktreeRows rows(std::shared_ptr<store::Store>(&store, [](store::Store*) {}));
  // Passing rows selects the overload that takes a WorktreeRows, so this does not call itself.
  return worktree_finish(rows, registry, row, outcome, now);
}

WorktreeRows::Found StoreWorktreeRows::find_by_path(const std::string& path) {
  auto r = worktree_find_by_path(*store_, path);
  Found f;
  f.error = r.error;
  // f.row stays empty both on failure and when nothing matches; f.error tells the two apart.
  if (r.value) f.row = *r.value;
  return f;
}

std::string StoreWorktreeRows::set_execution(const std::string& id, const std::string& execution_id,
                                             const std::optional<std::string>& command) {
  return worktree_set_execution(*store_, id, execution_id, command);
}

std::string StoreWorktreeRows::mark_finished(const std::string& id, const std::string& outcome,
                                             std::int64_t ended_at) {
  return guarded(*store_, "finish", [&](Db& db) {
    // The status test in the WHERE clause works on the stored row, so a caller with an out-of-date
    // copy cannot overwrite the outcome and end time of a row already closed. Matching no row is
    // not reported as an error.
    db.prepare("UPDATE worktrees SET status = 'concluida', outcome = ?2, ended_at = ?3 WHERE id = ?1 AND status = 'ativa'")
        .bind_text(1, id)
        .bind_text(2, outcome)
        .bind_int(3, ended_at)
        .run();
  });
}

}  // namespace nv::git
