/*
 * Reads, writes, creates and removes files through POSIX calls, reporting failures as the system's
 * error text, where an empty string means success. write_user_file is the choice point for saves:
 * it resolves links, checks permissions, then hands over to write_file_atomic when the file can be
 * replaced without loss, or to write_in_place when it cannot. Both of these and append_file send
 * their bytes through write_all. path_within compares text alone and never touches the disk.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "base/text.h"

namespace nv {

std::string errno_text(int err) { return std::strerror(err); }

std::optional<std::string> read_file(const fs::path& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno_text(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is tried again.
      if (errno == EINTR) continue;
      if (error) *error = errno_text(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Loops because write may take fewer bytes than asked: with 10 bytes and a first write of 4, the
// next one starts at offset 4.
static std::string write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

std::string write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode, int* error_code) {
  struct stat st{};
  bool existed = ::stat(path.c_str(), &st) == 0;
  // The mode of an existing file wins over the argument.
  if (existed) mode = st.st_mode & 07777;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(rng() % 1000000000));
  int code = 0;
  // O_EXCL makes a name already in use fail instead of being overwritten, and 0600 keeps others
  // from reading the bytes until the final mode is set.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) code = errno;
  if (fd >= 0) {
    std::string err = write_all(fd, bytes);
    if (!err.empty()) code = errno ? errno : EIO;
    // Owner and group follow the file being replaced; only root may give a file away,
    // so a refusal leaves ours.
    if (!code && existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
      (void)!::fchown(fd, st.st_uid, st.st_gid);
    // Set after fchown, because a change of owner can clear the set-user-ID and set-group-ID bits.
    if (!code && ::fchmod(fd, mode) != 0) code = errno;
    // Flushed before the rename, so the name is not moved onto contents still waiting to be
    // written.
    if (!code && ::fsync(fd) != 0) code = errno;
    ::close(fd);
    if (!code && ::rename(tmp.c_str(), path.c_str()) != 0) code = errno;
    if (code) ::unlink(tmp.c_str());
  }
  if (error_code) *error_code = code;
  return code ? errno_text(code) : std::string();
}

namespace {

// The effective user may give a file this group: root, or a member of the group.
bool group_keepable(gid_t gid) {
  if (::geteuid() == 0 || gid == ::getegid()) return true;
  // The first call only asks for the number of supplementary groups, which sizes the list for the
  // second.
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

std::string write_in_place(const fs::path& path, std::string_view bytes, int* error_code) {
  int code = 0;
  // Non-blocking only for the open, so a FIFO without a reader fails instead of hanging.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) code = errno;
  if (fd >= 0) {
    int flags = ::fcntl(fd, F_GETFL);
    // Back to blocking before the write, or a full pipe would fail with EAGAIN instead of waiting.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (!write_all(fd, bytes).empty()) code = errno ? errno : EIO;
    // EINVAL comes from targets that cannot be flushed, such as pipes, and does not count as a
    // failed save.
    if (!code && ::fsync(fd) != 0 && errno != EINVAL) code = errno;
    if (::close(fd) != 0 && !code && errno != EINTR) code = errno;
  }
  if (error_code) *error_code = code;
  return code ? errno_text(code) : std::string();
}

}  // namespace

std::string write_user_file(const fs::path& path, std::string_view bytes, unsigned mode, int* error_code) {
  auto fail = [&](int code) {
    if (error_code) *error_code = code;
    return errno_text(code);
  };
  fs::path target = path;
  struct stat lst{};
  // A rename over the link would replace the link itself, so the path is resolved first. A
  // dangling link fails here with the error of realpath.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return fail(errno);
    target = real;
    std::free(real);
  }
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errno);
    return write_file_atomic(target, bytes, mode, error_code);
  }
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  // AT_EACCESS checks the effective user, who does the writing, rather than the real one.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // A rename puts a new inode under this name, so other hard links would keep the old text; hence
  // the link count of 1.
  bool replaceable = S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                     ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
                     (st.st_uid == ::geteuid() || ::geteuid() == 0) && group_keepable(st.st_gid);
  if (replaceable) return write_file_atomic(target, bytes, mode, error_code);
  return write_in_place(target, bytes, error_code);
}

std::string append_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return errno_text(errno);
  std::string err = write_all(fd, bytes);
  ::close(fd);
  return err;
}

std::string make_dirs(const fs::path& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::string() : errno_text(ENOTDIR);
  fs::path parent = path.parent_path();
  // Parents are made first; the recursion stops at an empty parent or at the root, which is its
  // own parent.
  if (!parent.empty() && parent != path) {
    std::string err = make_dirs(parent, mode);
    if (!err.empty()) return err;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno_text(errno);
  return {};
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto p = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return p;
}

// The byte after the shared prefix must be a slash: for outer "/a/b", "/a/b/c" has one at index 4,
// while "/a/bc" has a "c" there and is refused.
bool path_within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.lexically_normal().string();
  auto i = inner.lexically_normal().string();
  while (o.size() > 1 && o.back() == '/') o.pop_back();
  if (i == o) return true;
  if (o == "/") return starts_with(i, "/");
  return i.size() > o.size() && starts_with(i, o) && i[o.size()] == '/';
}

// Children go before their folder, since rmdir takes only empty ones. The first failure stops the
// walk and leaves the rest in place; an absent path counts as success.
std::string remove_tree(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : errno_text(errno);
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return errno_text(errno);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string err = remove_tree(path / name);
      if (!err.empty()) {
        ::closedir(d);
        return err;
      }
    }
    ::closedir(d);
    if (::rmdir(path.c_str()) != 0) return errno_text(errno);
    return {};
  }
  if (::unlink(path.c_str()) != 0) return errno_text(errno);
  return {};
}

std::string path_display(const fs::path& path) { return utf8_sanitize(path.native()); }

}  // namespace nv
