/*
 * Turns text, rows and JSON values into the lines the command line writes. Plain text passes
 * through render_text, which strips terminal sequences when colour is off, and then through
 * cli_write_stdout, which holds one process-wide lock while it writes and flushes. JSON goes to
 * the same writer as one dumped line, without stripping. Errors are prefixed and go to standard
 * error outside that lock. The remaining functions build the values and texts for these writers
 * and print nothing themselves, apart from the few that end in print_json_line.
 */
#include "src/cli/output.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/text.h"
#include "base/timefmt.h"

namespace nv::cli {

namespace {
std::mutex& stdout_lock() {
  // A function-local static is built on first use, so a write made during start-up finds the mutex
  // ready.
  static std::mutex m;
  return m;
}

// Decodes one UTF-8 character at i (invalid bytes count as one character).
std::size_t char_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
  // so 3.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A character cut off by the end of the text counts as one byte, so callers never step past the
  // end and still move forward.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

bool final_byte(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Parameters lie below this range: in "[31m" the digits are skipped and 'm' (0x6D) ends the
  // sequence.
  return c >= 0x40 && c <= 0x7E;
}
}  // namespace

bool colour_enabled(bool json, bool no_color, bool stdout_is_tty, const char* no_color_env) {
  return !json && !no_color && stdout_is_tty && (no_color_env == nullptr || *no_color_env == '\0');
}

std::string strip_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      if (i + 1 >= n) break;  // trailing ESC
      char next = s[i + 1];
      if (next == '[') {
        std::size_t j = i + 2;
        while (j < n && !final_byte(s, j)) j += char_len(s, j);
        // A sequence without its final byte swallows the rest of the text.
        i = j < n ? j + 1 : n;
      } else if (next == ']') {
        std::size_t j = i + 2;
        bool resumed = false;
        while (j < n) {
          // This kind of sequence carries free text, such as a window title, and ends with BEL or
          // with ESC and a backslash.
          if (s[j] == '\a') { j += 1; break; }
          if (s[j] == 0x1B) {
            if (j + 1 >= n) { j = n; break; }
            if (s[j + 1] == '\\') { j += 2; break; }
            j += 1;  // the other character is read afresh
            resumed = true;
            break;
          }
          j += char_len(s, j);
        }
        i = j;
        (void)resumed;
      } else if (next == '(' || next == ')' || next == '*' || next == '+') {
        // Character set selections take one more character, as the B in ESC ( B.
        std::size_t j = i + 2;
        if (j < n) j += char_len(s, j);
        i = j;
      } else {
        // Drops ESC with the whole character after it, so that no continuation bytes of a
        // multi-byte character are left behind.
        i += 1 + char_len(s, i + 1);
      }
      continue;
    }
    // The one-character form of ESC [. It must be caught before the copy below, which would take
    // it for an ordinary two-byte character.
    if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0x9B) {  // U+009B
      std::size_t j = i + 2;
      while (j < n && !final_byte(s, j)) j += char_len(s, j);
      i = j < n ? j + 1 : n;
      continue;
    }
    if (c == '\r') {
      ++i;
      continue;
    }
    std::size_t len = char_len(s, i);
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string render_text(bool colour, std::string_view text) {
  return colour ? std::string(text) : strip_escapes(text);
}

void cli_write_stdout(std::string_view text) {
  std::lock_guard lk(stdout_lock());
  // Text and line feed are written under one lock, so lines from several threads do not mix, and
  // the flush makes each line visible at once even through a pipe.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void cli_write_stdout_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::lock_guard lk(stdout_lock());
  for (const auto& l : lines) {
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

void cli_print(bool quiet, bool colour, std::string_view text) {
  if (quiet) return;
  cli_write_stdout(render_text(colour, text));
}

std::string cli_error_text(bool colour, std::string_view message) {
  return "norvane: " + render_text(colour, message);
}

void cli_print_error(bool colour, std::string_view message) {
  // The line is put together first and written with a single call, rather than in parts that other
  // output could split.
  std::string line = cli_error_text(colour, message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void print_json_line(const Json& value) { cli_write_stdout(json_dump(value)); }

Json log_event(const std::string& run_id, const std::string& line, const Json& phase, const std::string& ts) {
  Json j;
  j["event"] = "log";
  j["runId"] = run_id;
  j["line"] = line;
  j["phase"] = phase;
  j["ts"] = ts;
  return j;
}

void log_output_line(const OutputSettings& s, const std::string& run_id, std::string_view line) {
  // Stripped even with colour on, so sequences inside a log never reach the terminal.
  std::string clean = strip_escapes(line);
  if (s.json) {
    // The time is that of printing, not of the moment the line was logged, and the phase is null.
    print_json_line(log_event(run_id, clean, nullptr, utc_timestamp_format(now_seconds())));
  } else {
    cli_print(false, s.colour, clean);
  }
}

std::string duration_text(std::int64_t start, std::optional<std::int64_t> end) {
  if (!end) return "—";
  std::int64_t d = *end - start;
  // An end before the start, as after a clock change, shows as 0s.
  if (d < 0) d = 0;
  std::int64_t h = d / 3600, m = (d % 3600) / 60, sec = d % 60;
  char buf[64];
  // 3725 seconds give 1, 2 and 5, printed as 1h02m05s. The largest unit is not padded, and 60
  // seconds print as 1m00s.
  if (d >= 3600) std::snprintf(buf, sizeof buf, "%lldh%02lldm%02llds", (long long)h, (long long)m, (long long)sec);
  else if (d >= 60) std::snprintf(buf, sizeof buf, "%lldm%02llds", (long long)m, (long long)sec);
  else std::snprintf(buf, sizeof buf, "%llds", (long long)sec);
  return buf;
}

std::string run_summary_line(const std::string& status, const std::string& run_id, std::int64_t started,
                             std::optional<std::int64_t> ended, std::uint64_t tokens, double cost) {
  char money[64];
  std::snprintf(money, sizeof money, "%.4f", cost);
  // A run whose script never wrote its state has no id: none is shown rather than a gap.
  return status + (run_id.empty() ? "" : " " + run_id) + " — duração " + duration_text(started, ended) + " — tokens " +
         std::to_string(tokens) + " — custo US$ " + money;
}

Json cost_value(std::optional<double> cost) {
  if (!cost || !std::isfinite(*cost)) return nullptr;
  return *cost;
}

Json run_summary(const std::string& run_id, const std::string& status, std::int64_t started,
                 std::optional<std::int64_t> ended, std::uint64_t tokens, std::optional<double> cost) {
  Json j;
  j["runId"] = run_id;
  j["status"] = status;
  j["startedAt"] = started;
  // An unfinished run keeps the member with null, so readers find the same keys in each summary.
  j["endedAt"] = ended ? Json(*ended) : Json(nullptr);
  j["tokensTotal"] = tokens;
  j["costUsd"] = cost_value(cost);
  return j;
}

std::string history_detail_line(const std::string& key, const Json& value, std::size_t width) {
  std::string text;
  // Null becomes a dash and strings lose their JSON quotes. An integer start or end time keeps its
  // number and gains the date, as in "0 (1970-01-01 00:00:00)".
  if (value.is_null()) text = "—";
  else if (value.is_string()) text = value.get<std::string>();
  else if ((key == "startedAt" || key == "endedAt") && value.is_number_integer())
    text = value.dump() + " (" + utc_datetime_text(value.get<std::int64_t>()) + ")";
  else text = json_dump(value);
  std::string padded = key;
  std::size_t len = utf8_length(key);
  // The test also guards the subtraction, which is unsigned and would wrap to a huge count for a
  // name longer than `width`.
  if (len < width) padded.append(width - len, ' ');
  return padded + "  " + text;
}

Json history_session_value(const store::SessionRow& row, bool listing) {
  Json j = store::json_sorted(store::session_row_serialise(row));
  if (listing)
    for (const char* key : {"conversationId", "title", "worktreePath"}) j.erase(key);
  return j;
}

void history_listing_write(const std::string& project, const std::vector<store::RunRow>& runs,
                           const std::vector<store::SessionRow>& sessions) {
  Json doc = Json::object();
  doc["project"] = project;
  store::history_runs_field_write(doc, runs);
  // Starts as an empty array so that a project without sessions gives [] and not null.
  Json list = Json::array();
  for (const auto& s : sessions) list.push_back(history_session_value(s, true));
  doc["sessions"] = std::move(list);
  print_json_line(doc);
}

void print_run_row_line(const store::RunRow& row) { print_json_line(store::run_row_serialise(row)); }

Json update_outcome(bool updated, const std::optional<std::string>& version,
                    const std::optional<std::string>& reason) {
  Json j;
  j["updated"] = updated;
  // Version and reason are present in either outcome, as null when there is nothing to report.
  j["version"] = version ? Json(*version) : Json(nullptr);
  j["reason"] = reason ? Json(*reason) : Json(nullptr);
  return j;
}

}  // namespace nv::cli
