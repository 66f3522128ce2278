/*
 * Turns the two tab-separated state files of a run into tables, lays the live table over the run
 * table and writes the result as JSON. Text passes from read_state_file() through split_lines()
 * and cell() into parse_run() and parse_live(), and merge() combines the tables.
 * read_state_files() drops the reason of a failed read, while snapshot_source() keeps it for the
 * answer. That answer has two writers, load_run_snapshot() for a tree and run_snapshot_line() for
 * text, so a change to the fields of one must be made in the other too.
 */
#include "core/runs/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace nv::core {
namespace {

// The words accepted from the files. one_of() replaces any other with the caller's fallback, so an
// unknown word does not reach the JSON.
const std::vector<std::string> kMetaStatus{"running", "waiting", "finished", "failed"};
const std::vector<std::string> kPhaseStatus{"pending", "running", "done", "failed", "skipped"};
const std::vector<std::string> kTaskStatus{"pending", "running", "done", "incomplete"};
const std::vector<std::string> kGates{"pending", "run", "pass", "fail", "skip"};

// The match is exact, case included. The result refers to one of the arguments, which callers
// often pass as temporaries, so it must be copied within the same statement.
const std::string& one_of(const std::string& value, const std::vector<std::string>& allowed,
                          const std::string& fallback) {
  for (const auto& a : allowed)
    if (a == value) return value;
  return fallback;
}

// A title may itself hold tabs: everything from its first cell on belongs to it.
std::string title_from(const std::vector<std::string>& cells, std::size_t first,
                       std::size_t limit) {
  // `limit` is the number of cells in a row whose title holds no tab. A PHASE row has 8 with the
  // title at 7; if it has 10, cells 7 to 9 are joined with tabs again. Only a title in a single
  // cell gets the dash rule of cell().
  if (cells.size() <= limit) return cell(cells, first);
  std::string joined;
  for (std::size_t i = first; i < cells.size(); ++i) {
    if (i > first) joined += '\t';
    joined += cells[i];
  }
  return trim(joined);
}

std::vector<std::string> split_blank(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A moved-from string has unspecified content, so it is cleared before the next word. Runs
      // of blanks give no empty words.
      if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Whole numbers go out as JSON integers so that 0 reads "0", not "0.0".
Json number_json(double v) {
  // Below 9e15 a double holds whole numbers exactly and the cast cannot overflow. So 2.0 goes out
  // as 2, while 0.25 stays a double.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15)
    return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

Json phase_json(const RunPhase& p) {
  return Json{{"num", p.num},       {"status", p.status}, {"attempt", p.attempt},
              {"gates", p.gates},   {"model", p.model},   {"effort", p.effort},
              {"title", p.title}};
}

Json phases_json(const std::vector<RunPhase>& phases) {
  Json list = Json::array();
  for (const auto& p : phases) list.push_back(phase_json(p));
  return list;
}

Json meta_json(const RunTable& run) {
  Json meta = Json::object();
  for (const auto& [k, v] : run.meta) meta[k] = v;
  return meta;
}

// Member by member rather than from a brace list, which builds a pair array for each
// member first: a state carries two lists of every task of the run.
Json task_json(const RunTask& t) {
  Json o = Json::object();
  // Appending does not look for an existing key, so the six keys must differ. Their order is the
  // one append_tasks() writes by hand.
  auto& m = o.get_ref<Json::object_t&>();
  m.reserve(6);
  m.emplace_back("phase", t.phase);
  m.emplace_back("index", t.index);
  m.emplace_back("status", t.status);
  m.emplace_back("model", t.model);
  m.emplace_back("effort", t.effort);
  m.emplace_back("title", t.title);
  return o;
}

// A state file past this is refused: a run of a hundred thousand tasks stays well
// below it, and reading more would hold the core's one loop and its memory.
constexpr std::size_t kMaxStateFileBytes = 16 * 1024 * 1024;

// The file is read only when it is a regular file reached without following a link
// (".phases" and "state" included) and without waiting for a writer: a committed FIFO,
// a link to a device or to a file elsewhere, or a huge file never freezes or bloats
// the core.
StateFileRead read_state_file(const std::string& project, const char* name) {
  StateFileRead r;
  const std::string shown = project + "/" + kStateDir + "/" + name;
  auto missing = [&] {
    r.kind = StateFileRead::Missing;
    return r;
  };
  // Any part of the text already read is cleared, so a failed result carries only its problem.
  auto failed = [&](const std::string& why) {
    r.kind = StateFileRead::Failed;
    r.text.clear();
    r.problem = shown + why;
    return r;
  };
  // A link in the project path itself is followed; links are refused only for the parts below it.
  int dir = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT || errno == ENOTDIR ? missing() : failed(": " + errno_text(errno));
  // Each part is opened relative to the directory already held, so a path renamed meanwhile cannot
  // lead the walk elsewhere. One descriptor is open between steps, and it is closed on every way
  // out.
  for (const char* part : {".phases", "state"}) {
    int next = ::openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // errno is saved first because fstatat() and close() may overwrite it.
      int err = errno;
      struct stat st {};
      // With O_DIRECTORY a link can fail with ENOTDIR just as a plain file does. The extra look
      // tells them apart: a link is a failure, a plain file in that place counts as missing state.
      bool link = err == ENOTDIR && ::fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISLNK(st.st_mode);
      ::close(dir);
      if (link) return failed(" passa por um link simbólico");
      if (err == ENOENT || err == ENOTDIR) return missing();
      return failed(": " + errno_text(err));
    }
    ::close(dir);
    dir = next;
  }
  // O_NONBLOCK lets the open of a FIFO return without a writer, so the type check below can refuse
  // it. It makes no difference to a regular file.
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int err = errno;
  ::close(dir);
  if (fd < 0) {
    if (err == ENOENT) return missing();
    if (err == ELOOP) return failed(" é um link simbólico");
    return failed(": " + errno_text(err));
  }
  struct stat st {};
  // The check is made on the open descriptor, so it holds for the very file that is read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed(" não é um arquivo comum");
  }
  const std::string too_big = " passa do limite de " + std::to_string(kMaxStateFileBytes / (1024 * 1024)) + " MiB";
  // The limit itself is allowed: 16777216 bytes pass, one more is refused before anything is read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStateFileBytes) {
    ::close(fd);
    return failed(too_big);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has moved no data and is simply tried again.
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return failed(": " + errno_text(err));
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
    // It may grow while it is read.
    if (r.text.size() > kMaxStateFileBytes) {
      ::close(fd);
      return failed(too_big);
    }
  }
  ::close(fd);
  r.kind = StateFileRead::Ok;
  // Done on the whole text, because a character of several bytes may be split between two reads of
  // the buffer.
  r.text = utf8_sanitize(r.text);
  return r;
}

}  // namespace

// An index past the end reads as empty, which lets short rows parse with their later columns
// blank.
std::string cell(const std::vector<std::string>& cells, std::size_t index) {
  if (index >= cells.size()) return {};
  std::string t = trim(cells[index]);
  if (t == "\xE2\x80\x94") return {};  // an em dash stands for "nothing"
  return t;
}

// Empty text and any sign are refused, so "-1" is not a number here. The length is not limited: a
// value too large for 64 bits passes this check and is caught in int_cell().
bool is_decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::int64_t int_cell(std::string_view text, std::int64_t fallback) {
  if (!is_decimal_digits(text)) return fallback;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "007" gives 7, while "99999999999999999999" is out of range and gives the fallback.
  if (ec != std::errc() || ptr != text.data() + text.size()) return fallback;
  return v;
}

double num_cell(std::string_view text) {
  if (text.empty()) return 0;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return 0;  // no hexadecimal, no "inf" or "nan"
  // strtod() needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The character check alone lets "1-2" and "1e999" through: the first is not read to its end and
  // the second overflows to infinity, so both give 0, as does a negative number.
  if (end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) return 0;
  return v;
}

std::vector<std::vector<std::string>> split_lines(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::size_t start = 0;
  // `start` may equal the size when the text ends in a newline; that last pass sees an empty line
  // and leaves the loop. "a\r\n\nb" gives two rows, since blank lines are dropped.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(split(line, '\t'));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// The pointer leads into `meta` and is good only until that list changes.
const std::string* RunTable::meta_value(std::string_view key) const {
  for (const auto& [k, v] : meta)
    if (k == key) return &v;
  return nullptr;
}

std::string RunTable::meta_or_empty(std::string_view key) const {
  const std::string* v = meta_value(key);
  return v ? *v : std::string();
}

// Rows may come in any order, and an unknown kind or a row without its number is skipped rather
// than failing the whole file. Empty text still gives a table, with "running" as its status.
RunTable parse_run(std::string_view text) {
  RunTable t;
  std::string status_word;
  std::vector<std::pair<std::string, std::string>> others;
  for (const auto& cells : split_lines(text)) {
    std::string kind = cell(cells, 0);
    if (kind == "META") {
      std::string key = cell(cells, 1);
      if (key.empty()) continue;
      std::string value = cell(cells, 2);
      // Status is kept apart so that it can be checked after all rows are read. The last row
      // decides: "failed" followed by an unknown word ends as "running".
      if (key == "status") {
        status_word = value;
        continue;
      }
      // A repeated key takes the newest value but keeps its first place in the list.
      bool found = false;
      for (auto& kv : others)
        if (kv.first == key) kv.second = value, found = true;
      if (!found) others.emplace_back(key, value);
    } else if (kind == "PHASE") {
      std::string num = cell(cells, 1);
      if (!is_decimal_digits(num)) continue;
      RunPhase p;
      p.num = int_cell(num);
      p.status = one_of(cell(cells, 2), kPhaseStatus, "pending");
      p.attempt = int_cell(cell(cells, 3));
      auto words = split_blank(cell(cells, 4));
      // Words past the fourth are ignored, and missing ones leave their gates at the default.
      for (std::size_t i = 0; i < 4 && i < words.size(); ++i)
        p.gates[i] = one_of(words[i], kGates, "pending");
      p.model = cell(cells, 5);
      p.effort = cell(cells, 6);
      p.title = title_from(cells, 7, 8);
      t.phases.push_back(std::move(p));
    } else if (kind == "TASK") {
      std::string phase = cell(cells, 1), index = cell(cells, 2);
      if (!is_decimal_digits(phase) || !is_decimal_digits(index)) continue;
      RunTask k;
      k.phase = int_cell(phase);
      k.index = int_cell(index);
      k.status = one_of(cell(cells, 3), kTaskStatus, "pending");
      k.model = cell(cells, 4);
      k.effort = cell(cells, 5);
      k.title = title_from(cells, 6, 7);
      t.tasks.push_back(std::move(k));
    }
  }
  t.meta.clear();
  // Status leads the list even when the file has no such row, so readers of META can count on
  // finding it.
  t.meta.emplace_back("status", one_of(status_word, kMetaStatus, "running"));
  for (auto& kv : others) t.meta.push_back(std::move(kv));
  return t;
}

// For the single-value rows the last one wins, while LIVE rows pile up with their repeats, which
// merge() settles. A TOKENS row replaces the earlier counts instead of adding to them.
LiveTable parse_live(std::string_view text) {
  LiveTable l;
  for (const auto& cells : split_lines(text)) {
    std::string kind = cell(cells, 0);
    if (kind == "PHASE") {
      std::string v = cell(cells, 1);
      // A phase that is not a number clears an earlier one, so current_phase() falls back to
      // META's phase_cur.
      if (is_decimal_digits(v))
        l.phase = int_cell(v);
      else
        l.phase.reset();
    } else if (kind == "ACTIVITY") {
      l.activity = cell(cells, 1);
    } else if (kind == "MODEL") {
      l.model = cell(cells, 1);
    } else if (kind == "TOKENS") {
      l.tokens.in = int_cell(cell(cells, 1));
      l.tokens.out = int_cell(cell(cells, 2));
      l.tokens.cache_read = int_cell(cell(cells, 3));
      l.tokens.cache_create = int_cell(cell(cells, 4));
      l.tokens.cost = num_cell(cell(cells, 5));
      l.tokens.final = cell(cells, 6) == "1";
    } else if (kind == "LIVE") {
      std::string index = cell(cells, 1);
      if (!is_decimal_digits(index)) continue;
      LiveEntry e;
      e.index = int_cell(index);
      e.status = one_of(cell(cells, 2), kTaskStatus, "pending");
      e.model = cell(cells, 3);
      e.effort = cell(cells, 4);
      l.live.push_back(std::move(e));
    }
  }
  return l;
}

// The live file's phase comes first; META's is used only when the live table has none.
std::optional<std::int64_t> current_phase(const RunTable& run, const LiveTable& live) {
  if (live.phase) return live.phase;
  std::string cur = run.meta_or_empty("phase_cur");
  if (is_decimal_digits(cur)) return int_cell(cur);
  return std::nullopt;
}

// Works on copies, leaving both tables as they were. Live entries carry an index but no phase, so
// they apply only to tasks of the current phase; without a current phase, phases and tasks stay as
// in the run table.
MergedView merge(const RunTable& run, const LiveTable& live) {
  MergedView m;
  auto cur = current_phase(run, live);
  m.phases = run.phases;
  for (auto& p : m.phases)
    if (cur && p.num == *cur && !live.model.empty()) p.model = live.model;
  std::map<std::int64_t, const LiveEntry*> last;
  // A later entry for the same index replaces the earlier one. The pointers lead into `live`,
  // which does not change during the merge.
  for (const auto& e : live.live) last[e.index] = &e;
  m.tasks = run.tasks;
  for (auto& t : m.tasks) {
    if (!cur || t.phase != *cur) continue;
    // An ended task keeps what the run table says: one marked "done" there stays so even if its
    // live entry still reads "running".
    if (t.status == "done" || t.status == "incomplete") continue;
    auto it = last.find(t.index);
    if (it == last.end()) continue;
    t.status = it->second->status;
    // Model and effort move as a pair. A live entry with a model but no effort therefore blanks
    // the effort, and one without a model changes neither.
    if (!it->second->model.empty()) {
      t.model = it->second->model;
      t.effort = it->second->effort;
    }
  }
  // META's counters and the live ones are added as separate amounts: 1000 in META and 200 live
  // give 1200.
  std::int64_t meta_tokens = 0;
  for (const char* k : {"tokens_in", "tokens_out", "tokens_cache_read", "tokens_cache_create"})
    meta_tokens += int_cell(run.meta_or_empty(k));
  m.tokens_total = meta_tokens + live.tokens.in + live.tokens.out + live.tokens.cache_read +
                   live.tokens.cache_create;
  double cost = num_cell(run.meta_or_empty("cost_usd")) + live.tokens.cost;
  // Rounded to four decimals: 0.12346 becomes 1234.6, then 1235 after adding a half and taking the
  // floor, and so 0.1235.
  m.cost_total = std::floor(cost * 10000 + 0.5) / 10000;
  m.waiting = run.meta_or_empty("status") == "waiting";
  return m;
}

Json to_json(const RunTable& run) {
  Json tasks = Json::array();
  tasks.get_ref<Json::array_t&>().reserve(run.tasks.size());
  for (const auto& t : run.tasks) tasks.push_back(task_json(t));
  // Moved, not copied: a run of many tasks is a large tree.
  return Json{{"meta", meta_json(run)}, {"phases", phases_json(run.phases)}, {"tasks", std::move(tasks)}};
}

Json to_json(const LiveTable& live) {
  Json entries = Json::array();
  for (const auto& e : live.live)
    entries.push_back(
        Json{{"index", e.index}, {"status", e.status}, {"model", e.model}, {"effort", e.effort}});
  Json tokens{{"in", live.tokens.in},
              {"out", live.tokens.out},
              {"cacheRead", live.tokens.cache_read},
              {"cacheCreate", live.tokens.cache_create},
              {"cost", number_json(live.tokens.cost)},
              {"final", live.tokens.final}};
  return Json{{"phase", live.phase ? Json(*live.phase) : Json(nullptr)},
              {"activity", live.activity},
              {"model", live.model},
              {"tokens", std::move(tokens)},
              {"live", std::move(entries)}};
}

Json to_json(const MergedView& merged) {
  Json tasks = Json::array();
  tasks.get_ref<Json::array_t&>().reserve(merged.tasks.size());
  for (const auto& t : merged.tasks) tasks.push_back(task_json(t));
  return Json{{"phases", phases_json(merged.phases)},
              {"tasks", std::move(tasks)},
              {"tokensTotal", merged.tokens_total},
              {"costTotal", number_json(merged.cost_total)},
              {"waiting", merged.waiting}};
}

StateFileRead read_run_text(const std::string& project) {
  return read_state_file(project, kRunTsv);
}

StateFileRead read_live_text(const std::string& project) {
  return read_state_file(project, kLiveTsv);
}

// A missing file and an unreadable one look the same to the caller: the text stays unset and the
// table keeps its defaults.
StateSnapshot read_state_files(const std::string& project) {
  StateSnapshot s;
  auto run = read_run_text(project);
  if (run.kind == StateFileRead::Ok) {
    s.run_text = run.text;
    s.run = parse_run(run.text);
  }
  auto live = read_live_text(project);
  if (live.kind == StateFileRead::Ok) {
    s.live_text = live.text;
    s.live = parse_live(live.text);
  }
  return s;
}

namespace {

// The state files a snapshot of `run_id` is made of, or why there is none: a missing
// state, one that could not be read (`problem` says why) or that of another run. The
// tables are `known`'s when the files still hold what it read.
struct SnapshotSource {
  // Null means the snapshot may be built; otherwise it is the "reason" sent in the answer.
  const char* refusal = nullptr;
  StateFileRead run, live;
  RunTable parsed_run;
  LiveTable parsed_live;
  // Borrowed from the caller, so it must outlive this source and the table references taken from
  // it.
  const StateSnapshot* known = nullptr;
  const RunTable& run_table() const { return known ? known->run : parsed_run; }
  const LiveTable& live_table() const { return known ? known->live : parsed_live; }
};

SnapshotSource snapshot_source(const std::string& project, const std::string& run_id, std::string* problem,
                               const StateSnapshot* known) {
  SnapshotSource s;
  auto unreadable = [&](const StateFileRead& f) {
    if (problem) *problem = f.problem;
    s.refusal = "read_error";
  };
  s.run = read_run_text(project);
  if (s.run.kind == StateFileRead::Missing) {
    s.refusal = "missing_state";
    return s;
  }
  if (s.run.kind == StateFileRead::Failed) {
    unreadable(s.run);
    return s;
  }
  // A missing live file is no refusal: the snapshot is built with an empty live table. One that
  // exists but cannot be read does refuse it.
  s.live = read_live_text(project);
  if (s.live.kind == StateFileRead::Failed) {
    unreadable(s.live);
    return s;
  }
  const bool live_ok = s.live.kind == StateFileRead::Ok;
  // Both texts must match, and so must the absence of a live file. If `known` had a live text and
  // the file is now gone, the tables are parsed afresh.
  if (known && known->run_text == s.run.text && (live_ok ? known->live_text == s.live.text : !known->live_text)) {
    s.known = known;
  } else {
    try {
      s.parsed_run = parse_run(s.run.text);
      if (live_ok) s.parsed_live = parse_live(s.live.text);
    } catch (const std::exception&) {
      s.refusal = "read_error";
      return s;
    }
  }
  // Compared last, once there is a table to ask. A state without a "run" row has an empty id and
  // matches only an empty request.
  if (s.run_table().meta_or_empty("run") != run_id) s.refusal = "run_id_mismatch";
  return s;
}

Json snapshot_head(const std::string& project, const std::string& run_id, const char* refusal) {
  // "reason" is present only when "matched" is false. run_snapshot_line() relies on this object
  // ending in a single closing brace.
  Json reply{{"type", "run.snapshot"}, {"project", project}, {"runId", run_id}, {"matched", !refusal}};
  if (refusal) reply["reason"] = refusal;
  return reply;
}

}  // namespace

Json load_run_snapshot(const std::string& project, const std::string& run_id,
                       const std::string& now_iso, std::string* problem) {
  auto src = snapshot_source(project, run_id, problem, nullptr);
  if (src.refusal) return snapshot_head(project, run_id, src.refusal);
  try {
    Json reply = snapshot_head(project, run_id, nullptr);
    reply["state"] = Json{{"run", to_json(src.run_table())},
                          {"live", to_json(src.live_table())},
                          {"merged", to_json(merge(src.run_table(), src.live_table()))},
                          {"ts", now_iso}};
    return reply;
  } catch (const std::exception&) {
    return snapshot_head(project, run_id, "read_error");
  }
}

namespace {

void append_int(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The tasks as to_json writes them, without a tree: a run of a hundred thousand tasks
// carries two lists of them.
void append_tasks(std::string& out, const std::vector<RunTask>& tasks) {
  out.push_back('[');
  bool first = true;
  for (const auto& t : tasks) {
    if (!first) out.push_back(',');
    first = false;
    out.append(R"({"phase":)");
    append_int(out, t.phase);
    out.append(R"(,"index":)");
    append_int(out, t.index);
    out.append(R"(,"status":)");
    json_append_text(out, t.status);
    out.append(R"(,"model":)");
    json_append_text(out, t.model);
    out.append(R"(,"effort":)");
    json_append_text(out, t.effort);
    out.append(R"(,"title":)");
    json_append_text(out, t.title);
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

std::string run_snapshot_line(const std::string& project, const std::string& run_id,
                              const std::string& now_iso, std::string* problem,
                              const StateSnapshot* known) {
  std::string out;
  auto refuse = [&](const char* reason) {
    // Whatever was already written is thrown away, so a failure halfway never sends a broken line.
    out.clear();
    json_append(out, snapshot_head(project, run_id, reason));
    out.push_back('\n');
    return out;
  };
  auto src = snapshot_source(project, run_id, problem, known);
  if (src.refusal) return refuse(src.refusal);
  try {
    const RunTable& rt = src.run_table();
    const LiveTable& lt = src.live_table();
    // Merged before anything is written, because the line needs the raw tables first and the
    // merged view after them.
    MergedView merged = merge(rt, lt);
    // What load_run_snapshot gives, member by member (each task is about twice its line
    // of the file, in two lists).
    out.reserve(src.run.text.size() * 5 + src.live.text.size() + 4096);
    json_append(out, snapshot_head(project, run_id, nullptr));
    // The head's closing brace is taken off to let "state" join the same object; the end of the
    // line puts it back.
    out.pop_back();  // }
    out.append(R"(,"state":{"run":{"meta":)");
    json_append(out, meta_json(rt));
    out.append(R"(,"phases":)");
    json_append(out, phases_json(rt.phases));
    out.append(R"(,"tasks":)");
    append_tasks(out, rt.tasks);
    out.append(R"(},"live":)");
    json_append(out, to_json(lt));
    out.append(R"(,"merged":{"phases":)");
    json_append(out, phases_json(merged.phases));
    out.append(R"(,"tasks":)");
    append_tasks(out, merged.tasks);
    out.append(R"(,"tokensTotal":)");
    append_int(out, merged.tokens_total);
    out.append(R"(,"costTotal":)");
    // Goes through number_json() as the tree does, so a cost of zero reads 0 in both forms.
    json_append(out, number_json(merged.cost_total));
    out.append(merged.waiting ? R"(,"waiting":true)" : R"(,"waiting":false)");
    // This brace closes "merged"; "ts" is its neighbour inside "state".
    out.append(R"(},"ts":)");
    json_append_text(out, now_iso);
    // The first brace closes "state", the second the head, and the newline ends the event line.
    out.append("}}\n");
    return out;
  } catch (const std::exception&) {
    return refuse("read_error");
  }
}

std::string run_time_text(std::int64_t epoch_ms) {
  // A negative time would give a negative remainder and garble the milliseconds, so it counts as
  // zero.
  if (epoch_ms < 0) epoch_ms = 0;
  std::string s = utc_timestamp_format(epoch_ms / 1000);  // ...SSZ
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03lldZ", static_cast<long long>(epoch_ms % 1000));
  // The final Z makes room for the fraction: 1500 gives "1970-01-01T00:00:01" and then ".500Z".
  s.pop_back();
  return s + ms;
}

}  // namespace nv::core
