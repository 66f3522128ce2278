#pragma once
// Reads a run log while its writer may still be appending: complete lines only, the
// unfinished last line kept for later.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nv::cli {

class RunLogFollower {
 public:
  explicit RunLogFollower(int fd) : fd_(fd) {}
  ~RunLogFollower();
  RunLogFollower(const RunLogFollower&) = delete;
  RunLogFollower& operator=(const RunLogFollower&) = delete;

  // Complete new lines; false with the system error in `error`, leaving the state as
  // it was so the next call reads the same bytes again.
  bool read_new_lines(std::vector<std::string>& out, std::string* error);
  std::optional<std::string> take_rest();

 private:
  int fd_;
  std::uint64_t offset_ = 0;
  std::string pending_;
};

}  // namespace nv::cli
