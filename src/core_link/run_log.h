#pragma once
// Run logs: one file per command-line run, "<data dir>/logs/<short key>/<run id>.log",
// read and followed line by line while the run goes on. Plain C++, shared with the
// command line.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nv::core_link {

std::string run_log_path(const std::string& data_dir, const std::string& project, const std::string& run_id);

// Reads what was appended since the last call; an incomplete last line stays
// pending. A read error leaves the state as it was, so the next call retries.
class RunLogFollower {
 public:
  // Opens read-only at offset 0; nullopt with the system's error text.
  static std::unique_ptr<RunLogFollower> open(const std::string& path, std::string* error);
  explicit RunLogFollower(int fd) : fd_(fd) {}
  ~RunLogFollower();
  RunLogFollower(const RunLogFollower&) = delete;
  RunLogFollower& operator=(const RunLogFollower&) = delete;

  struct Lines {
    std::vector<std::string> lines;
    std::string error;  // the system's read error; empty on success
  };
  Lines read_new_lines();
  // The pending incomplete line, once the follower stops.
  std::optional<std::string> take_rest();

  std::uint64_t offset() const { return offset_; }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
  std::string pending_;
};

}  // namespace nv::core_link
