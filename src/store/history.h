#pragma once
// Run and session history: the rows the window and the command line record, update
// and list. Every operation takes the Store and throws StoreError with the text the
// caller passes on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "src/store/store.h"

namespace nv::store {

struct RunRecord {
  std::string project_path;
  std::string run_id;
  std::string input;
  std::string engine;
  Json options = Json::object();
  std::optional<std::int64_t> started_at;
  std::optional<std::string> origin;
  std::optional<std::string> card_id;
};

struct PhaseInput {
  std::int64_t num = 0;
  std::string title;
  std::string status;
  std::int64_t attempt = 0;
  std::string model;
  std::string effort;
};

struct RunUpdate {
  std::optional<std::string> status;
  std::optional<std::int64_t> ended_at;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  std::optional<std::int64_t> tokens_cache_read;
  std::optional<std::int64_t> tokens_cache_create;
  std::optional<double> cost_usd;
  std::optional<std::vector<PhaseInput>> phases;
  std::optional<std::string> model;
};

struct SessionRecord {
  std::optional<std::int64_t> id;
  std::string project_path;
  std::string command;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> ended_at;
  std::optional<double> cost_usd;
  Json tokens = Json::object();
  std::string engine = "claude";
  std::optional<std::string> card_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> title;
  std::optional<std::string> conversation_id;
};

struct RunRow {
  std::int64_t id = 0;
  std::string project_path;
  std::string run_id;
  std::string input;
  std::string engine;
  Json options = Json::object();
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::string status;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::int64_t tokens_cache_read = 0;
  std::int64_t tokens_cache_create = 0;
  double cost_usd = 0;
  std::string origin;  // "unknown" when the column is empty
};

struct SessionRow {
  std::int64_t id = 0;
  std::string project_path;
  std::string command;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<double> cost_usd;
  Json tokens = Json::object();
  std::string engine;
  std::optional<std::string> worktree_path;
  std::optional<std::string> title;
  std::optional<std::string> conversation_id;
};

struct HistoryList {
  std::vector<RunRow> runs;
  std::vector<SessionRow> sessions;
};

// Column lists read back, in the order the row readers expect.
inline constexpr const char* kRunColumns =
    "id, project_path, run_id, input, engine, options_json, started_at, ended_at, status, tokens_in, tokens_out, "
    "tokens_cache_read, tokens_cache_create, cost_usd, origin";
inline constexpr const char* kSessionColumns =
    "id, project_path, command, session_id, model, started_at, ended_at, cost_usd, tokens_json, engine, "
    "worktree_path, title, conversation_id";

HistoryList history_list_rows(Store& store, const std::optional<std::string>& project,
                              std::optional<std::uint64_t> limit);

// Runs `write` again while the store is busy (another process holds its write lock
// past the busy timeout), until `patience` has passed; any other failure, and one still
// busy then, is thrown. A history write that is given up is a history lost, so a
// process that only waits its turn must not lose it. The clock and the pause between
// attempts are injectable for the tests.
struct BusyRetry {
  std::chrono::milliseconds patience{60000};
  std::chrono::milliseconds pause{200};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};
void store_retry_busy(const std::function<void()>& write, const BusyRetry& retry = {});
std::int64_t history_insert_run(Store& store, const RunRecord& record);
void history_apply_run_update(Store& store, std::int64_t id, const RunUpdate& update);
std::int64_t history_upsert_session(Store& store, const SessionRecord& record);
bool history_mark_run_failed(Store& store, std::int64_t id, std::int64_t ended_at);
// The same for a run the user ended, when nobody is left to record its end (the window
// that started it was closed with it): "cancelado", only while the row still says "running".
bool history_mark_run_cancelled(Store& store, std::int64_t id, std::int64_t ended_at);
std::optional<RunRow> history_find_run(Store& store, const std::string& project, const std::string& run_id);
// Rows still "running", of one project or of all, oldest first.
std::vector<RunRow> history_running_runs(Store& store, const std::optional<std::string>& project);

RunRow history_run_from_row(const Stmt& row);
SessionRow history_session_from_row(const Stmt& row);

// The card id to record with a new run or session: the given one when not blank,
// else the active Trello card of the project (a worktree maps to its main project).
std::optional<std::string> trello_active_card_id(Store& store, const std::string& project_path,
                                                 const std::optional<std::string>& given);

// Every object's keys in ascending byte order, at every depth.
Json json_sorted(const Json& value);

Json run_row_serialise(const RunRow& row);
Json session_row_serialise(const SessionRow& row);
// Sets the member "runs" of `out` to the rows.
void history_runs_field_write(Json& out, const std::vector<RunRow>& runs);
Json history_list_serialise(const HistoryList& list);
// The same list as JSON text, written straight from the rows (the page's history_list answer).
std::string history_list_json(Store& store, const std::optional<std::string>& project);

// Decoding of the page's records. A failure is the detail of the dispatcher's
// argument error ("missing field `projectPath`", the reader's type mismatch ...).
struct DecodeError : std::runtime_error {
  explicit DecodeError(const std::string& text) : std::runtime_error(text) {}
};
// The reader's wording for a value of the wrong kind ("invalid type: …, expected …"),
// and a signed 64-bit integer read with it; for the other decoders of the store.
std::string decode_type_mismatch(const Json& value, const char* expected);
std::int64_t decode_i64(const Json& value);
RunRecord run_record_from_json(const Json& value);
RunUpdate run_update_from_json(const Json& value);
SessionRecord session_record_from_json(const Json& value);

}  // namespace nv::store
