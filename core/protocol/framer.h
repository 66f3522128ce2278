#pragma once
// Cuts the request stream into lines. Lines are split only at "\n" bytes, which never
// occur inside a UTF-8 sequence, so a chunk boundary in the middle of a character is
// harmless. A line longer than the cap is not kept in memory: its bytes are dropped
// up to the next "\n" and the line is reported once as too long.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nv::core {

// Requests are small (the largest carry a message text); a line past this is an error.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

struct FramedLine {
  std::string text;       // the line without its "\n" and one trailing "\r"
  bool too_long = false;  // the line passed the cap; `text` is empty
};

class RequestFramer {
 public:
  explicit RequestFramer(std::size_t max_line = kMaxLineBytes) : max_(max_line) {}
  // Complete lines finished by these bytes; blank lines are skipped.
  std::vector<FramedLine> push(std::string_view bytes);
  // End of input: the remainder as a last line (trimmed), if it is not blank.
  std::vector<FramedLine> flush();

 private:
  std::size_t max_;
  std::string buf_;
  bool skipping_ = false;  // inside an over-long line, waiting for its "\n"
};

}  // namespace nv::core
