/*
 * Lets one run at a time work on a project. An exclusive flock on a ".flock" file decides who
 * holds the project, and a JSON ".lock" file beside it tells other processes who that is.
 * run_lock_acquire takes the flock and returns a RunLockGuard that owns the descriptor; recording
 * functions then rewrite the JSON, and releasing the guard deletes both files. Readers trust the
 * JSON just while the flock is held and the recorded pid is alive. Cancel requests travel the
 * other way: they are read from the JSON file, so rewrites must carry them over.
 */
#include "src/core_link/run_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/liveness.h"
#include "base/fs.h"
#include "base/process.h"
#include "src/git/project_key.h"

namespace nv::core_link {

namespace {

std::string sys_error(int e) { return std::strerror(e); }

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Same device and inode for the open descriptor and the file now at the path.
bool fd_is_path(int fd, const std::string& path) {
  // A path that no longer exists also gives false, so a descriptor whose file was deleted counts
  // as a different file.
  struct stat a{}, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "/d/ab.lock" with "flock" gives "/d/ab.flock". A dot in a folder name is no extension: "/a.b/c"
// becomes "/a.b/c.flock".
std::string replace_extension(const std::string& path, const std::string& ext) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "." + ext;
  return path.substr(0, dot + 1) + ext;
}

// Identifier of the writing thread, stable for its life.
std::uint64_t thread_number() {
  // The shared counter is read once per thread, when the thread-local value is first used, so two
  // threads of this process get different numbers.
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t mine = next.fetch_add(1);
  return mine;
}

// Process id, fraction of the second and thread number keep simultaneous writers apart, as in
// "ab.tmp-812-123-ThreadId(1)". The file lies in the lock's own folder because rename cannot cross
// file systems, and its extension is not ".lock", so active_run_lock_probe passes over it.
std::string temp_path_for(const std::string& lock_path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ns = 0;
  if (now.count() >= 0) ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000LL;
  return replace_extension(lock_path, "tmp-" + std::to_string(::getpid()) + "-" + std::to_string(ns) +
                                          "-ThreadId(" + std::to_string(thread_number()) + ")");
}

std::optional<std::int64_t> as_int64(const Json& v) {
  // is_number_integer is also true for unsigned values, hence the second test. Unsigned values
  // above 9223372036854775807 and fractions give nothing, not a wrapped or rounded number.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::int64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

// Leaves out the two cancel fields, which can change on disk while the run stays the same.
bool same_run(const LockInfo& a, const LockInfo& b) {
  return a.pid == b.pid && a.pgid == b.pgid && a.run_id == b.run_id && a.origin == b.origin &&
         a.workdir == b.workdir && a.started_at == b.started_at;
}

}  // namespace

Json lock_info_to_json(const LockInfo& info) {
  Json j = Json::object();
  j["pid"] = info.pid;
  // Unset optional values are written as null, which lock_info_parse reads back as unset.
  j["pgid"] = info.pgid ? Json(*info.pgid) : Json(nullptr);
  j["runId"] = info.run_id;
  j["origin"] = info.origin;
  j["workdir"] = info.workdir;
  j["startedAt"] = info.started_at;
  j["cancelRequested"] = info.cancel_requested;
  j["cancelAckAt"] = info.cancel_ack_at ? Json(*info.cancel_ack_at) : Json(nullptr);
  return j;
}

std::string lock_info_serialize(const LockInfo& info) { return nv::json_dump(lock_info_to_json(info)); }

// Accepts an object with at least pid, origin, workdir and startedAt; other known keys may be
// missing and keep their defaults, and unknown keys are skipped. One known key of the wrong type
// rejects the whole text, so callers do not get a half-filled record.
std::optional<LockInfo> lock_info_parse(std::string_view text) {
  auto parsed = nv::json_parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  LockInfo info;
  bool has_pid = false, has_origin = false, has_workdir = false, has_started = false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "pid") {
      auto n = as_int64(v);
      if (!n) return std::nullopt;
      info.pid = *n;
      has_pid = true;
    } else if (k == "pgid") {
      if (v.is_null()) {
        info.pgid.reset();
      } else {
        auto n = as_int64(v);
        if (!n) return std::nullopt;
        info.pgid = *n;
      }
    } else if (k == "runId") {
      if (!v.is_string()) return std::nullopt;
      info.run_id = v.get<std::string>();
    } else if (k == "origin") {
      if (!v.is_string()) return std::nullopt;
      info.origin = v.get<std::string>();
      has_origin = true;
    } else if (k == "workdir") {
      if (!v.is_string()) return std::nullopt;
      info.workdir = v.get<std::string>();
      has_workdir = true;
    } else if (k == "startedAt") {
      auto n = as_int64(v);
      if (!n) return std::nullopt;
      info.started_at = *n;
      has_started = true;
    } else if (k == "cancelRequested") {
      if (!v.is_boolean()) return std::nullopt;
      info.cancel_requested = v.get<bool>();
    } else if (k == "cancelAckAt") {
      if (v.is_null()) {
        info.cancel_ack_at.reset();
      } else {
        auto n = as_int64(v);
        if (!n) return std::nullopt;
        info.cancel_ack_at = *n;
      }
    }
  }
  if (!has_pid || !has_origin || !has_workdir || !has_started) return std::nullopt;
  return info;
}

// An unreadable file and a malformed one both give nothing; run_lock_examine is the function that
// reports access errors.
std::optional<LockInfo> lock_info_read(const std::string& lock_path) {
  auto text = nv::read_file(lock_path);
  if (!text) return std::nullopt;
  return lock_info_parse(*text);
}

// Writes a temporary file and renames it over the lock, so a concurrent reader finds the old text
// or the new one, not a partial one. Returns an empty text on success.
std::string lock_info_write(const std::string& lock_path, const LockInfo& info) {
  std::string text = lock_info_serialize(info);
  std::string tmp = temp_path_for(lock_path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "não foi possível gravar " + tmp + ": " + sys_error(errno);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close can change errno.
      int e = errno;
      ::close(fd);
      return "não foi possível gravar " + tmp + ": " + sys_error(e);
    }
    // write may take fewer bytes than asked; the loop goes on from there.
    off += static_cast<std::size_t>(n);
  }
  // close can report a write error that came late, so the rename waits until it has succeeded.
  if (::close(fd) != 0) return "não foi possível gravar " + tmp + ": " + sys_error(errno);
  if (::rename(tmp.c_str(), lock_path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return "não foi possível gravar " + lock_path + ": " + sys_error(e);
  }
  return {};
}

std::string run_lock_path(const std::string& data_dir, const std::string& project) {
  return (std::filesystem::path(data_dir) / "runs-active" / (nv::git::project_key(project) + ".lock")).string();
}

// The flock needs a file of its own: lock_info_write replaces the ".lock" file by rename, and a
// flock on it would stay with the old inode while others locked the new one.
std::string flock_path_for(const std::string& lock_path) { return replace_extension(lock_path, "flock"); }

// Takes over a descriptor that already holds the flock; the guard closes it.
RunLockGuard::RunLockGuard(LockInfo info, std::string lock_path, std::string flock_path, int fd)
    : info_(std::move(info)), lock_path_(std::move(lock_path)), flock_path_(std::move(flock_path)), fd_(fd) {}

RunLockGuard::~RunLockGuard() { release(); }

void RunLockGuard::release() {
  int fd = fd_;
  // Cleared first, so a second release, such as the destructor after an explicit one, does
  // nothing.
  fd_ = -1;
  if (fd < 0) return;
  // If the path now leads to another file, someone else has taken the lock over and both files are
  // theirs. Otherwise they are deleted before the flock is dropped; a process that had opened the
  // old file then gets its flock, sees the mismatch in run_lock_acquire and tries again.
  if (fd_is_path(fd, flock_path_)) {
    ::unlink(lock_path_.c_str());
    ::unlink(flock_path_.c_str());
  }
  ::close(fd);  // drops the flock
}

void run_lock_guard_release(RunLockGuard& guard) { guard.release(); }

// The result carries one of three things: a guard, the busy holder's info, or an error text.
AcquireResult run_lock_acquire(const std::string& data_dir, const std::string& project, const std::string& origin,
                               std::uint32_t pid, const Sleeper& sleep_in) {
  AcquireResult res;
  // The conditional yields a temporary Sleeper; binding it to a const reference keeps it alive
  // until the function returns.
  const Sleeper& sleep = sleep_in ? sleep_in : Sleeper(real_sleep);
  if (origin != "gui" && origin != "cli") {
    res.error = "origem de trava inválida: `" + origin + "`";
    return res;
  }
  std::string folder = (std::filesystem::path(data_dir) / "runs-active").string();
  if (std::string e = nv::make_dirs(folder, 0777); !e.empty()) {
    res.error = "não foi possível criar " + folder + ": " + e;
    return res;
  }
  // The lock path and the recorded workdir use the same canonical form, so two spellings of one
  // folder do not end up with two locks.
  std::string canonical = nv::git::canonicalize_or_same(project);
  std::string lock_path = run_lock_path(data_dir, canonical);
  std::string flock_path = flock_path_for(lock_path);
  int stale = 0;
  // Bounds the wait: 25 sleeps and one takeover make a round of 26 attempts, so 200 attempts sleep
  // at most 193 times, about 3.9 s.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::open(flock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      res.error = "não foi possível abrir " + flock_path + ": " + sys_error(errno);
      return res;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The former holder may delete the file between open and flock. A lock on that deleted inode
      // would exclude nobody, since the next process creates a new file.
      if (!fd_is_path(fd, flock_path)) {
        ::close(fd);  // someone removed or replaced the file meanwhile
        continue;
      }
      LockInfo info;
      // The run id and pgid are still unknown; run_lock_record_started adds them later.
      info.pid = pid;
      info.origin = origin;
      info.workdir = canonical;
      info.started_at = now_secs();
      if (std::string e = lock_info_write(lock_path, info); !e.empty()) {
        ::close(fd);
        res.error = e;
        return res;
      }
      // From here the guard owns the descriptor, and with it the flock.
      res.guard = std::make_unique<RunLockGuard>(info, lock_path, flock_path, fd);
      return res;
    }
    if (errno != EWOULDBLOCK) {
      int e = errno;
      ::close(fd);
      res.error = "flock " + flock_path + ": " + sys_error(e);
      return res;
    }
    // A held flock without a live holder on record can mean that the holder has not written its
    // info yet, or that it died while another process still has the descriptor open.
    auto holder = lock_info_read(lock_path);
    if (holder && pid_alive(holder->pid)) {
      ::close(fd);
      res.busy = *holder;
      return res;
    }
    // The first case gets 25 x 20 ms, half a second, to resolve itself. After that both files are
    // deleted, so the next attempt creates and locks a fresh inode that the old flock does not
    // cover.
    if (stale < 25) {
      ++stale;
      sleep(std::chrono::milliseconds(20));
    } else {
      ::unlink(lock_path.c_str());
      ::unlink(flock_path.c_str());
      stale = 0;
    }
    ::close(fd);
  }
  res.error = "não foi possível adquirir a trava " + lock_path;
  return res;
}

// Everything but the cancel fields comes from the guard. Those are taken from disk, because a
// request stored there since the last write would otherwise be erased.
std::string lock_info_rewrite(const RunLockGuard& guard) {
  LockInfo out = guard.info();
  auto on_disk = lock_info_read(guard.lock_path());
  out.cancel_requested = on_disk ? on_disk->cancel_requested : false;
  out.cancel_ack_at = on_disk ? on_disk->cancel_ack_at : std::nullopt;
  return lock_info_write(guard.lock_path(), out);
}

// An absent pgid leaves the known one in place, while run_id is overwritten in any case. The guard
// is changed before the write, so after a failed write the next rewrite still carries the new
// values.
std::string run_lock_record_started(RunLockGuard& guard, const std::string& run_id,
                                    std::optional<std::int64_t> pgid) {
  guard.info().run_id = run_id;
  if (pgid) guard.info().pgid = pgid;
  return lock_info_rewrite(guard);
}

// Returns the holder if three things hold: the info can be read, the flock is taken and the pid is
// alive. A leftover file after a crash thus does not count as an active run.
std::optional<LockInfo> run_lock_inspect_path(const std::string& lock_path) {
  auto info = lock_info_read(lock_path);
  if (!info) return std::nullopt;
  int fd = ::open(flock_path_for(lock_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Getting the lock proves that nobody holds it exclusively. It is a shared one so that two
  // inspectors at the same moment do not take each other for a holder.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return std::nullopt;
  }
  // Evaluated before close, which can change errno.
  bool busy = errno == EWOULDBLOCK;
  ::close(fd);
  if (!busy || !pid_alive(info->pid)) return std::nullopt;
  return info;
}

std::optional<LockInfo> run_lock_inspect(const std::string& data_dir, const std::string& project) {
  return run_lock_inspect_path(run_lock_path(data_dir, project));
}

// Like run_lock_inspect, but an access problem is reported in error and not passed off as "no
// run". Missing files are the normal idle state and leave error untouched.
std::optional<LockInfo> run_lock_examine(const std::string& data_dir, const std::string& project,
                                         std::string* error) {
  std::string path = run_lock_path(data_dir, project);
  for (const std::string& p : {path, flock_path_for(path)}) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != ENOENT) {
      if (error)
        *error = "não foi possível ler as travas de run em `" + std::filesystem::path(p).parent_path().string() +
                 "`: " + sys_error(errno);
      return std::nullopt;
    }
  }
  return run_lock_inspect_path(path);
}

// Checks before looking at the clock, so a zero timeout still gets one answer, and a lock that was
// not held gives true at once. With 120 ms the checks come at about 0, 50, 100 and 150 ms, so the
// wait can run over by up to one pause.
bool run_lock_wait_released(const std::string& data_dir, const std::string& project,
                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string path = run_lock_path(data_dir, project);
  for (;;) {
    if (!run_lock_inspect_path(path)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A request counts if the file describes the guard's own run. When the file is missing or tells of
// another run, it is written anew from the guard and the answer is false.
bool run_lock_cancel_requested(const RunLockGuard& guard) {
  auto on_disk = lock_info_read(guard.lock_path());
  if (on_disk && same_run(*on_disk, guard.info())) return on_disk->cancel_requested;
  (void)lock_info_rewrite(guard);
  return false;
}

std::string run_lock_ack_cancel(const RunLockGuard& guard) {
  auto on_disk = lock_info_read(guard.lock_path());
  LockInfo out = guard.info();
  out.cancel_requested = true;
  // The first acknowledgement time is kept: with 100 on disk, a later call writes 100 again.
  out.cancel_ack_at = on_disk && on_disk->cancel_ack_at ? *on_disk->cancel_ack_at : now_secs();
  return lock_info_write(guard.lock_path(), out);
}

// Looks through the locks of all projects and returns the first active one. A missing folder sets
// ec, which ends the loop and means no run.
std::optional<LockInfo> active_run_lock_probe(const std::string& data_dir) {
  std::error_code ec;
  std::vector<std::string> locks;
  for (std::filesystem::directory_iterator it(std::filesystem::path(data_dir) / "runs-active", ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lock") locks.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes the answer the same for the same set of active
  // locks.
  std::sort(locks.begin(), locks.end());
  for (const auto& path : locks)
    if (auto info = run_lock_inspect_path(path)) return info;
  return std::nullopt;
}

bool pid_alive(std::int64_t pid) { return process_alive(pid); }

std::string signal_run_group(std::int64_t pgid, int sig) {
  // Group 0 would mean the caller's own group and 1 can reach far beyond the run. The upper bound
  // keeps the cast to pid_t from cutting the number: 4294967298 would turn into 2.
  if (pgid < 2 || pgid > std::numeric_limits<std::int32_t>::max()) return "pgid inválido: " + std::to_string(pgid);
  // ESRCH means that the group is already gone, which is as good as a delivered signal.
  if (::killpg(static_cast<pid_t>(pgid), sig) == 0 || errno == ESRCH) return {};
  return "killpg(" + std::to_string(pgid) + "): " + sys_error(errno);
}

bool run_group_signallable(std::int64_t pgid, std::int64_t run_started_at) {
  if (pgid < 2 || pgid > std::numeric_limits<std::int32_t>::max()) return false;
  // A live process with this number must lead its own group; if not, the number now belongs to an
  // unrelated process. With the leader gone, remaining members are accepted by start time: a run
  // started at 1000 is checked against 998.
  if (process_alive(pgid)) return ::getpgid(static_cast<pid_t>(pgid)) == static_cast<pid_t>(pgid);
  // Boot time and start times are counted to the second: a little slack.
  return process_group_alive_since(pgid, run_started_at - 2);
}

std::string run_active_message(const std::string& run_id) {
  std::string s = "Já existe um run do developer ativo neste projeto";
  // The run id is empty until the start is recorded, and then the parentheses are left out.
  if (!run_id.empty()) s += " (" + run_id + ")";
  s += "; cancele-o ou aguarde o fim antes de executar as fases de novo.";
  return s;
}

}  // namespace nv::core_link
