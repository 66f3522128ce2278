#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace nv {

// Splits a byte stream into lines across reads: one trailing "\r" is dropped from each
// line and blank lines are kept (callers decide to skip them).
class LineFramer {
 public:
  // Appends bytes and returns the complete lines they finish.
  std::vector<std::string> push(std::string_view bytes);
  // What is left without a final newline (end of stream).
  std::string take_rest();
  std::size_t pending() const { return buf_.size(); }

 private:
  std::string buf_;
};

}  // namespace nv
