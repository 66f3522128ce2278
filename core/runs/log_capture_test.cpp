/*
 * Feeds raw output chunks to the line splitter, the escape stripper and the capture that joins
 * them, and compares the strings and events that come out. A small harness records the events and
 * supplies a fixed time, a settable phase and a redactor, so the expected JSON can be written out
 * whole.
 */
#include "core/runs/log_capture.h"

#include <gtest/gtest.h>

namespace nv::core {
namespace {

TEST(LogCapture, LineBufferKeepsTheRestAcrossChunks) {
  LogLineBuffer b;
  EXPECT_TRUE(b.push("ab").empty());
  // The held "ab" joins the next chunk up to its newline and gives "abc"; the blank line survives
  // as an empty string, and "f" waits for flush.
  EXPECT_EQ(b.push("c\nde\n\nf"), (std::vector<std::string>{"abc", "de", ""}));
  EXPECT_EQ(b.flush(), std::optional<std::string>("f"));
  EXPECT_EQ(b.flush(), std::nullopt);
}

TEST(LogCapture, StripAnsi) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases{
      {"\x1b[31mred\x1b[0m\r", "red"},
      {"\x1b[1;32;?mX", "X"},
      {"\x1b[2 qY", "Y"},                      // intermediate byte
      {"a\x1b(Bb\x1b)0c", "abc"},               // charset selection
      {"\x1b=\x1b>\x1b" "7\x1b" "8k", "k"},     // keypad, save/restore cursor
      {"\xC2\x9B" "2Jz", "z"},                  // one-character CSI
      {"\x1b]0;title\x07rest", "\x1b]0;title\x07rest"},  // OSC stays
      {"\x1b[", "\x1b["},                       // unfinished stays
      {"a\rb\r", "ab"},
      {"é \x1b[1mç", "é ç"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

struct Capture {
  std::vector<Json> events;
  std::optional<std::int64_t> phase;
  // The callbacks capture this, so a Capture must stay where it was built; phase is read when a
  // line is emitted, not at construction.
  LogCapture cap{LogCaptureSettings{
      "/p", [this](const Json& e) { events.push_back(e); }, [this] { return phase; },
      [] { return std::string("2026-01-01T00:00:00.000Z"); },
      [](const std::string& s) {
        std::string out = s;
        for (auto pos = out.find("sk-123"); pos != std::string::npos; pos = out.find("sk-123"))
          out.replace(pos, 6, "[redigido]");
        return out;
      }}};
};

TEST(LogCapture, EmitsCleanLinesWithPhaseAndFlushesTheRestAtTheEnd) {
  Capture c;
  c.cap.on_stdout("\x1b[31mred\x1b[0m\r\n");
  c.phase = 2;
  // Each stream keeps its own unfinished line: "abc" here and "tail" below do not run together.
  c.cap.on_stderr("key sk-123 leaked\nabc");
  c.cap.on_stdout("tail");
  ASSERT_EQ(c.events.size(), 2u);
  EXPECT_EQ(c.events[0].dump(),
            R"({"type":"run.log","project":"/p","line":"red","phase":null,"ts":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(c.events[1]["line"], "key [redigido] leaked");
  EXPECT_EQ(c.events[1]["phase"], 2);
  c.cap.flush();
  ASSERT_EQ(c.events.size(), 4u);
  EXPECT_EQ(c.events[2]["line"], "tail");  // standard output first
  EXPECT_EQ(c.events[3]["line"], "abc");
  c.cap.flush();
  EXPECT_EQ(c.events.size(), 4u);
}

TEST(LogCapture, InvalidUtf8IsReplacedNotFatal) {
  Capture c;
  c.cap.on_stdout("a\xff" "b\n");
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0]["line"], "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace nv::core
