#pragma once
// Turns the developer script's standard output and error into "run.log" events, one
// per line, without terminal colours and without the secrets of its environment.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nv::core {

// Bytes in, complete lines out; the rest waits for the next chunk.
class LogLineBuffer {
 public:
  std::vector<std::string> push(std::string_view chunk);
  // The unterminated rest, or nullopt when nothing is left.
  std::optional<std::string> flush();

 private:
  std::string buffer_;
};

// Removes CSI sequences, charset selections, keypad/cursor-save escapes, the one-byte
// CSI and carriage returns; other escapes (OSC titles...) stay as they are.
std::string strip_ansi(std::string_view text);

struct LogCaptureSettings {
  std::string project;
  std::function<void(const Json&)> emit;
  std::function<std::optional<std::int64_t>()> phase;  // current phase, if known
  std::function<std::string()> now_iso;
  std::function<std::string(const std::string&)> redact;  // may be empty
};

class LogCapture {
 public:
  explicit LogCapture(LogCaptureSettings settings);
  void on_stdout(std::string_view chunk) { feed(out_, chunk); }
  void on_stderr(std::string_view chunk) { feed(err_, chunk); }
  // End of the run: the last unterminated line of each stream (output first).
  void flush();

 private:
  void feed(LogLineBuffer& buf, std::string_view chunk);
  void emit_line(const std::string& line);

  LogCaptureSettings s_;
  LogLineBuffer out_;
  LogLineBuffer err_;
};

}  // namespace nv::core
