// `norvane history`: the project's runs and sessions, newest first, and `history show`
// with every field of one record. Only reads the store.
#include "src/cli/history.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/text.h"
#include "src/cli/commands.h"
#include "src/cli/helpers.h"
#include "src/cli/run_prepare.h"

namespace nv::cli {

namespace {

// Four decimals, rounded by snprintf: 1.23456 gives "US$ 1.2346".
std::string money(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return std::string("US$ ") + buf;
}

std::string span(std::int64_t started, const std::optional<std::int64_t>& ended) {
  return utc_datetime_text(started) + " → " + (ended ? utc_datetime_text(*ended) : std::string("—"));
}

}  // namespace

std::string history_run_line(const store::RunRow& r) {
  // Each count is widened before the additions, so the sum is formed in 64 bits whatever the width
  // of the fields. Cache reads and creations count too: 1, 2, 3 and 4 show as 10 tokens.
  std::uint64_t tokens = static_cast<std::uint64_t>(r.tokens_in) + static_cast<std::uint64_t>(r.tokens_out) +
                         static_cast<std::uint64_t>(r.tokens_cache_read) +
                         static_cast<std::uint64_t>(r.tokens_cache_create);
  // The widths are minimums. An engine such as "claude" is longer than 4 and stays whole, which
  // shifts the rest of its line to the right.
  return r.run_id + "  " + pad_right(r.status, 9) + "  " + pad_right(r.origin, 7) + "  " + pad_right(r.engine, 4) +
         "  " + span(r.started_at, r.ended_at) + "  " + std::to_string(tokens) + " tokens  " + money(r.cost_usd) +
         "  " + r.input;
}

std::string history_session_line(const store::SessionRow& s) {
  return "session:" + pad_right(std::to_string(s.id), 4) + "  " + pad_right(s.command, 10) + "  " +
         pad_right(s.engine, 6) + "  " + span(s.started_at, s.ended_at) + "  " +
         s.model.value_or("modelo não informado") + "  " +
         (s.cost_usd ? money(*s.cost_usd) : std::string("custo não informado"));
}

std::vector<std::string> history_detail_lines(const Json& record) {
  Json sorted = store::json_sorted(record);
  std::size_t width = 0;
  // A first pass finds the longest name, since no line can be padded before it is known. With
  // "tokensCacheCreate" (17 characters) and the two blanks, each value of a run starts after 19
  // characters.
  for (auto it = sorted.begin(); it != sorted.end(); ++it) width = std::max(width, utf8_length(it.key()));
  std::vector<std::string> lines;
  for (auto it = sorted.begin(); it != sorted.end(); ++it) lines.push_back(history_detail_line(it.key(), it.value(), width));
  return lines;
}

std::optional<store::SessionRow> history_find_session(store::Store& store, const std::string& project,
                                                      std::uint64_t id) {
  // The id is bound below as a signed 64-bit number. A larger one would turn negative in the cast,
  // so it is answered as not found before the store is asked.
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return store.with([&](store::Db& db) -> std::optional<store::SessionRow> {
    // The project is part of the condition, so an id that belongs to another project is not found
    // rather than shown.
    auto st = db.prepare(std::string("SELECT ") + store::kSessionColumns +
                         " FROM sessions WHERE project_path = ?1 AND id = ?2");
    st.bind_text(1, project).bind_int(2, static_cast<std::int64_t>(id));
    if (!st.step()) return std::nullopt;
    return store::history_session_from_row(st);
  });
}

store::HistoryList history_list_merged(store::Store& store, const std::vector<std::string>& projects,
                                       const std::optional<std::uint64_t>& limit) {
  store::HistoryList all;
  for (const auto& p : projects) {
    // Asking for `limit` rows per name is enough, because a row among the newest overall is also
    // among the newest of its own name. With limit 2, starts 9 and 5 under one name and 8 and 7
    // under another merge to 9, 8, 7, 5 and are cut to 9, 8.
    store::HistoryList one = store::history_list_rows(store, p, limit);
    all.runs.insert(all.runs.end(), one.runs.begin(), one.runs.end());
    all.sessions.insert(all.sessions.end(), one.sessions.begin(), one.sessions.end());
  }
  // The store's own order (newest start, then newest row) across every name of the project.
  auto newest = [](const auto& a, const auto& b) {
    // Both comparisons are strict, so a row never sorts before its equal, as std::stable_sort
    // requires. Rows that started in the same second fall back to the higher id.
    return a.started_at != b.started_at ? a.started_at > b.started_at : a.id > b.id;
  };
  std::stable_sort(all.runs.begin(), all.runs.end(), newest);
  std::stable_sort(all.sessions.begin(), all.sessions.end(), newest);
  if (limit) {
    // The size is compared first because resize would otherwise fill a shorter list with default
    // rows up to the limit.
    if (all.runs.size() > *limit) all.runs.resize(*limit);
    if (all.sessions.size() > *limit) all.sessions.resize(*limit);
  }
  return all;
}

// Returns 0 once something was listed or shown, even for an empty listing, and otherwise 1 or the
// code from cli_project_and_data. When `show` is given, `limit` has no effect.
int cli_history(const CliContext& ctx, const std::optional<std::uint64_t>& limit,
                const std::optional<HistoryId>& show) {
  OutputSettings out = output_settings(ctx);
  int exit_code = 0;
  auto where = cli_project_and_data(ctx, &exit_code);
  if (!where) return exit_code;
  const std::string& project = where->project;
  std::shared_ptr<store::Store> store;
  try {
    store = store::store_open(where->data_dir);
  } catch (const std::exception& e) {
    cli_print_error(ctx.color, e.what());
    return 1;
  }

  if (show) {
    std::optional<Json> record;
    std::string target;
    try {
      // A folder that is a worktree finds what was recorded under its project too.
      for (const auto& p : history_projects(*store, project)) {
        // The first name that holds the record wins, in the order history_projects gives them, and
        // the remaining names are not queried.
        if (record) break;
        if (show->kind == HistoryId::Kind::Run) {
          target = show->run;
          if (auto r = store::history_find_run(*store, p, show->run)) record = store::run_row_serialise(*r);
        } else {
          target = "session:" + std::to_string(show->session);
          // Passing false keeps the title, conversation and worktree members that the listing
          // drops.
          if (auto s = history_find_session(*store, p, show->session)) record = history_session_value(*s, false);
        }
      }
    } catch (const std::exception& e) {
      cli_print_error(ctx.color, e.what());
      return 1;
    }
    // Unlike an empty listing, a record that was asked for by id and is missing is an error.
    // `target` was set in the loop, which runs at least once because the list of names starts with
    // the project itself.
    if (!record) {
      cli_print_error(ctx.color, target + " não encontrado no histórico de " + project);
      return 1;
    }
    if (ctx.json) {
      print_json_line(*record);
    } else {
      for (const auto& line : history_detail_lines(*record)) cli_print(false, ctx.color, line);
    }
    return 0;
  }

  store::HistoryList list;
  try {
    list = history_list_merged(*store, history_projects(*store, project), limit);
  } catch (const std::exception& e) {
    cli_print_error(ctx.color, e.what());
    return 1;
  }
  // JSON mode writes a single document holding both lists, and returns before any of the text
  // headings.
  if (ctx.json) {
    history_listing_write(project, list.runs, list.sessions);
    return 0;
  }
  cli_print_text(out, cli_paint(ctx.color, TextStyle::Bold, "Runs (" + std::to_string(list.runs.size()) + ")"));
  // Rows are printed with quiet set to false, so --quiet removes the headings and the "nenhum run"
  // line but keeps the data.
  for (const auto& r : list.runs) cli_print(false, ctx.color, history_run_line(r));
  if (list.runs.empty()) cli_print_text(out, "  nenhum run");
  cli_print_text(out, "");
  cli_print_text(out, cli_paint(ctx.color, TextStyle::Bold, "Sessões (" + std::to_string(list.sessions.size()) + ")"));
  for (const auto& s : list.sessions) cli_print(false, ctx.color, history_session_line(s));
  if (list.sessions.empty()) cli_print_text(out, "  nenhuma sessão");
  return 0;
}

}  // namespace nv::cli
