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
