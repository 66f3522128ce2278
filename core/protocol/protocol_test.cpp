/*
 * Pins the exact texts and member order that clients see from the line protocol. Refused lines are
 * compared by their full error, syntax errors by their prefix only, and error events as dumped
 * JSON, where a changed order would fail.
 */
#include "core/protocol/protocol.h"

#include <gtest/gtest.h>

using namespace nv::core;

TEST(ParseLine, RefusesWhatIsNotARequest) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"[1]", "mensagem não é um objeto JSON"},
      {"null", "mensagem não é um objeto JSON"},
      {"\"texto\"", "mensagem não é um objeto JSON"},
      {"{}", "mensagem sem campo `type`"},
      {"{\"type\":5}", "mensagem sem campo `type`"},
      {"{\"type\":null}", "mensagem sem campo `type`"},
      {"{\"type\":\"x\"}", ""},
      {"{\"type\":\"x\",\"extra\":[1,2]}", ""},
  };
  for (auto& c : cases) {
    auto r = parse_line(c.line);
    EXPECT_EQ(r.ok, c.error.empty()) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
  }
}

TEST(ParseLine, SyntaxErrorsCarryTheParserMessage) {
  // The wording after the prefix is the parser's, so the test asks only that some text follows and
  // that the "[json.exception" tag is gone.
  for (std::string line : {"{", "x", "{\"type\":\"a\",}", "{\"type\" \"a\"}"}) {
    auto r = parse_line(line);
    ASSERT_FALSE(r.ok) << line;
    EXPECT_EQ(r.error.rfind("JSON inválido: ", 0), 0u) << r.error;
    EXPECT_GT(r.error.size(), std::string("JSON inválido: ").size()) << line;
    EXPECT_EQ(r.error.find("[json.exception"), std::string::npos) << r.error;
  }
}

TEST(ParseLine, InvalidUtf8IsReplacedNotRefused) {
  // The byte FF cannot occur in UTF-8; it comes back as U+FFFD, the three bytes EF BF BD.
  auto r = parse_line("{\"type\":\"a\xff\"}");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["type"].get<std::string>(), "a\xEF\xBF\xBD");
}

TEST(ErrorEvent, CopiesProjectAndSessionOnlyWhenTexts) {
  // The session id is a number here, so it is left out while the project is copied.
  nv::Json req = {{"type", "session.send"}, {"project", "/p"}, {"sessionId", 7}};
  EXPECT_EQ(nv::json_dump(error_event("session", "m", &req)),
            R"({"type":"error","context":"session","message":"m","project":"/p"})");
  nv::Json bare = {{"type", "session.send"}};
  EXPECT_EQ(nv::json_dump(error_event("session", "m", &bare)),
            R"({"type":"error","context":"session","message":"m"})");
  EXPECT_EQ(nv::json_dump(transport_error("t")),
            R"({"type":"error","context":"transport","message":"t"})");
}

TEST(IsoMillis, FormatsUtcWithMilliseconds) {
  // Zero shows the padding to three digits; the next value leaves 123 after whole seconds.
  EXPECT_EQ(iso_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso_millis(1767225600123), "2026-01-01T00:00:00.123Z");
}
