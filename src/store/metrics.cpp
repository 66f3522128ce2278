/*
 * Builds one JSON text of four arrays from a time range and optional restrictions, using four
 * statements inside a single store.with call. A query can first be decoded from JSON; its
 * restrictions are trimmed again before reading, so a struct filled directly gets the same
 * treatment. Three statements share one FROM/WHERE text and one binding function, whose parameter
 * numbers must agree, while the fourth ignores the query. Rows pass straight from statement to
 * writer, matched to member names by position alone.
 */
#include "src/store/metrics.h"

#include "base/text.h"
#include "src/store/history.h"
#include "src/store/json_text.h"

namespace nv::store {

namespace {

[[noreturn]] void mismatch(const Json& v, const char* expected) { throw DecodeError(decode_type_mismatch(v, expected)); }

// Absent, null or blank: no restriction.
std::optional<std::string> restriction(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) mismatch(v, "a string");
  // Trimming comes before the empty test, so "  codex " restricts to "codex" while a text of
  // blanks restricts nothing.
  std::string t = trim_unicode(v.get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

// The main project of a row: the project of the worktree it ran in, else its own folder.
constexpr const char* kMain = "COALESCE(w.project_path, t.project_path)";

// Rows of `table` (aliased t) that started in the range and match the restrictions;
// parameters 1 from, 2 to, 3 project, 4 engine, 5 model.
std::string filtered(const char* table) {
  // BETWEEN includes both ends. For ?3 = '/p', a row stored under one of its worktrees passes the
  // IN test and kMain gives '/p'. Asking for the worktree folder itself finds nothing: the first
  // equality holds, but kMain is still '/p'. The left join keeps rows whose folder is no worktree.
  return std::string(" FROM ") + table + " t LEFT JOIN worktrees w ON w.path = t.project_path"
         " WHERE t.started_at BETWEEN ?1 AND ?2"
         " AND (?3 IS NULL OR ((t.project_path = ?3 OR t.project_path IN (SELECT path FROM worktrees WHERE project_path = ?3))"
         " AND " + kMain + " = ?3))"
         " AND (?4 IS NULL OR t.engine = ?4)"
         " AND (?5 IS NULL OR t.model = ?5)";
}

// An unset restriction has to arrive as NULL, since that is what switches its condition off in
// filtered.
void bind_query(Stmt& st, const MetricsQuery& q) {
  st.bind_int(1, q.from).bind_int(2, q.to).bind_opt_text(3, q.project).bind_opt_text(4, q.engine).bind_opt_text(5, q.model);
}

}  // namespace

MetricsQuery metrics_query_from_json(const Json& v) {
  if (!v.is_object()) mismatch(v, "struct MetricsQuery");
  MetricsQuery q;
  // Zero is a valid range end and also the struct's default, so these flags tell a given 0 from a
  // missing member.
  bool from = false, to = false;
  // Unknown keys are ignored. A wrong type throws during the loop, before a missing end is
  // noticed.
  for (const auto& [k, val] : v.items()) {
    if (k == "from") {
      q.from = decode_i64(val);
      from = true;
    } else if (k == "to") {
      q.to = decode_i64(val);
      to = true;
    } else if (k == "project") {
      q.project = restriction(val);
    } else if (k == "engine") {
      q.engine = restriction(val);
    } else if (k == "model") {
      q.model = restriction(val);
    }
  }
  if (!from) throw DecodeError("missing field `from`");
  if (!to) throw DecodeError("missing field `to`");
  return q;
}

namespace {

// The members of the dataset's records, in the order of their queries' columns.
constexpr RowColumn kRunMembers[] = {
    {"id", ColumnForm::integer},
    {"project", ColumnForm::text},
    {"runId", ColumnForm::text},
    {"engine", ColumnForm::text},
    {"model", ColumnForm::opt_text},
    {"cardId", ColumnForm::opt_text},
    {"startedAt", ColumnForm::integer},
    {"endedAt", ColumnForm::opt_integer},
    {"status", ColumnForm::text},
    {"tokensIn", ColumnForm::integer},
    {"tokensOut", ColumnForm::integer},
    {"tokensCacheRead", ColumnForm::integer},
    {"tokensCacheCreate", ColumnForm::integer},
    {"costUsd", ColumnForm::cost},
};

// A stored text that is not JSON reads as no tokens rather than failing the dataset.
constexpr RowColumn kSessionMembers[] = {
    {"id", ColumnForm::integer},
    {"project", ColumnForm::text},
    {"command", ColumnForm::text},
    {"engine", ColumnForm::text},
    {"model", ColumnForm::opt_text},
    {"cardId", ColumnForm::opt_text},
    {"startedAt", ColumnForm::integer},
    {"endedAt", ColumnForm::opt_integer},
    {"tokens", ColumnForm::ordered_json},
    {"costUsd", ColumnForm::opt_cost},
};

// Position ties each entry to a SELECT column, and the table's length sets how many columns are
// read; change both together.
constexpr RowColumn kPhaseMembers[] = {
    {"runRowId", ColumnForm::integer},
    {"num", ColumnForm::integer},
    {"title", ColumnForm::text},
    {"status", ColumnForm::text},
    {"attempt", ColumnForm::integer},
    {"model", ColumnForm::opt_text},
    {"effort", ColumnForm::opt_text},
};

}  // namespace

std::string metrics_dataset_json(Store& store, MetricsQuery q) {
  if (q.project) q.project = trim_unicode(*q.project);
  if (q.engine) q.engine = trim_unicode(*q.engine);
  if (q.model) q.model = trim_unicode(*q.model);
  // Has to follow the trimming: a restriction left as an empty text would be compared with the
  // column instead of being dropped.
  for (auto* r : {&q.project, &q.engine, &q.model})
    if (*r && (*r)->empty()) r->reset();
  // Equal ends pass and select a single instant.
  if (q.from > q.to)
    throw StoreError("invalid_range: período inválido (início " + std::to_string(q.from) + " depois do fim " +
                     std::to_string(q.to) + ")");
  return store.with([&](Db& db) {
    JsonTextWriter w;
    w.open('{');
    w.key("runs");
    w.open('[');
    {
      // The id breaks ties between equal start times, keeping the order stable.
      auto st = db.prepare(std::string("SELECT t.id, ") + kMain +
                           ", t.run_id, t.engine, t.model, t.card_id, t.started_at, t.ended_at, t.status, t.tokens_in,"
                           " t.tokens_out, t.tokens_cache_read, t.tokens_cache_create, t.cost_usd" +
                           filtered("runs") + " ORDER BY t.started_at, t.id");
      bind_query(st, q);
      w.rows(st, kRunMembers);
    }
    w.close(']');
    w.key("sessions");
    w.open('[');
    {
      auto st = db.prepare(std::string("SELECT t.id, ") + kMain +
                           ", t.command, t.engine, t.model, t.card_id, t.started_at, t.ended_at, t.tokens_json, t.cost_usd" +
                           filtered("sessions") + " ORDER BY t.started_at, t.id");
      bind_query(st, q);
      w.rows(st, kSessionMembers);
    }
    w.close(']');
    w.key("phases");
    w.open('[');
    {
      // Phases are chosen through their run, so range and restrictions test the run's columns;
      // p.model is only output.
      auto st = db.prepare("SELECT p.run_row_id, p.num, p.title, p.status, p.attempt, p.model, p.effort FROM run_phases p"
                           " WHERE p.run_row_id IN (SELECT t.id" + filtered("runs") + ") ORDER BY p.run_row_id, p.num");
      bind_query(st, q);
      w.rows(st, kPhaseMembers);
    }
    w.close(']');
    w.key("projects");
    w.open('[');
    {
      // Takes no parameters, so projects outside the range are listed too. DISTINCT is needed
      // besides UNION because a project's folder and its worktree differ until the join maps both
      // to one path.
      auto st = db.prepare(
          "SELECT DISTINCT COALESCE(w.project_path, t.project_path) AS main FROM"
          " (SELECT project_path FROM runs UNION SELECT project_path FROM sessions) t"
          " LEFT JOIN worktrees w ON w.path = t.project_path ORDER BY main");
      while (st.step()) {
        w.item();
        w.text(st.get_text(0));
      }
    }
    w.close(']');
    w.close('}');
    // The text is a member of the writer, so returning it without the move would copy it whole.
    return std::move(w.out);
  });
}

}  // namespace nv::store
