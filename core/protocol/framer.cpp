/*
 * Turns byte chunks of any size into request lines. push() carries an unfinished line in buf_ from
 * one call to the next, and flush() hands over what is left once the input ends. While skipping_
 * is set, buf_ is empty and bytes are dropped up to the next "\n".
 */
#include "core/protocol/framer.h"

#include "base/text.h"

namespace nv::core {

namespace {
void add_line(std::vector<FramedLine>& out, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (is_blank(line)) return;
  out.push_back({std::move(line), false});
}
}  // namespace

std::vector<FramedLine> RequestFramer::push(std::string_view bytes) {
  std::vector<FramedLine> out;
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    if (skipping_) {
      if (nl == std::string_view::npos) return out;
      skipping_ = false;
      bytes.remove_prefix(nl + 1);
      continue;
    }
    std::string_view segment = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
    // One "\r" may legitimately follow a line of exactly the cap.
    if (buf_.size() + segment.size() > max_ + 1) {
      buf_.clear();
      buf_.shrink_to_fit();
      out.push_back({std::string(), true});
      if (nl == std::string_view::npos) {
        skipping_ = true;
        return out;
      }
      bytes.remove_prefix(nl + 1);
      continue;
    }
    buf_.append(segment);
    if (nl == std::string_view::npos) return out;
    bytes.remove_prefix(nl + 1);
    std::string line;
    line.swap(buf_);
    // With a cap of 64, a 65-byte line passes only if its last byte is "\r", which add_line() then
    // removes.
    if (line.size() > max_ && !(line.size() == max_ + 1 && line.back() == '\r')) {
      out.push_back({std::string(), true});
      continue;
    }
    add_line(out, std::move(line));
  }
  return out;
}

std::vector<FramedLine> RequestFramer::flush() {
  std::vector<FramedLine> out;
  // An over-long line still open was already reported by push(), so it adds nothing here.
  skipping_ = false;
  std::string rest;
  rest.swap(buf_);
  std::string t = trim(rest);
  if (!t.empty()) out.push_back({std::move(t), false});
  return out;
}

}  // namespace nv::core
