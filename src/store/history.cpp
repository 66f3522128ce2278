/*
 * Stores runs, their phases and sessions, and gives them back as row structs or as JSON. Incoming
 * JSON is decoded into record structs, whose fixed-word fields are checked before the store lock
 * is taken for the write. Two member tables tie each JSON key to a struct field and a column
 * position, and the row reader, the serialiser and the direct text writer all work from them. A
 * new row's card is also looked up before the insert takes the lock. Changes to a run and its
 * phases share one transaction.
 */
#include "src/store/history.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <variant>

#include "base/text.h"
#include "base/timefmt.h"
#include "src/store/conversations.h"
#include "src/store/json_text.h"
#include "src/store/prefs.h"

namespace nv::store {

namespace {

// The std::string on the left makes this compare text, not pointers. The match is exact, so case
// and surrounding spaces matter.
bool one_of(const std::string& v, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return v == w; });
}

// Blank text becomes NULL, while other text is kept with its spaces, untrimmed.
std::optional<std::string> blank_to_null(const std::string& s) {
  if (is_blank(s)) return std::nullopt;
  return s;
}

Json parsed_or_empty(const std::string& text) {
  // Text that does not parse reads as {}, so one damaged column cannot make a whole listing fail.
  auto v = json_parse(text);
  return v ? json_sorted(*v) : Json::object();
}

// JSON has no form for NaN or infinity, so such a cost becomes null.
Json cost_json(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// ---- decoding ----

// The JSON reader's wording for a value of the wrong kind, as the dispatcher gives
// it for plain arguments.
std::string type_mismatch(const Json& v, const char* expected) {
  // Scalars are quoted with their value and containers only named. The number 5 where text is
  // wanted gives "invalid type: integer `5`, expected a string".
  std::string what;
  switch (v.type()) {
    case Json::value_t::null: what = "null"; break;
    case Json::value_t::boolean: what = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
    case Json::value_t::number_integer: what = "integer `" + std::to_string(v.get<std::int64_t>()) + "`"; break;
    case Json::value_t::number_unsigned: what = "integer `" + std::to_string(v.get<std::uint64_t>()) + "`"; break;
    case Json::value_t::number_float: what = "floating point `" + v.dump() + "`"; break;
    case Json::value_t::string: what = "string " + v.dump(); break;
    case Json::value_t::array: what = "sequence"; break;
    case Json::value_t::object: what = "map"; break;
    default: what = "value";
  }
  return "invalid type: " + what + ", expected " + expected;
}

std::string as_text(const Json& v) {
  if (!v.is_string()) throw DecodeError(type_mismatch(v, "a string"));
  return v.get<std::string>();
}

std::int64_t as_i64(const Json& v) {
  // Unsigned values are tested first because is_number_integer is true for them too, and the plain
  // conversion below would wrap a large one. 9223372036854775807 passes, while 9223372036854775808
  // is refused as an invalid value.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw DecodeError("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Floating-point numbers end up here even when they are whole, so 1.0 is not accepted as 1.
  throw DecodeError(type_mismatch(v, "i64"));
}

double as_f64(const Json& v) {
  // Any number will do, so a cost written as the integer 2 is read as 2.0.
  if (!v.is_number()) throw DecodeError(type_mismatch(v, "f64"));
  return v.get<double>();
}

void expect_object(const Json& v, const char* type) {
  if (!v.is_object()) throw DecodeError(type_mismatch(v, type));
}

// Callers pass a flag set when the key was seen, not a test of the field, because an empty string
// or a zero is a valid value.
void require(bool present, const char* key) {
  if (!present) throw DecodeError(std::string("missing field `") + key + "`");
}

PhaseInput phase_from_json(const Json& v) {
  expect_object(v, "struct PhaseInput");
  PhaseInput p;
  bool has_num = false;
  // Unknown keys are skipped, and just num is required. Null is not treated as absent here: a null
  // title is a type error, unlike a null optional key of the enclosing update.
  for (const auto& [k, val] : v.items()) {
    if (k == "num") {
      p.num = as_i64(val);
      has_num = true;
    } else if (k == "title") {
      p.title = as_text(val);
    } else if (k == "status") {
      p.status = as_text(val);
    } else if (k == "attempt") {
      p.attempt = as_i64(val);
    } else if (k == "model") {
      p.model = as_text(val);
    } else if (k == "effort") {
      p.effort = as_text(val);
    }
  }
  require(has_num, "num");
  return p;
}

// ---- row reading ----

template <class F>
std::vector<std::invoke_result_t<F, const Stmt&>> read_all(Stmt& st, F&& reader) {
  // Each row is converted before the next step, because a statement's columns belong to its
  // current row. The reader therefore has to return values that own their data.
  std::vector<std::invoke_result_t<F, const Stmt&>> out;
  while (st.step()) out.push_back(reader(st));
  return out;
}

}  // namespace

std::string decode_type_mismatch(const Json& v, const char* expected) { return type_mismatch(v, expected); }
std::int64_t decode_i64(const Json& v) { return as_i64(v); }

Json json_sorted(const Json& value) {
  if (value.is_object()) {
    // The map orders the keys by their bytes and holds pointers, so the members are not copied
    // before the recursive call. Json keeps insertion order, so filling the result in map order
    // fixes the order of the text: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
    std::map<std::string, const Json*> keys;
    for (const auto& [k, v] : value.items()) keys.emplace(k, &v);
    Json out = Json::object();
    for (const auto& [k, v] : keys) out[k] = json_sorted(*v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Elements keep their positions, since order has meaning in an array; only the objects inside
    // them are sorted.
    for (const auto& v : value) out.push_back(json_sorted(v));
    return out;
  }
  return value;
}

namespace {

// A record's member: its key, the form of its column (at the same position in the
// record's column list) and the field of the row struct that holds it. One table per
// record serves the row reader, the serialiser and the answer's text writer.
template <class Row>
struct RecordColumn {
  const char* key;
  ColumnForm form;
  // The type of the member pointer selects the getter and the JSON form at compile time. row_read
  // consults the column form just to tell text_or_unknown from plain text, which have the same
  // field type.
  std::variant<std::int64_t Row::*, std::string Row::*, std::optional<std::int64_t> Row::*,
               std::optional<std::string> Row::*, double Row::*, std::optional<double> Row::*, Json Row::*>
      member;
};

// The members of a listed run and session, in the order of kRunColumns and kSessionColumns.
const RecordColumn<RunRow> kRunMembers[] = {
    {"id", ColumnForm::integer, &RunRow::id},
    {"projectPath", ColumnForm::text, &RunRow::project_path},
    {"runId", ColumnForm::text, &RunRow::run_id},
    {"input", ColumnForm::text, &RunRow::input},
    {"engine", ColumnForm::text, &RunRow::engine},
    {"options", ColumnForm::sorted_json, &RunRow::options},
    {"startedAt", ColumnForm::integer, &RunRow::started_at},
    {"endedAt", ColumnForm::opt_integer, &RunRow::ended_at},
    {"status", ColumnForm::text, &RunRow::status},
    {"tokensIn", ColumnForm::integer, &RunRow::tokens_in},
    {"tokensOut", ColumnForm::integer, &RunRow::tokens_out},
    {"tokensCacheRead", ColumnForm::integer, &RunRow::tokens_cache_read},
    {"tokensCacheCreate", ColumnForm::integer, &RunRow::tokens_cache_create},
    {"costUsd", ColumnForm::cost, &RunRow::cost_usd},
    {"origin", ColumnForm::text_or_unknown, &RunRow::origin},
};

// An entry's position here is the column index that row_read uses. A column added to or moved in
// the SELECT list needs the same change here, or values land in the wrong fields. The order also
// sets the order of keys in the serialised object.
const RecordColumn<SessionRow> kSessionMembers[] = {
    {"id", ColumnForm::integer, &SessionRow::id},
    {"projectPath", ColumnForm::text, &SessionRow::project_path},
    {"command", ColumnForm::text, &SessionRow::command},
    {"sessionId", ColumnForm::opt_text, &SessionRow::session_id},
    {"model", ColumnForm::opt_text, &SessionRow::model},
    {"startedAt", ColumnForm::integer, &SessionRow::started_at},
    {"endedAt", ColumnForm::opt_integer, &SessionRow::ended_at},
    {"costUsd", ColumnForm::opt_cost, &SessionRow::cost_usd},
    {"tokens", ColumnForm::sorted_json, &SessionRow::tokens},
    {"engine", ColumnForm::text, &SessionRow::engine},
    {"worktreePath", ColumnForm::opt_text, &SessionRow::worktree_path},
    {"title", ColumnForm::opt_text, &SessionRow::title},
    {"conversationId", ColumnForm::opt_text, &SessionRow::conversation_id},
};

template <class Row, std::size_t N>
Row row_read(const Stmt& r, const RecordColumn<Row> (&columns)[N]) {
  Row row;
  for (std::size_t i = 0; i < N; ++i) {
    const int col = static_cast<int>(i);
    // visit calls the lambda with the member pointer held by this entry, and the if constexpr
    // chain then compiles just the branch that fits the field's type. The last branch takes the
    // Json fields, so a new alternative in the variant needs its own branch before it.
    std::visit(
        [&](auto member) {
          auto& field = row.*member;
          using T = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::int64_t>) field = r.get_int(col);
          else if constexpr (std::is_same_v<T, std::string>)
            field = columns[i].form == ColumnForm::text_or_unknown ? r.get_opt_text(col).value_or("unknown")
                                                                   : r.get_text(col);
          else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) field = r.get_opt_int(col);
          else if constexpr (std::is_same_v<T, std::optional<std::string>>) field = r.get_opt_text(col);
          else if constexpr (std::is_same_v<T, double>) field = r.get_real(col);
          else if constexpr (std::is_same_v<T, std::optional<double>>) field = r.get_opt_real(col);
          else field = parsed_or_empty(r.get_text(col));
        },
        columns[i].member);
  }
  return row;
}

template <class Row, std::size_t N>
Json row_serialise(const Row& row, const RecordColumn<Row> (&columns)[N]) {
  // Every key is written, with null for an empty optional, so all objects of one kind have the
  // same members.
  Json o = Json::object();
  for (const auto& c : columns)
    std::visit(
        [&](auto member) {
          const auto& field = row.*member;
          using T = std::decay_t<decltype(field)>;
          // Integers and text go in as they are; costs pass through cost_json because they may not
          // be finite, and Json fields are sorted again because a row may have been filled by
          // something other than row_read.
          if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>) o[c.key] = field;
          else if constexpr (std::is_same_v<T, std::optional<std::int64_t>> ||
                             std::is_same_v<T, std::optional<std::string>>)
            o[c.key] = opt_json(field);
          else if constexpr (std::is_same_v<T, double>) o[c.key] = cost_json(field);
          else if constexpr (std::is_same_v<T, std::optional<double>>) o[c.key] = field ? cost_json(*field) : Json(nullptr);
          else o[c.key] = json_sorted(field);
        },
        c.member);
  return o;
}

}  // namespace

RunRow history_run_from_row(const Stmt& r) { return row_read(r, kRunMembers); }

SessionRow history_session_from_row(const Stmt& r) { return row_read(r, kSessionMembers); }

HistoryList history_list_rows(Store& store, const std::optional<std::string>& project,
                              std::optional<std::uint64_t> limit) {
  // SQLite takes a negative LIMIT as no limit, so an absent limit needs no query of its own. A
  // limit above the int64 maximum is clamped, since a plain cast could turn it negative and so
  // lift the limit instead.
  std::int64_t lim = -1;
  if (limit)
    lim = *limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(*limit);
  // Two forms of each query, so the one for a project can use its index.
  const std::string where = project ? " WHERE project_path = ?1" : " WHERE ?1 IS NULL";
  const std::string runs_sql =
      std::string("SELECT ") + kRunColumns + " FROM runs" + where + " ORDER BY started_at DESC, id DESC LIMIT ?2";
  // The id breaks ties between equal start times, which keeps the order stable and decides which
  // rows a limit cuts off.
  const std::string sessions_sql = std::string("SELECT ") + kSessionColumns + " FROM sessions" + where +
                                   " ORDER BY started_at DESC, id DESC LIMIT ?2";
  // Both lists are read in one callback under the lock, so no other user of this store can write
  // between them.
  return store.with([&](Db& db) {
    HistoryList out;
    {
      auto st = db.prepare(runs_sql);
      st.bind_opt_text(1, project).bind_int(2, lim);
      out.runs = read_all(st, history_run_from_row);
    }
    auto st = db.prepare(sessions_sql);
    st.bind_opt_text(1, project).bind_int(2, lim);
    out.sessions = read_all(st, history_session_from_row);
    return out;
  });
}

std::optional<std::string> trello_active_card_id(Store& store, const std::string& project_path,
                                                 const std::optional<std::string>& given) {
  if (given) {
    // A card given by the caller wins once trimmed. One that is only spaces counts as not given
    // and falls through to the stored preference.
    std::string t = trim(*given);
    if (!t.empty()) return t;
  }
  std::string project = store.with([&](Db& db) {
    try {
      auto st = db.prepare("SELECT project_path FROM worktrees WHERE path = ?1");
      st.bind_text(1, project_path);
      // The preference is kept under the main project. The path of a known worktree is replaced by
      // its project, and any other path is taken as the project itself.
      return st.step() ? st.get_text(0) : project_path;
    } catch (const StoreError& e) {
      throw StoreError(std::string("worktrees find_by_path: ") + e.what());
    }
  });
  // prefs_read is given the store, so it is called after the callback above has returned and not
  // from within it.
  auto card = prefs_read(store, "trello.activeCard:" + project);
  if (!card || !card->is_object()) return std::nullopt;
  auto it = card->find("cardId");
  // A missing, non-text or blank cardId means that no card is active; it is not an error.
  if (it == card->end() || !it->is_string() || is_blank(it->get<std::string>())) return std::nullopt;
  return it->get<std::string>();
}

void store_retry_busy(const std::function<void()>& write, const BusyRetry& retry) {
  // The deadline is fixed before the first attempt, so the time spent inside write counts against
  // the patience.
  const auto until = retry.now() + retry.patience;
  for (;;) {
    try {
      write();
      return;
    } catch (const StoreError& e) {
      // The clock is checked after a failure, so write runs at least once; with a patience of zero
      // the first busy error is passed on. Errors other than busy are never retried. Since write
      // may run several times, a failed attempt must leave nothing behind.
      if (!e.busy() || retry.now() >= until) throw;
    }
    retry.sleep(retry.pause);
  }
}

std::int64_t history_insert_run(Store& store, const RunRecord& record) {
  // An absent origin is allowed and stored as NULL, which the listing shows as "unknown".
  if (record.origin && !one_of(*record.origin, {"gui", "cli"}))
    throw StoreError("origem de run inválida: `" + *record.origin + "` (esperado um de gui, cli)");
  std::int64_t started = record.started_at.value_or(now_seconds());
  // Sorted keys make equal options give equal text, whatever order the caller sent them in.
  std::string options = json_dump(json_sorted(record.options));
  auto card = trello_active_card_id(store, record.project_path, record.card_id);
  return store.with([&](Db& db) {
    db.prepare(
          "INSERT INTO runs (project_path, run_id, input, engine, options_json, started_at, status, origin, card_id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, ?8)")
        .bind_text(1, record.project_path)
        .bind_text(2, record.run_id)
        .bind_text(3, record.input)
        .bind_text(4, record.engine)
        .bind_text(5, options)
        .bind_int(6, started)
        .bind_opt_text(7, record.origin)
        .bind_opt_text(8, card)
        .run();
    // The row id is read in the same callback as the insert, because it belongs to the connection
    // and a later insert through it would replace it.
    return db.last_insert_rowid();
  });
}

namespace {

// The model a run is shown with: the phase model used most often; on a tie the one
// of the lowest phase number.
std::optional<std::string> dominant_model(const std::vector<PhaseInput>& phases) {
  // Holds pointers into phases, so the vector must outlive this call's use of them and must not
  // change meanwhile. Phases with a blank model are left out of both the order and the counts.
  std::vector<const PhaseInput*> order;
  std::map<std::string, int> count;
  for (const auto& p : phases)
    if (!is_blank(p.model)) {
      order.push_back(&p);
      ++count[p.model];
    }
  std::stable_sort(order.begin(), order.end(), [](const PhaseInput* a, const PhaseInput* b) { return a->num < b->num; });
  std::optional<std::string> best;
  int best_count = 0;
  for (const auto* p : order) {
    int n = count[p->model];
    // The comparison is strict, so a later model has to beat the best count and not just equal it.
    // With phases 1:A, 2:B, 3:B the result is B (2 against 1); with 1:B, 2:A both count 1 and B
    // stays because it came first.
    if (n > best_count) {
      best = p->model;
      best_count = n;
    }
  }
  return best;
}

}  // namespace

void history_apply_run_update(Store& store, std::int64_t id, const RunUpdate& u) {
  if (u.status && !one_of(*u.status, {"running", "finished", "failed", "cancelado"}))
    throw StoreError("status de run inválido: `" + *u.status + "` (esperado um de running, finished, failed, cancelado)");
  // All phases are checked before the transaction starts, so one bad phase rejects the whole
  // update and the old phases stay in place.
  if (u.phases)
    for (const auto& p : *u.phases) {
      if (!one_of(p.status, {"pending", "running", "done", "failed", "skipped"}))
        throw StoreError("status de fase inválido: `" + p.status +
                         "` (esperado um de pending, running, done, failed, skipped)");
      if (p.attempt < 0)
        throw StoreError("tentativa de fase inválida: " + std::to_string(p.attempt) + " (esperado ≥ 0)");
    }
  std::optional<std::string> model = u.model;
  bool set_model = u.model.has_value();
  // An explicit model takes precedence over the phases. Without one, a new phase list decides it,
  // and an empty list or one with only blank models sets the column to NULL. With neither given,
  // the model is left alone.
  if (u.phases && !u.model) {
    model = dominant_model(*u.phases);
    set_model = true;
  }
  store.with([&](Db& db) {
    in_transaction(db, [&] {
      // COALESCE keeps the stored value wherever the update has none. A field can therefore be
      // changed but not cleared this way, while a zero is a value and does overwrite.
      db.prepare(
            "UPDATE runs SET status = COALESCE(?2, status), ended_at = COALESCE(?3, ended_at), "
            "tokens_in = COALESCE(?4, tokens_in), tokens_out = COALESCE(?5, tokens_out), "
            "tokens_cache_read = COALESCE(?6, tokens_cache_read), "
            "tokens_cache_create = COALESCE(?7, tokens_cache_create), cost_usd = COALESCE(?8, cost_usd) "
            "WHERE id = ?1")
          .bind_int(1, id)
          .bind_opt_text(2, u.status)
          .bind_opt_int(3, u.ended_at)
          .bind_opt_int(4, u.tokens_in)
          .bind_opt_int(5, u.tokens_out)
          .bind_opt_int(6, u.tokens_cache_read)
          .bind_opt_int(7, u.tokens_cache_create)
          .bind_opt_real(8, u.cost_usd)
          .run();
      // SQLite counts matched rows even when their values stay the same, so zero means that the id
      // does not exist. The count must be read before the next statement changes it, and the throw
      // leaves the transaction before any phase is touched.
      if (db.changes() == 0) throw StoreError("run " + std::to_string(id) + " não existe no histórico");
      if (u.phases) {
        // The given list replaces the old one entirely, so an empty list removes all phases, while
        // an absent list leaves them.
        db.prepare("DELETE FROM run_phases WHERE run_row_id = ?1").bind_int(1, id).run();
        // When two phases in the list share a number, the later one overwrites the earlier instead
        // of failing the update.
        auto ins = db.prepare(
            "INSERT INTO run_phases (run_row_id, num, title, status, attempt, model, effort) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(run_row_id, num) DO UPDATE SET "
            "title = excluded.title, status = excluded.status, attempt = excluded.attempt, "
            "model = excluded.model, effort = excluded.effort");
        for (const auto& p : *u.phases) {
          // SQLite refuses new bindings on a statement that has been stepped until it is reset.
          // All seven parameters are then bound again, so nothing carries over from the previous
          // phase.
          ins.reset();
          ins.bind_int(1, id)
              .bind_int(2, p.num)
              .bind_text(3, p.title)
              .bind_text(4, p.status)
              .bind_int(5, p.attempt)
              .bind_opt_text(6, blank_to_null(p.model))
              .bind_opt_text(7, blank_to_null(p.effort))
              .run();
        }
      }
      // The model has a statement of its own because NULL is a real result here, and COALESCE
      // would keep the old model instead.
      if (set_model) db.prepare("UPDATE runs SET model = ?2 WHERE id = ?1").bind_int(1, id).bind_opt_text(2, model).run();
    });
  });
}

std::int64_t history_upsert_session(Store& store, const SessionRecord& r) {
  if (!one_of(r.engine, {"claude", "codex", "cursor"}))
    throw StoreError("engine de sessão inválida: `" + r.engine + "` (esperado um de claude, codex, cursor)");
  // The id is checked before it is stored, since it later names the conversation's file.
  if (r.conversation_id) conversation_check_id(*r.conversation_id);
  std::int64_t started = r.started_at.value_or(now_seconds());
  std::string tokens = json_dump(json_sorted(r.tokens));
  // With a row id this updates that row and never inserts; without one it always inserts.
  if (r.id) {
    return store.with([&](Db& db) {
      // A conversation id, once stored, is never replaced: the file on disk is
      // named by it.
      db.prepare(
            "UPDATE sessions SET project_path = ?2, command = ?3, session_id = ?4, model = ?5, started_at = ?6, "
            "ended_at = ?7, cost_usd = ?8, tokens_json = ?9, engine = ?10, "
            "worktree_path = COALESCE(?11, worktree_path), title = COALESCE(?12, title), "
            "conversation_id = COALESCE(conversation_id, ?13) WHERE id = ?1")
          .bind_int(1, *r.id)
          .bind_text(2, r.project_path)
          .bind_text(3, r.command)
          .bind_opt_text(4, r.session_id)
          .bind_opt_text(5, r.model)
          .bind_int(6, started)
          .bind_opt_int(7, r.ended_at)
          .bind_opt_real(8, r.cost_usd)
          .bind_text(9, tokens)
          .bind_text(10, r.engine)
          .bind_opt_text(11, r.worktree_path)
          .bind_opt_text(12, r.title)
          .bind_opt_text(13, r.conversation_id)
          .run();
      // Zero matched rows means an unknown id. It is reported, so the caller does not take the
      // session as saved.
      if (db.changes() == 0) throw StoreError("sessão " + std::to_string(*r.id) + " não existe no histórico");
      return *r.id;
    });
  }
  // The card is looked up for new sessions only; the update above leaves the stored one unchanged.
  auto card = trello_active_card_id(store, r.project_path, r.card_id);
  return store.with([&](Db& db) {
    db.prepare(
          "INSERT INTO sessions (project_path, command, session_id, model, started_at, ended_at, cost_usd, "
          "tokens_json, engine, card_id, worktree_path, title, conversation_id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)")
        .bind_text(1, r.project_path)
        .bind_text(2, r.command)
        .bind_opt_text(3, r.session_id)
        .bind_opt_text(4, r.model)
        .bind_int(5, started)
        .bind_opt_int(6, r.ended_at)
        .bind_opt_real(7, r.cost_usd)
        .bind_text(8, tokens)
        .bind_text(9, r.engine)
        .bind_opt_text(10, card)
        .bind_opt_text(11, r.worktree_path)
        .bind_opt_text(12, r.title)
        .bind_opt_text(13, r.conversation_id)
        .run();
    return db.last_insert_rowid();
  });
}

namespace {
bool mark_running_run(Store& store, std::int64_t id, const char* status, std::int64_t ended_at) {
  return store.with([&](Db& db) {
    // The status condition sits in the same statement as the change, so the first ending wins: a
    // run already finished keeps its status and end time. Parameters are bound by number, so their
    // order in the text does not matter.
    db.prepare("UPDATE runs SET status = ?3, ended_at = ?2 WHERE id = ?1 AND status = 'running'")
        .bind_int(1, id)
        .bind_int(2, ended_at)
        .bind_text(3, status)
        .run();
    // False covers both an unknown id and a run that is no longer running; the caller cannot tell
    // them apart.
    return db.changes() == 1;
  });
}
}  // namespace

bool history_mark_run_failed(Store& store, std::int64_t id, std::int64_t ended_at) {
  return mark_running_run(store, id, "failed", ended_at);
}

bool history_mark_run_cancelled(Store& store, std::int64_t id, std::int64_t ended_at) {
  return mark_running_run(store, id, "cancelado", ended_at);
}

std::optional<RunRow> history_find_run(Store& store, const std::string& project, const std::string& run_id) {
  return store.with([&](Db& db) -> std::optional<RunRow> {
    // A run_id may occur more than once in a project; the newest start wins, then the highest row
    // id.
    auto st = db.prepare(std::string("SELECT ") + kRunColumns +
                         " FROM runs WHERE project_path = ?1 AND run_id = ?2 ORDER BY started_at DESC, id DESC LIMIT 1");
    st.bind_text(1, project).bind_text(2, run_id);
    if (!st.step()) return std::nullopt;
    return history_run_from_row(st);
  });
}

std::vector<RunRow> history_running_runs(Store& store, const std::optional<std::string>& project) {
  return store.with([&](Db& db) {
    // One query serves both cases, because a NULL parameter switches the project filter off. The
    // order is oldest first, the reverse of the history listing.
    auto st = db.prepare(std::string("SELECT ") + kRunColumns +
                         " FROM runs WHERE status = 'running' AND (?1 IS NULL OR project_path = ?1)"
                         " ORDER BY started_at, id");
    st.bind_opt_text(1, project);
    std::vector<RunRow> rows;
    while (st.step()) rows.push_back(history_run_from_row(st));
    return rows;
  });
}

Json run_row_serialise(const RunRow& r) { return row_serialise(r, kRunMembers); }

Json session_row_serialise(const SessionRow& r) { return row_serialise(r, kSessionMembers); }

// Sets just the "runs" member and leaves the others in out alone, so the list can be added to an
// answer that is still being built.
void history_runs_field_write(Json& out, const std::vector<RunRow>& runs) {
  Json arr = Json::array();
  for (const auto& r : runs) arr.push_back(run_row_serialise(r));
  out["runs"] = std::move(arr);
}

Json history_list_serialise(const HistoryList& list) {
  Json out = Json::object();
  history_runs_field_write(out, list.runs);
  Json sessions = Json::array();
  for (const auto& s : list.sessions) sessions.push_back(session_row_serialise(s));
  out["sessions"] = std::move(sessions);
  return out;
}

std::string history_list_json(Store& store, const std::optional<std::string>& project) {
  // Same filter and order as history_list_rows, but with no limit.
  const std::string where = project ? " WHERE project_path = ?1" : " WHERE ?1 IS NULL";
  const std::string runs_sql =
      std::string("SELECT ") + kRunColumns + " FROM runs" + where + " ORDER BY started_at DESC, id DESC";
  const std::string sessions_sql =
      std::string("SELECT ") + kSessionColumns + " FROM sessions" + where + " ORDER BY started_at DESC, id DESC";
  // Rows go from the statement straight into the text through the member tables, so no RunRow,
  // SessionRow or Json tree is built for what may be a long history. The calls to the writer must
  // nest as the JSON does: each open has its close, and each key comes right before its value.
  return store.with([&](Db& db) {
    JsonTextWriter w;
    w.open('{');
    w.key("runs");
    w.open('[');
    {
      auto r = db.prepare(runs_sql);
      r.bind_opt_text(1, project);
      w.rows(r, kRunMembers);
    }
    w.close(']');
    w.key("sessions");
    w.open('[');
    auto s = db.prepare(sessions_sql);
    s.bind_opt_text(1, project);
    w.rows(s, kSessionMembers);
    w.close(']');
    w.close('}');
    // The text is a member of the local writer, so a plain return would copy it; the move hands
    // the buffer over.
    return std::move(w.out);
  });
}

RunRecord run_record_from_json(const Json& v) {
  expect_object(v, "struct RunRecord");
  RunRecord r;
  bool project = false, run_id = false, input = false, engine = false;
  // The order of the branches matters: required keys and options are handled before the null test.
  // A null projectPath is therefore a type error and null options are kept as null, whereas a null
  // startedAt counts as absent.
  for (const auto& [k, val] : v.items()) {
    if (k == "projectPath") {
      r.project_path = as_text(val);
      project = true;
    } else if (k == "runId") {
      r.run_id = as_text(val);
      run_id = true;
    } else if (k == "input") {
      r.input = as_text(val);
      input = true;
    } else if (k == "engine") {
      r.engine = as_text(val);
      engine = true;
    } else if (k == "options") {
      r.options = val;
    } else if (val.is_null()) {
      continue;  // an optional key given as null counts as absent
    } else if (k == "startedAt") {
      r.started_at = as_i64(val);
    } else if (k == "origin") {
      r.origin = as_text(val);
    } else if (k == "cardId") {
      r.card_id = as_text(val);
    }
  }
  // Checked in a fixed order, so when several keys are missing the error names the first of these.
  require(project, "projectPath");
  require(run_id, "runId");
  require(input, "input");
  require(engine, "engine");
  return r;
}

RunUpdate run_update_from_json(const Json& v) {
  expect_object(v, "struct RunUpdate");
  RunUpdate u;
  for (const auto& [k, val] : v.items()) {
    // Null means "leave unchanged" for every key here, so even {"status":null} is a valid update
    // that changes nothing in the status.
    if (val.is_null()) continue;
    if (k == "status") u.status = as_text(val);
    else if (k == "endedAt") u.ended_at = as_i64(val);
    else if (k == "tokensIn") u.tokens_in = as_i64(val);
    else if (k == "tokensOut") u.tokens_out = as_i64(val);
    else if (k == "tokensCacheRead") u.tokens_cache_read = as_i64(val);
    else if (k == "tokensCacheCreate") u.tokens_cache_create = as_i64(val);
    else if (k == "costUsd") u.cost_usd = as_f64(val);
    else if (k == "model") u.model = as_text(val);
    else if (k == "phases") {
      if (!val.is_array()) throw DecodeError(type_mismatch(val, "a sequence"));
      std::vector<PhaseInput> phases;
      for (const auto& p : val) phases.push_back(phase_from_json(p));
      // Set even when the array is empty, because an empty list clears the phases while an absent
      // one keeps them.
      u.phases = std::move(phases);
    }
  }
  return u;
}

// Decodes types and required keys only. Whether the engine is known and the conversation id well
// formed is checked later, in history_upsert_session.
SessionRecord session_record_from_json(const Json& v) {
  expect_object(v, "struct SessionRecord");
  SessionRecord r;
  bool project = false, command = false;
  for (const auto& [k, val] : v.items()) {
    if (k == "projectPath") {
      r.project_path = as_text(val);
      project = true;
    } else if (k == "command") {
      r.command = as_text(val);
      command = true;
    } else if (k == "tokens") {
      r.tokens = val;
    } else if (k == "engine") {
      r.engine = as_text(val);  // has a default of its own: null is not accepted
    } else if (val.is_null()) {
      continue;
    } else if (k == "id") {
      // The presence of an id is what later turns the upsert into an update.
      r.id = as_i64(val);
    } else if (k == "sessionId") {
      r.session_id = as_text(val);
    } else if (k == "model") {
      r.model = as_text(val);
    } else if (k == "startedAt") {
      r.started_at = as_i64(val);
    } else if (k == "endedAt") {
      r.ended_at = as_i64(val);
    } else if (k == "costUsd") {
      r.cost_usd = as_f64(val);
    } else if (k == "cardId") {
      r.card_id = as_text(val);
    } else if (k == "worktreePath") {
      r.worktree_path = as_text(val);
    } else if (k == "title") {
      r.title = as_text(val);
    } else if (k == "conversationId") {
      r.conversation_id = as_text(val);
    }
  }
  // Just these two keys are required; the other fields keep what the record was constructed with.
  require(project, "projectPath");
  require(command, "command");
  return r;
}

}  // namespace nv::store
