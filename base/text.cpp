/*
 * Handles byte strings meant to be UTF-8 that may hold bad bytes. Two decoders drive the loops:
 * seq_len accepts only well-formed sequences and serves validating, sanitising, counting and
 * cutting, while lenient_code_point_at takes the length from the lead byte and serves the code
 * point and Unicode white space functions. On a bad byte a loop either stops or moves on by at
 * least one byte, so it ends. The functions share no state and hand back new values, not views of
 * their input.
 */
#include "base/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdio>

namespace nv {
namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when it is invalid.
std::size_t seq_len(std::string_view s, std::size_t i) {
  // The bytes are read as unsigned because a signed char of 0x80 or more is negative and would
  // pass the ASCII test below. The caller must keep i below s.size().
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return p[i] < 0x80 ? 1 : utf8_sequence(p + i, p + s.size());
}

}  // namespace

std::string trim(std::string_view s) {
  // The bounds a and e close in from both ends; a text of white space alone leaves them equal and
  // gives an empty string.
  std::size_t a = 0, e = s.size();
  while (a < e && is_space(static_cast<unsigned char>(s[a]))) ++a;
  while (e > a && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(a, e - a));
}

bool is_blank(std::string_view s) {
  for (char c : s)
    if (!is_space(static_cast<unsigned char>(c))) return false;
  return true;
}

bool utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = seq_len(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // The valid bytes from i are copied in one piece: a core line of megabytes is
    // nearly all ASCII, passed eight bytes at a time.
    std::size_t end = i;
    while (end < s.size()) {
      std::uint64_t word;
      // The bounds test must come before the copy, which would otherwise read past the end. The
      // mask holds the top bit of each byte, so zero means eight ASCII bytes whatever the byte
      // order.
      if (end + 8 <= s.size() && (std::memcpy(&word, s.data() + end, 8), (word & 0x8080808080808080ull) == 0)) {
        end += 8;
        continue;
      }
      std::size_t n = seq_len(s, end);
      if (!n) break;
      end += n;
    }
    out.append(s.substr(i, end - i));
    // Bytes are left over only when the run stopped at a bad one. Just that byte is replaced and
    // the scan resumes at the next, so ED A0 80 gives three marks.
    if (end < s.size()) {
      out.append("\xEF\xBF\xBD");
      ++end;
    }
    i = end;
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t n = seq_len(s, i);
    // A bad byte counts as one character; without the step of 1 the loop would stay on it forever.
    i += n ? n : 1;
  }
  return count;
}

std::string utf8_prefix(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < max_chars) {
    std::size_t n = seq_len(s, i);
    i += n ? n : 1;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string utf8_prefix_bytes(std::string_view s, std::size_t max_bytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = seq_len(s, i);
    if (!n) n = 1;
    // With "ação" and a budget of 2, "a" brings i to 1 and the two-byte "ç" would end at 3, so the
    // result is "a".
    if (i + n > max_bytes) break;
    i += n;
  }
  return std::string(s.substr(0, i));
}

std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The index runs one past the last byte so that the end closes the final field. An empty text
  // gives one empty field, and "a,,b" split at commas gives "a", "" and "b".
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::optional<std::int64_t> parse_int64(std::string_view s, bool allow_minus) {
  // std::from_chars accepts a leading minus but no plus, so the plus is removed here. A minus
  // right after it is refused, or "+-5" would be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  } else if (!allow_minus && !s.empty() && s[0] == '-') {
    return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits must reach the very end: "5x" parses as 5 but stops early and is refused. Overflow, an
  // empty text and a lone sign come back as an error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  // The size test goes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string escape_quoted(std::string_view s, bool apostrophe) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // C1 controls arrive as the two bytes C2 80..C2 9F and are no more printable.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // For lead byte C2 the second byte equals the code point: C2 85 is U+0085. From C2 A0 on,
      // the pair is printable and both bytes are copied by the default case.
      if (d >= 0x80 && d <= 0x9F) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", d);
        out += buf;
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c == '\'' && apostrophe) {
          out += "\\'";
        } else if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

namespace {

// Decodes by the lead byte and the room left, masking the following bytes without checking them. A
// stray continuation byte, or a lead with too few bytes after it, is returned as its own value
// with length 1. Needs i below s.size(); *len is set on every path and never reaches past the end.
unsigned lenient_code_point_at(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80 || i + 1 >= s.size()) {
    *len = 1;
    return c;
  }
  if (c >= 0xC0 && c < 0xE0) {
    *len = 2;
    // For "ç", C3 A7, this is (3 << 6) | 0x27, which is 0xE7.
    return ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
  }
  if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
    *len = 3;
    return ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
  }
  if (c >= 0xF0 && i + 3 < s.size()) {
    *len = 4;
    return ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
  }
  *len = 1;
  return c;
}

}  // namespace

bool unicode_space(unsigned cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Invalid text may not survive the trip back: a lone FF becomes code point 0xFF, which
// utf8_from_code_points writes as C3 BF.
std::u32string utf8_code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    out.push_back(static_cast<char32_t>(lenient_code_point_at(s, i, &len)));
    i += len;
  }
  return out;
}

std::string utf8_from_code_points(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) {
    auto cp = static_cast<unsigned>(c);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // U+20AC is split into 2, 2 and 0x2C, giving E2 82 AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    unsigned cp = lenient_code_point_at(s, start, &len);
    if (!unicode_space(cp)) break;
    start += len;
  }
  // Walk forward remembering where the last non-space code point ends.
  std::size_t end = start, i = start;
  while (i < s.size()) {
    std::size_t len;
    unsigned cp = lenient_code_point_at(s, i, &len);
    i += len;
    // Inner white space is kept because end jumps over it at the next other code point: for "a b "
    // it goes to 1, then 3, and stays there.
    if (!unicode_space(cp)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::vector<std::string> split_unicode_words(std::string_view s) {
  std::vector<std::string> words;
  // npos in start means that no word is open, which makes a run of several blanks yield no empty
  // words.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len;
    unsigned cp = lenient_code_point_at(s, i, &len);
    if (unicode_space(cp)) {
      if (start != std::string_view::npos) words.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word that touches the end of the text has no blank after it to close it, so it is added
  // here.
  if (start != std::string_view::npos) words.emplace_back(s.substr(start));
  return words;
}

}  // namespace nv
