/*
 * Follows a growing file by reading from a saved offset and cutting what arrives into lines; bytes
 * after the last newline wait in pending_ for a later call or for take_rest.
 */
#include "src/cli/run_log_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace nv::cli {

// The follower owns the descriptor it was given.
RunLogFollower::~RunLogFollower() {
  if (fd_ >= 0) ::close(fd_);
}

bool RunLogFollower::read_new_lines(std::vector<std::string>& out, std::string* error) {
  std::string fresh;
  char buf[65536];
  std::uint64_t off = offset_;
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    fresh.append(buf, static_cast<std::size_t>(n));
    off += static_cast<std::uint64_t>(n);
  }
  offset_ = off;
  pending_ += fresh;
  std::size_t start = 0, nl;
  while ((nl = pending_.find('\n', start)) != std::string::npos) {
    // Sanitized only once the line is whole, so a character split between two reads isn't damaged.
    out.push_back(utf8_sanitize(std::string_view(pending_).substr(start, nl - start)));
    start = nl + 1;
  }
  pending_.erase(0, start);
  return true;
}

std::optional<std::string> RunLogFollower::take_rest() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = utf8_sanitize(pending_);
  pending_.clear();
  return rest;
}

}  // namespace nv::cli
