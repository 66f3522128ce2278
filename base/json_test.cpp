/*
 * Holds the JSON reader and writer to what the JSON library itself does, down to fault texts and
 * the bytes written. library_parse and library_dump produce the reference result, and
 * reads_as_library runs one text through both readers, comparing acceptance, then fault or value,
 * then the written text. The tests feed it fixed cases, deep nesting, and truncated or randomly
 * edited lines. The strict parse is checked apart, since it refuses repeated keys that the library
 * accepts.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace nv;

TEST(Json, OrderKeptAndInvalidUtf8Replaced) {
  Json j;
  j["z"] = 1;
  // 0xFF can't occur in UTF-8, so it comes out as EF BF BD, the replacement character U+FFFD.
  j["a"] = std::string("x\xFF");
  EXPECT_EQ(json_dump(j), "{\"z\":1,\"a\":\"x\xEF\xBF\xBD\"}");
}

TEST(Json, StrictRefusesRepeatedKeysAtAnyDepth) {
  std::string err;
  EXPECT_FALSE(json_parse_strict(R"({"a":1,"a":2})", &err));
  EXPECT_EQ(err, "chave repetida: a");
  EXPECT_FALSE(json_parse_strict(R"({"o":{"k":1,"k":1}})", &err));
  // Keys are compared within one object: "k" in two sibling objects is no repeat, while the nested
  // pair above is.
  EXPECT_TRUE(json_parse_strict(R"({"o":{"k":1},"p":{"k":1}})"));
  EXPECT_FALSE(json_parse("{", &err));
  EXPECT_FALSE(err.empty());
}

TEST(Json, FaultsAreDescribedWithoutTheLibrarysErrorId) {
  for (auto parse : {&json_parse, &json_parse_strict}) {
    std::string err;
    EXPECT_FALSE(parse("{\"a\":", &err));
    // rfind from position 0 can match only at the start, which makes this a prefix test. The text
    // has five characters, so its missing value is reported at column 6.
    EXPECT_EQ(err.rfind("parse error at line 1, column 6: syntax error", 0), 0u) << err;
    EXPECT_EQ(err.find("json.exception"), std::string::npos) << err;
  }
}

namespace {

// The library's own reading and writing, which json_parse and json_dump must match
// byte for byte and value for value.
std::optional<Json> library_parse(std::string_view text, std::string* error) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The library's message opens with a bracketed id; cutting just past "] " leaves the
    // description that json_parse is expected to report.
    std::string t = e.what();
    *error = t.substr(t.find("] ") + 2);
    return std::nullopt;
  }
}

std::string library_dump(const Json& v) {
  // An indent of -1 gives compact output, false leaves non-ASCII characters unescaped, and the
  // replace handler substitutes invalid UTF-8 where the default would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Equal values of equal kinds: an unsigned 1 is not a signed 1, nor -0.0 a 0.0, and
// members keep their order.
::testing::AssertionResult same_value(const Json& a, const Json& b) {
  // Kinds come first because the library's == converts between number kinds, so 1 and 1u would
  // pass as equal.
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << "kinds differ: " << a.type_name() << " / " << b.type_name() << " at "
                                         << library_dump(a);
  if (a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    // Equal sizes, checked above, let both iterators advance together while only one is tested
    // against its end.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key()) return ::testing::AssertionFailure() << "key " << ia.key() << " / " << ib.key();
      auto r = same_value(ia.value(), ib.value());
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto r = same_value(a[i], b[i]);
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    // Compares bits, since == would call 0.0 and -0.0 equal.
    if (std::memcmp(&x, &y, sizeof x) != 0) return ::testing::AssertionFailure() << x << " / " << y;
    return ::testing::AssertionSuccess();
  }
  if (a != b) return ::testing::AssertionFailure() << library_dump(a) << " / " << library_dump(b);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult reads_as_library(std::string_view text) {
  std::string ours_err, lib_err;
  auto ours = json_parse(text, &ours_err);
  auto lib = library_parse(text, &lib_err);
  // Acceptance is settled first: faults can be compared only if both refused, and values only if
  // both took the text.
  if (ours.has_value() != lib.has_value())
    return ::testing::AssertionFailure() << (ours ? "taken, the library refuses: " + lib_err
                                                  : "refused (" + ours_err + "), the library takes it");
  if (!ours) {
    if (ours_err != lib_err) return ::testing::AssertionFailure() << ours_err << " / " << lib_err;
    return ::testing::AssertionSuccess();
  }
  auto r = same_value(*ours, *lib);
  if (!r) return r;
  if (json_dump(*ours) != library_dump(*lib))
    return ::testing::AssertionFailure() << "written as " << json_dump(*ours) << " / " << library_dump(*lib);
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Json, ReadsEveryTextAsTheLibraryDoes) {
  // Several cases sit on either side of a limit: 18446744073709551615 is the largest unsigned
  // 64-bit integer, and one more is read as a float; 1e400 is too large for a double, while 1e-400
  // underflows to zero. The last case gives its length because a plain literal would end at the
  // NUL.
  const std::vector<std::string> cases = {
      // the shapes of an engine's stream
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"d1 t=1797684870414.125"}]}})",
      R"({"type":"result","is_error":false,"total_cost_usd":0.0123,"usage":{"input_tokens":10}})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } , \"c\" : [ ] } \n",
      // numbers: kinds, signs, limits, forms the grammar refuses
      "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1.5", "-0.0", "1e3", "1E+3", "2.5e-3", "1e400", "-1e400", "1e-400",
      "0.1", "123456789012345678901234567890", "01", "-", "1.", ".5", "+1", "1e", "1e+", "0x10", "-01",
      "1.0e0", "9007199254740993", "4.9406564584124654e-324",
      // strings: escapes, surrogates, UTF-8 and its faults, control characters
      R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0041\u00e9\u20AC\ud83d\ude00")", R"("\u0000")", R"("\ud83d")",
      R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\x")", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xFF\"", "\"a\tb\"", "\"a\x01\"",
      "\"\x7F\"", "\"unterminated", "\"\\", "\xEF\xBB\xBF{\"bom\":1}",
      // objects: repeated keys keep the first place and the last value
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2]})", R"({"":1})", R"({"a":1,})", R"({,})", R"({"a" 1})",
      R"({"a":1 "b":2})", R"({1:2})", "{", "}", "[1,]", "[,1]", "[1 2]", "[", "]",
      // literals and what may follow a value
      "true", "false", "null", "tru", "nul", "truex", "[true,false,null]", "1 2", "{} {}", "", "   ", "nan",
      // text with a NUL byte after the value
      std::string("{}\0", 3),
  };
  for (const auto& c : cases) EXPECT_TRUE(reads_as_library(c)) << c;

  // Nesting: deep arrays and objects, beyond the reader's own depth too.
  for (int depth : {1, 50, 199, 200, 201, 1000}) {
    std::string arr = std::string(depth, '[') + "1" + std::string(depth, ']');
    EXPECT_TRUE(reads_as_library(arr)) << depth;
    std::string obj;
    for (int i = 0; i < depth; ++i) obj += "{\"k\":";
    obj += "null" + std::string(depth, '}');
    EXPECT_TRUE(reads_as_library(obj)) << depth;
  }

  // A large object, with its repeated keys far apart.
  std::string big = "{";
  // Numbers 250 to 299 wrap round to k0 to k49, so k0 keeps its first place but ends with the
  // value 250.
  for (int i = 0; i < 300; ++i) big += "\"k" + std::to_string(i % 250) + "\":" + std::to_string(i) + ",";
  big += "\"last\":true}";
  EXPECT_TRUE(reads_as_library(big));
}

TEST(Json, ReadsDamagedTextAsTheLibraryDoes) {
  // Every cut and many one-byte changes of real lines: whatever the reader takes, the
  // library takes too, with the same value; whatever it refuses gets the library's fault.
  const std::vector<std::string> seeds = {
      R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la \"a b\"","timeout":120000}}]},"parent_tool_use_id":null})",
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"is_error\":true,\"content\":\"erro: n\xC3\xA3o \\u00e9 \\ud83d\\ude00\"}]},\"n\":-12.5e-3}",
  };
  const std::string alphabet = "{}[]\",:\\u0123456789.-+eE truefalsn\x01\x7F\xC3\xA9\xED\xF0\xFF";
  // A fixed starting value makes each run produce the same texts, so a failure can be repeated.
  std::uint32_t rnd = 12345;
  // A linear congruential generator, relying on unsigned wraparound. Its low bits repeat quickly,
  // so the uses below shift them away before taking a remainder.
  auto next = [&] { return rnd = rnd * 1103515245u + 12345u; };
  for (const auto& seed : seeds) {
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) EXPECT_TRUE(reads_as_library(seed.substr(0, cut))) << cut;
    for (int i = 0; i < 3000; ++i) {
      std::string t = seed;
      int edits = 1 + static_cast<int>((next() >> 16) % 3);
      for (int k = 0; k < edits; ++k) {
        // At most three edits are made and the seeds are far longer, so the size is never zero
        // here. An insertion goes before `at`, hence never after the last byte.
        std::size_t at = (next() >> 8) % t.size();
        char ch = alphabet[(next() >> 16) % alphabet.size()];
        switch ((next() >> 20) % 3) {
          case 0: t[at] = ch; break;
          case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), ch); break;
          default: t.erase(at, 1); break;
        }
      }
      EXPECT_TRUE(reads_as_library(t)) << t;
    }
  }
}

TEST(Json, WritesEveryValueAsTheLibraryDoes) {
  Json v = Json::object();
  v["plain"] = "texto simples";
  v["escapes"] = std::string("aspas \" barra \\ / \b\f\n\r\t \x01\x1F\x7F fim");
  v["nul"] = std::string("a\0b", 3);
  v["utf8"] = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  // Covers a byte that never starts a sequence, one cut short by a space, an encoded surrogate, a
  // code point above U+10FFFF and a sequence broken off by the end of the text.
  v["invalid"] = "x\xFF y \xC3 z \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82";
  v["caf\xC3\xA9 \"chave\""] = 1;
  v["chave \xFF inv\xC3\xA1lida"] = 2;
  // JSON has no infinity or NaN, and the library writes both as null. The integers mix signed and
  // unsigned kinds up to their 64-bit limits.
  v["numbers"] = Json::array({0, -1, 1u, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::uint64_t>::max(), 0.1, -0.0, 1e300, 5e-324, 1.5, 100.0,
                              std::numeric_limits<double>::infinity(), std::nan("")});
  v["literals"] = Json::array({true, false, nullptr});
  v["empty"] = Json::object({{"o", Json::object()}, {"a", Json::array()}, {"s", ""}});
  v["nested"] = Json::array({Json::array({Json::object({{"k", Json::array({1, "2"})}})})});
  EXPECT_EQ(json_dump(v), library_dump(v));
  for (const auto& [key, member] : v.items()) EXPECT_EQ(json_dump(member), library_dump(member)) << key;
  std::string out = "antes\n";
  json_append(out, v);
  EXPECT_EQ(out, "antes\n" + library_dump(v));
  // Every single byte as a text of its own, as a value and as a bare text.
  for (int c = 0; c < 256; ++c) {
    // With "a" behind it, a UTF-8 lead byte is followed by a wrong byte rather than by the end of
    // the text.
    Json s = std::string(1, static_cast<char>(c)) + "a";
    EXPECT_EQ(json_dump(s), library_dump(s)) << c;
    std::string text = "antes";
    json_append_text(text, s.get<std::string>());
    EXPECT_EQ(text, "antes" + library_dump(s)) << c;
  }
  for (const auto& [key, member] : v.items()) {
    if (!member.is_string()) continue;
    std::string text;
    json_append_text(text, member.get<std::string>());
    EXPECT_EQ(text, library_dump(member)) << key;
  }
  // A byte that needs care at every place of texts read and written several bytes at a
  // time, and the same text read back.
  for (const std::string& special : std::vector<std::string>{"\"", "\\", "\n", std::string("\x01"), std::string("\x1F"), std::string("\x7F"),
                              std::string("\xC3\xA9"), std::string("\xE2\x82\xAC"), std::string("\xFF")}) {
    for (std::size_t len = 0; len < 20; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        // With len 3 and at 1 the text is "a", the special, then two spaces.
        std::string t = std::string(at, 'a') + special + std::string(len - at, ' ');
        EXPECT_EQ(json_dump(Json(t)), library_dump(Json(t))) << len << " " << at;
        EXPECT_TRUE(reads_as_library(library_dump(Json(t)))) << len << " " << at;
        // The text goes in unescaped this time: a bare quote, backslash or newline can make it
        // invalid, and then the faults must agree.
        EXPECT_TRUE(reads_as_library("\"" + t + "\"")) << len << " " << at;
      }
    }
  }
}
