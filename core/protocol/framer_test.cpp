/*
 * Checks RequestFramer mostly through frame(), which pushes chunks and then flushes, so each table
 * row covers both finished lines and the remainder at the end of input. The last test drives the
 * framer directly with a stream far past its cap.
 */
#include "core/protocol/framer.h"

#include <gtest/gtest.h>

using nv::core::FramedLine;
using nv::core::RequestFramer;

namespace {

// Runs chunks through a framer and renders each result: "L:<text>" or "TOO_LONG".
std::vector<std::string> frame(const std::vector<std::string>& chunks, std::size_t cap = 64) {
  RequestFramer f(cap);
  std::vector<std::string> out;
  auto take = [&](const std::vector<FramedLine>& lines) {
    for (auto& l : lines) out.push_back(l.too_long ? "TOO_LONG" : "L:" + l.text);
  };
  for (auto& c : chunks) take(f.push(c));
  take(f.flush());
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> want;
};

TEST(RequestFramer, CutsLinesAcrossChunks) {
  // Cut after its first byte in one case below; the framer joins the bytes in its buffer before
  // the line is given out.
  const std::string euro = "\xE2\x82\xAC";  // one character, three bytes
  std::vector<Case> cases = {
      {"crlf and blanks", {"a\r\n\r\n  \nb"}, {"L:a", "L:b"}},
      {"tail waits for next chunk", {"{\"type\":", "\"x\"}\n"}, {"L:{\"type\":\"x\"}"}},
      {"remainder trimmed at end", {"  last  "}, {"L:last"}},
      {"blank remainder dropped", {"a\n", "   "}, {"L:a"}},
      {"character split between chunks", {"\"" + euro.substr(0, 1), euro.substr(1) + "\"\n"},
       {"L:\"" + euro + "\""}},
      {"only one CR dropped", {"a\r\r\n"}, {"L:a\r"}},
      {"inner blanks kept", {"  a b  \n"}, {"L:  a b  "}},
  };
  for (auto& c : cases) EXPECT_EQ(frame(c.chunks), c.want) << c.name;
}

TEST(RequestFramer, LineOverCapIsReportedOnceAndNextLineServed) {
  // Longer than frame()'s default cap of 64. Spread over chunks, 40 bytes are buffered, the next
  // 60 make 100 and cause the report, and the 100 after that are skipped, so TOO_LONG appears
  // once.
  std::string big(100, 'x');
  std::vector<Case> cases = {
      {"in one chunk", {big + "\nok\n"}, {"TOO_LONG", "L:ok"}},
      {"spread over chunks", {big.substr(0, 40), big.substr(40), big, "\nok\n"}, {"TOO_LONG", "L:ok"}},
      {"exactly the cap", {std::string(64, 'y') + "\r\n"}, {"L:" + std::string(64, 'y')}},
      {"one past the cap", {std::string(65, 'y') + "\n"}, {"TOO_LONG"}},
      {"over cap without newline at end", {big}, {"TOO_LONG"}},
  };
  for (auto& c : cases) EXPECT_EQ(frame(c.chunks), c.want) << c.name;
}

TEST(RequestFramer, OverlongLineIsNotHeldInMemory) {
  RequestFramer f(1024);
  std::string chunk(64 * 1024, 'z');
  for (int i = 0; i < 200; ++i) f.push(chunk);  // ~12 MiB without a newline
  // The first chunk already caused the too-long report, discarded with push()'s result. This "\n"
  // only ends the skipping.
  auto lines = f.push("\n{\"type\":\"a\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "{\"type\":\"a\"}");
}

}  // namespace
