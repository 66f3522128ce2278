#include "base/lines.h"

namespace nv {

std::vector<std::string> LineFramer::push(std::string_view bytes) {
  std::vector<std::string> out;
  // What was kept holds no newline, so only the new bytes are searched: a line of
  // megabytes arriving in thousands of reads is scanned once, not once per read.
  std::size_t from = buf_.size();
  buf_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = buf_.find('\n', from);
    if (nl == std::string::npos) break;
    std::string line = buf_.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = from = nl + 1;
  }
  buf_.erase(0, start);
  return out;
}

std::string LineFramer::take_rest() {
  std::string rest = std::move(buf_);
  buf_.clear();
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  return rest;
}

}  // namespace nv
