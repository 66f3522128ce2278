#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

// White space as Unicode's ASCII subset: blank, tab, CR, LF, VT, FF.
std::string trim(std::string_view s);
// Unicode white space (as the path and argument readers treat it) removed at both ends.
std::string trim_unicode(std::string_view s);
bool is_blank(std::string_view s);
// The words between runs of Unicode white space.
std::vector<std::string> split_unicode_words(std::string_view s);

// Length of the well-formed UTF-8 sequence at `p` (bytes up to `end`), 0 when it is not
// one (ASCII included): overlong forms, surrogates and what lies past U+10FFFF are not.
// Inline, as the JSON readers call it for every byte past ASCII.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  auto in = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_sanitize(std::string_view s);
bool utf8_valid(std::string_view s);

// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);

// The first `max_chars` code points, never cutting inside a sequence.
std::string utf8_prefix(std::string_view s, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that ends on a sequence boundary.
std::string utf8_prefix_bytes(std::string_view s, std::size_t max_bytes);

// Unicode's White_Space property.
bool unicode_space(unsigned cp);
// The code points of a UTF-8 text (an invalid byte stands for itself) and back.
std::u32string utf8_code_points(std::string_view s);
std::string utf8_from_code_points(std::u32string_view cps);

// Every CR and LF replaced by one blank.
std::string one_line(std::string_view s);

std::vector<std::string> split(std::string_view s, char sep);
// The text as an error message quotes a value it refuses: quotes and backslashes
// preceded by a backslash, \0 \t \n \r, other control characters (C1 ones too) as
// \u{hex}; with
// `apostrophe`, an apostrophe preceded by a backslash too. No surrounding quotes.
std::string escape_quoted(std::string_view s, bool apostrophe = false);

// A decimal integer as the whole text: one optional sign ("-" only with `allow_minus`),
// then digits; nothing for an empty text, a lone sign or a value outside 64 bits.
std::optional<std::int64_t> parse_int64(std::string_view s, bool allow_minus = true);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string to_lower_ascii(std::string_view s);

}  // namespace nv
