/*
 * Checks the text helpers mostly with small tables of input and expected output. The cases gather
 * at the edges: sequences cut by a budget, bad bytes around the eight-byte steps of the sanitiser,
 * control characters, and integers at the limits of 64 bits.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

using namespace nv;

TEST(Text, TrimAndBlank) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Text, Utf8CutsNeverSplitASequence) {
  struct Case { std::string in; std::size_t n; std::string chars; std::string bytes; } cases[] = {
      {"ação", 2, "aç", "a"},      // "ç" is two bytes: a 2-byte budget keeps only "a"
      {"abc", 5, "abc", "ab"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.in, c.n), c.chars) << c.in;
    // The byte budget is 2 in every case, apart from the character count n. The four-byte emoji
    // does not fit it, so nothing is left.
    EXPECT_EQ(utf8_prefix_bytes(c.in, 2), c.bytes) << c.in;
  }
  EXPECT_EQ(utf8_length("ação"), 4u);
}

TEST(Text, SanitizeReplacesInvalidBytes) {
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  EXPECT_EQ(utf8_sanitize("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_sanitize("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(utf8_valid("ação"));
  EXPECT_FALSE(utf8_valid("\xC0\x80"));  // overlong
}

// Long ASCII stretches are passed over a word at a time: a bad byte or a sequence on
// either side of a word's edge, or cut short at the end, is still seen.
TEST(Text, SanitizeFindsEveryBadByteInLongText) {
  // Positions 0 to 19 put the odd bytes at every offset of an eight-byte word, in the first words
  // and later ones.
  for (std::size_t at = 0; at < 20; ++at)
    for (const std::string& odd : {std::string("\xFF"), std::string("\xC3\xA7"), std::string("\xE2\x82")}) {
      std::string in = std::string(at, 'a') + odd + std::string(11, 'b');
      // FF becomes one mark, the unfinished E2 82 two, one for each byte, and the valid C3 A7
      // stays as it is.
      std::string want = std::string(at, 'a') +
                         (odd == "\xFF" ? "\xEF\xBF\xBD" : odd == "\xE2\x82" ? "\xEF\xBF\xBD\xEF\xBF\xBD" : odd) +
                         std::string(11, 'b');
      EXPECT_EQ(utf8_sanitize(in), want) << at;
      EXPECT_EQ(utf8_sanitize(std::string(at, 'a') + "\xE2\x82"), std::string(at, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD") << at;
    }
}

TEST(Text, EscapeQuoted) {
  // The explicit length of 13 keeps the text from ending at its embedded NUL.
  EXPECT_EQ(nv::escape_quoted(std::string("a\"b\\c\n\r\t\0d\x01\x7f'", 13)), "a\\\"b\\\\c\\n\\r\\t\\0d\\u{1}\\u{7f}'");
  EXPECT_EQ(nv::escape_quoted("it's", true), "it\\'s");
  EXPECT_EQ(nv::escape_quoted("ação"), "ação");
}

TEST(Text, EscapeQuotedNamesC1Controls) {
  // U+0085 lies inside the C1 range and is escaped; U+00A0 lies just above it and passes
  // unchanged.
  EXPECT_EQ(nv::escape_quoted("a\xc2\x85" "b\xc2\xa0"), "a\\u{85}b\xc2\xa0");
}

TEST(Text, SplitUnicodeWordsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string>;
  // The no-break space and the ideographic space separate words just as blanks do.
  EXPECT_EQ(nv::split_unicode_words("  Ana \u00a0 Maria\u3000Souza "), (V{"Ana", "Maria", "Souza"}));
  EXPECT_EQ(nv::split_unicode_words(" \t\u2003 "), V{});
  EXPECT_EQ(nv::split_unicode_words("\u00dfo"), V{"\u00dfo"});
}

TEST(Text, ParseInt64TakesOneSignAndDigitsOnlyWithin64Bits) {
  struct Case {
    const char* text;
    bool allow_minus;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"-42", false, std::nullopt},
      {"+42", false, 42},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", true, std::nullopt},
      {"-9223372036854775808", true, INT64_MIN},
      {"-9223372036854775809", true, std::nullopt},
      {"", true, std::nullopt},
      {"+", true, std::nullopt},
      {"-", true, std::nullopt},
      {"+-5", true, std::nullopt},
      {"--5", true, std::nullopt},
      {" 5", true, std::nullopt},
      {"5 ", true, std::nullopt},
      {"5x", true, std::nullopt},
      {"0x10", true, std::nullopt},
  };
  // The table pairs each 64-bit limit with the value one past it, and shows that "007" is read as
  // decimal 7.
  for (const auto& c : cases) EXPECT_EQ(nv::parse_int64(c.text, c.allow_minus), c.value) << "«" << c.text << "»";
}
