/*
 * Turns a growing file into whole lines. A read seeks to the byte offset reached so far, takes
 * what follows up to the end of the file, and cuts lines from the kept tail plus the new bytes.
 * The offset counts raw bytes taken, so it runs ahead of the returned lines while a tail is
 * pending.
 */
#include "src/core_link/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "src/git/project_key.h"

namespace nv::core_link {

std::string run_log_path(const std::string& data_dir, const std::string& project, const std::string& run_id) {
  return (std::filesystem::path(data_dir) / "logs" / nv::git::project_key_short(project) / (run_id + ".log")).string();
}

std::unique_ptr<RunLogFollower> RunLogFollower::open(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<RunLogFollower>(fd);
}

RunLogFollower::~RunLogFollower() {
  if (fd_ >= 0) ::close(fd_);
}

RunLogFollower::Lines RunLogFollower::read_new_lines() {
  Lines out;
  if (::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  std::string fresh;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = std::strerror(errno);
      return out;  // nothing of this call is kept: the next call reads the same bytes
    }
    if (n == 0) break;
    fresh.append(buf, static_cast<std::size_t>(n));
  }
  offset_ += fresh.size();
  pending_ += fresh;
  std::size_t start = 0;
  for (;;) {
    auto nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    // Cleaned as a whole line, not per read, so a multi-byte character split between two reads is
    // joined before it is judged.
    out.lines.push_back(nv::utf8_sanitize(std::string_view(pending_).substr(start, nl - start)));
    start = nl + 1;
  }
  // With "x\nsem" pending, "x" was returned and start is 2, so "sem" stays.
  pending_.erase(0, start);
  return out;
}

std::optional<std::string> RunLogFollower::take_rest() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = nv::utf8_sanitize(pending_);
  pending_.clear();
  return rest;
}

}  // namespace nv::core_link
