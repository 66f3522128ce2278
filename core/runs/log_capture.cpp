/*
 * Cuts raw output chunks into lines and turns each line into a run.log event. Every stream has its
 * own buffer, so half a line of one is not joined to the other. Complete lines go through
 * emit_line(), which cleans, redacts and emits them. flush() has to follow the last chunk, or an
 * unterminated line stays behind.
 */
#include "core/runs/log_capture.h"

#include "base/text.h"

namespace nv::core {

// Pushing "ab\ncd" returns "ab" and keeps "cd"; pushing "e\n" next returns "cde".
std::vector<std::string> LogLineBuffer::push(std::string_view chunk) {
  buffer_.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = buffer_.find('\n', start);
    if (nl == std::string::npos) break;
    lines.emplace_back(buffer_, start, nl - start);
    start = nl + 1;
  }
  buffer_.erase(0, start);
  return lines;
}

std::optional<std::string> LogLineBuffer::flush() {
  if (buffer_.empty()) return std::nullopt;
  std::string rest;
  rest.swap(buffer_);
  return rest;
}

namespace {

bool csi_param(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }
bool csi_inter(char c) { return c >= ' ' && c <= '/'; }
bool csi_final(char c) { return c >= '@' && c <= '~'; }
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the control sequence starting at s[i], or 0 when none starts there.
std::size_t sequence_at(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (s[i] == '\r') return 1;
  if (s[i] == '\x1b' && i + 1 < n) {
    char c = s[i + 1];
    if (c == '[') {
      std::size_t j = i + 2;
      while (j < n && csi_param(s[j])) ++j;
      while (j < n && csi_inter(s[j])) ++j;
      // For ESC [ 3 1 m at i = 0, j stops at 4 on the m and the length is 5. A sequence cut short
      // by the end of the line gives 0 and stays as text.
      if (j < n && csi_final(s[j])) return j + 1 - i;
      return 0;
    }
    if ((c == '(' || c == ')') && i + 2 < n && alnum(s[i + 2])) return 3;
    if (c == '=' || c == '>' || c == '7' || c == '8') return 2;
    return 0;
  }
  // U+009B in UTF-8 is C2 9B.
  if (static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < n &&
      static_cast<unsigned char>(s[i + 1]) == 0x9B) {
    std::size_t j = i + 2;
    while (j < n && csi_param(s[j])) ++j;
    if (j < n && csi_final(s[j])) return j + 1 - i;
  }
  return 0;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_at(text, i);
    if (len) {
      i += len;
    } else {
      out += text[i++];
    }
  }
  return out;
}

LogCapture::LogCapture(LogCaptureSettings settings) : s_(std::move(settings)) {}

void LogCapture::feed(LogLineBuffer& buf, std::string_view chunk) {
  for (const auto& line : buf.push(chunk)) emit_line(line);
}

void LogCapture::flush() {
  if (auto rest = out_.flush()) emit_line(*rest);
  if (auto rest = err_.flush()) emit_line(*rest);
}

void LogCapture::emit_line(const std::string& raw) {
  // Stripping comes before redaction because a colour code inside a secret would split it and keep
  // redact from matching.
  std::string line = strip_ansi(utf8_sanitize(raw));
  if (s_.redact) line = s_.redact(line);
  // Presence is tested, not the value: phase 0 is sent as 0, and only an unknown phase becomes
  // null.
  auto phase = s_.phase ? s_.phase() : std::nullopt;
  Json ev{{"type", "run.log"},
          {"project", s_.project},
          {"line", line},
          {"phase", phase ? Json(*phase) : Json(nullptr)},
          {"ts", s_.now_iso ? s_.now_iso() : std::string()}};
  if (s_.emit) s_.emit(ev);
}

}  // namespace nv::core
