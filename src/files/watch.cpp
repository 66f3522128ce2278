/*
 * Turns inotify events into debounced notices about watched files and project trees. Two threads
 * serve each watch: one reads events, filters them and sends on a Signal; the other waits on that
 * Signal, lets the burst settle and calls the emitter. Watchers keeps one Entry per canonical
 * path, with the set of windows using it, and dropping the Entry when that set empties ends both
 * threads. The threads are detached and own what they use through shared pointers, so nothing
 * waits for them to finish. Project filters read the ignore rules as a shared snapshot, which is
 * replaced when a rules file changes.
 */
#include "src/files/watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/thread_name.h"
#include "src/desktop/applog.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
#include "src/files/tree.h"

namespace nv::files {

namespace {

using nv::app::CommandError;
using Clock = std::chrono::steady_clock;

// The path relative to the root, or nothing when it does not lie under it.
std::optional<std::string> relative_to(const std::string& root, const std::string& path) {
  if (path == root) return std::string();
  // The trailing slash keeps siblings out: with root "/p", "/p/a/b" gives "a/b" while "/pq" gives
  // nothing. A root of "/" already ends in its slash, and adding another would match no path.
  std::string prefix = root == "/" ? "/" : root + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return path.substr(prefix.size());
}

std::string first_component(const std::string& rel) { return rel.substr(0, rel.find('/')); }

// "a/b/c" gives "a/b"; a name without a slash gives the empty string, which stands for the root
// itself, so callers test for empty before classifying the parent.
std::string parent_of(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string name_of(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// lstat does not follow links, so a symlink to a folder counts as no folder and a walk cannot loop
// through it. `exists` lets callers tell a missing path from one that is not a folder.
bool lstat_dir(const std::string& path, bool* exists = nullptr) {
  struct stat st{};
  bool ok = ::lstat(path.c_str(), &st) == 0;
  if (exists) *exists = ok;
  return ok && S_ISDIR(st.st_mode);
}

bool lstat_regular(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Some filesystems leave d_type unknown, and then lstat decides. A symlink arrives as DT_LNK
    // and is left out, matching lstat_dir.
    bool is_dir = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && lstat_dir(join(dir, name)));
    if (is_dir) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// ---- a unit channel: "something happened", collapsed -------------------------------

class Signal {
 public:
  // Any number of sends before the next wait leave one pending flag, so the channel never grows.
  // After close() a send does nothing.
  void send() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    pending_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  enum Result { Message, Timeout, Closed };
  // Waits until a message (taken), the deadline, or the end of the channel.
  Result wait_until(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return pending_ || closed_; });
    // Closing wins over a pending message, so a receiver ends at once instead of handling what is
    // left.
    if (closed_) return Closed;
    if (!pending_) return Timeout;
    pending_ = false;
    return Message;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// ---- the operating-system side: inotify over one folder or a whole tree -------------

struct RawEvent {
  enum Kind { Access, Create, Modify, Rename, Remove, Other } kind = Other;
  bool folder = false;
  std::vector<std::string> paths;
};

// IN_ONLYDIR makes the add fail on anything but a folder, so a single file has to be watched
// through its parent. The SELF bits are there for the root, whose own parent has no watch here.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

WatchAdder g_add_watch = &::inotify_add_watch;

class Inotify {
 public:
  using Callback = std::function<void(const RawEvent&)>;
  // A folder below the root that could not be watched, with the system's error.
  using Lost = std::function<void(const std::string& dir, int error)>;
  // Which folders of a recursive watch get a watch of their own.
  using Descend = std::function<bool(const std::string& dir)>;

  // Returns null with `error` filled when the descriptors, the root's watch or the thread cannot
  // be had; the destructor then closes what was opened. A folder below the root that cannot be
  // watched does not fail the start.
  static std::shared_ptr<Inotify> start(const std::string& dir, bool recursive, Descend descend, Callback cb,
                                        std::string* error, Lost lost = nullptr) {
    auto w = std::shared_ptr<Inotify>(new Inotify());
    w->root_ = dir;
    w->recursive_ = recursive;
    w->descend_ = std::move(descend);
    w->cb_ = std::move(cb);
    w->lost_ = std::move(lost);
    w->fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    w->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->fd_ < 0 || w->wake_ < 0) {
      *error = std::strerror(errno);
      return nullptr;
    }
    if (!w->add(dir, true, error)) return nullptr;
    // Runs before the thread exists, so `descend` and `lost` are first called on the caller's
    // thread and later on the loop's.
    if (recursive) w->add_below(dir);
    try {
      // The thread holds its own reference, so the descriptors stay open until loop() returns,
      // even after the owner has let go. Dropping the pointer alone therefore ends nothing: stop()
      // must be called.
      std::thread([w] { w->loop(); }).detach();
    } catch (const std::exception& e) {
      *error = std::string("thread do watcher: ") + e.what();
      return nullptr;
    }
    return w;
  }

  ~Inotify() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  void stop() {
    // The flag is set before the write, so the loop finds it when the eventfd wakes it from a poll
    // that has no timeout. stop() does not wait for the thread.
    stopping_ = true;
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // Watches the folders below `dir` that the descent rule lets in and that have none yet.
  void add_below(const std::string& dir) {
    std::vector<std::string> stack{dir};
    while (!stack.empty()) {
      std::string d = stack.back();
      stack.pop_back();
      for (const auto& name : subdirectories(d)) {
        std::string child = join(d, name);
        // Without a descent rule no folder below is taken. A refused folder is not pushed either,
        // so nothing beneath it is looked at.
        if (!descend_ || !descend_(child)) continue;
        std::string ignored;
        // The watch is set before the folder's children are listed, so a child created in between
        // shows up in the listing, as an event, or both. For a folder already watched inotify
        // returns the same descriptor, so the walk passes through it to reach children that new
        // rules let in.
        if (add(child, false, &ignored)) stack.push_back(child);
      }
    }
  }

 private:
  Inotify() = default;

  bool add(const std::string& dir, bool required, std::string* error) {
    int wd = g_add_watch(fd_, dir.c_str(), kMask);
    if (wd < 0) {
      int e = errno;
      if (required) *error = std::strerror(e);
      // A folder gone or unreadable meanwhile is skipped, as every scan skips it; the
      // system's limit is not, since changes there would never be seen.
      else if ((e == ENOSPC || e == ENOMEM) && lost_) lost_(dir, e);
      return false;
    }
    std::lock_guard lk(mu_);
    // Keyed by descriptor because events carry just that number; adding the same folder again
    // overwrites its entry with the current path.
    paths_[wd] = dir;
    return true;
  }

  // A watch follows the folder itself, not its name, so after a move the stored paths would be
  // wrong and must go. With `dir` "/p/a" this drops "/p/a" and "/p/a/b" but keeps "/p/ab". The
  // IN_IGNORED that each removal causes finds no entry in handle() and is dropped there.
  void forget_below(const std::string& dir) {
    std::lock_guard lk(mu_);
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (it->second != root_ && (it->second == dir || it->second.compare(0, dir.size() + 1, dir + "/") == 0)) {
        ::inotify_rm_watch(fd_, it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void loop() {
    // The kernel writes event structures straight into this buffer, hence the alignment.
    alignas(struct inotify_event) char buf[64 * 1024];
    while (!stopping_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (stopping_ || (fds[1].revents & POLLIN)) break;
      ssize_t len = ::read(fd_, buf, sizeof buf);
      // The descriptor is non-blocking, so a read with nothing to give fails instead of hanging,
      // and the loop goes back to check the stop flag.
      if (len <= 0) continue;
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        // Events vary in length: `len` counts the name with its padding and is 0 when there is no
        // name.
        p += sizeof(struct inotify_event) + ev->len;
        handle(*ev);
      }
    }
  }

  void handle(const struct inotify_event& ev) {
    // Checked before the lookup, since an overflow event carries no valid descriptor. The project
    // filter sees the root's empty relative path, which relevant() answers with true, so the tree
    // is announced as changed.
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: whatever changed, the root did.
      cb_(RawEvent{RawEvent::Other, true, {root_}});
      return;
    }
    std::string dir;
    {
      // The lock ends with this block because add() and forget_below() take the same non-recursive
      // mutex further down, and the callback may reach add() too.
      std::lock_guard lk(mu_);
      auto it = paths_.find(ev.wd);
      if (it == paths_.end()) return;
      dir = it->second;
      // The kernel has dropped this watch, because its folder is gone or it was removed, so the
      // descriptor means nothing any more.
      if (ev.mask & IN_IGNORED) {
        paths_.erase(it);
        return;
      }
    }
    // An event about a child carries its name; one about the watched folder itself does not and
    // stands for the folder's own path.
    std::string path = ev.len > 0 && ev.name[0] ? join(dir, ev.name) : dir;
    bool folder = (ev.mask & IN_ISDIR) != 0;
    RawEvent out;
    out.folder = folder;
    out.paths = {path};
    if (ev.mask & IN_CREATE) out.kind = RawEvent::Create;
    else if (ev.mask & IN_DELETE) out.kind = RawEvent::Remove;
    else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) out.kind = RawEvent::Rename;
    else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) out.kind = RawEvent::Modify;
    else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // The parent's watch reports the same change, except for the watched folder itself.
      if (dir != root_) return;
      out.kind = RawEvent::Remove;
    } else {
      return;
    }
    // Watches are adjusted before the callback runs, so by the time a change is announced the new
    // folder is already covered. A rename inside the tree arrives as two events: the first forgets
    // the old paths, the second adds the new ones.
    if (recursive_ && folder) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (!descend_ || descend_(path)) {
          std::string ignored;
          if (add(path, false, &ignored)) add_below(path);
        }
      } else if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) {
        forget_below(path);
      }
    }
    cb_(out);
  }

  std::string root_;
  bool recursive_ = false;
  Descend descend_;
  Callback cb_;
  Lost lost_;
  int fd_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<int, std::string> paths_;
};

// ---- the project's event filter --------------------------------------------------------

struct SharedRules {
  std::mutex mu;
  std::shared_ptr<const IgnoreRules> rules;
  std::shared_ptr<const IgnoreRules> get() {
    std::lock_guard lk(mu);
    return rules;
  }
  void set(IgnoreRules r) {
    auto next = std::make_shared<const IgnoreRules>(std::move(r));
    std::lock_guard lk(mu);
    rules = std::move(next);
  }
};

bool skipped_area(const std::string& rel) {
  std::string first = first_component(rel);
  return first == ".git" || first == ".phases";
}

// The folder counts as well as the file, since ".git/info" can appear or vanish with the exclude
// file inside it.
bool rules_file(const std::string& rel) { return rel == ".git/info/exclude" || rel == ".git/info"; }

// Does this event change which rules apply? (A .gitignore written, removed or brought
// along with a folder, or the repository's exclude file.)
bool needs_rebuild(const IgnoreRules& rules, const std::string& root, const RawEvent& ev) {
  for (const auto& path : ev.paths) {
    auto rel = relative_to(root, path);
    if (!rel) continue;
    if (rules_file(*rel)) return true;
    if (name_of(*rel) == ".gitignore") {
      std::string parent = parent_of(*rel);
      // A .gitignore inside a hidden folder is passed over; one at the root, where the parent is
      // empty, counts whatever the rules say.
      if (parent.empty() || ignore_classify(rules, parent, true) == IgnoreClass::Visible) return true;
    }
  }
  // A modification cannot bring a .gitignore along with a folder; creating, removing or renaming
  // can, and the rest looks for that.
  if (ev.kind != RawEvent::Create && ev.kind != RawEvent::Remove && ev.kind != RawEvent::Rename) return false;
  for (const auto& path : ev.paths) {
    auto rel = relative_to(root, path);
    if (!rel || rel->empty() || skipped_area(*rel)) continue;
    if (ignore_classify(rules, *rel, true) != IgnoreClass::Visible) continue;
    bool exists = false;
    bool is_dir = lstat_dir(path, &exists);
    // Both halves of a rename have the same kind, so the disk tells them apart: a missing path has
    // left. It matters if the rules hold an entry for that folder or one below it: with "a" gone,
    // "a/b" matches and "ab" does not.
    if (!exists) {
      for (const auto& [dir, _] : rules.dirs)
        if (!dir.empty() && (dir == *rel || dir.compare(0, rel->size() + 1, *rel + "/") == 0)) return true;
    } else if (is_dir) {
      // A folder that arrives already filled gives no events for the files in it, so it is
      // searched for a .gitignore, skipping hidden subfolders.
      std::vector<std::string> stack{*rel};
      while (!stack.empty()) {
        std::string d = stack.back();
        stack.pop_back();
        if (lstat_regular(join(join(root, d), ".gitignore"))) return true;
        for (const auto& name : subdirectories(join(root, d))) {
          std::string child = d + "/" + name;
          if (ignore_classify(rules, child, true) == IgnoreClass::Visible) stack.push_back(child);
        }
      }
    }
  }
  return false;
}

// Does this event touch something the tree shows?
bool relevant(const IgnoreRules& rules, const std::string& root, const RawEvent& ev) {
  for (const auto& path : ev.paths) {
    auto rel = relative_to(root, path);
    if (!rel) continue;
    if (rules_file(*rel)) return true;
    if (rel->empty()) return true;
    if (skipped_area(*rel)) continue;
    bool exists = false;
    bool is_dir = lstat_dir(path, &exists);
    // The path is gone and cannot be asked, so the event's folder flag stands in for it; ignore
    // patterns can apply to folders alone, so the type affects the answer.
    if (!exists) is_dir = ev.folder && (ev.kind == RawEvent::Create || ev.kind == RawEvent::Remove);
    if (ignore_classify(rules, *rel, is_dir) == IgnoreClass::Visible) return true;
    // A hidden entry that appears, vanishes or is renamed in a visible folder still counts, though
    // a change to its content does not. With "build" hidden, creating "build" at the root signals,
    // while modifying "build/x.o" does not.
    if (ev.kind == RawEvent::Create || ev.kind == RawEvent::Remove || ev.kind == RawEvent::Rename) {
      std::string parent = parent_of(*rel);
      if (parent.empty() || ignore_classify(rules, parent, true) == IgnoreClass::Visible) return true;
    }
  }
  return false;
}

// Which folders of a project get a watch: the visible ones, and of the repository only
// the folders that hold its exclude file. Changes elsewhere would be dropped anyway.
bool worth_watching(const IgnoreRules& rules, const std::string& root, const std::string& dir) {
  auto rel = relative_to(root, dir);
  if (!rel || rel->empty()) return true;
  // These two come before the skipped areas, which would otherwise refuse all of ".git". ".git"
  // needs a watch so that a newly created "info" is noticed.
  if (*rel == ".git" || *rel == ".git/info") return true;
  if (skipped_area(*rel)) return false;
  return ignore_classify(rules, *rel, true) == IgnoreClass::Visible;
}

std::optional<std::uint64_t> millis(const std::optional<FileSignature>& s) {
  if (!s) return std::nullopt;
  return static_cast<std::uint64_t>(s->mtime_ns / 1000000);
}

}  // namespace

// Follows symlinks. Nothing is returned for a path that cannot be read or whose time lies before
// 1970, because the nanoseconds are kept unsigned.
std::optional<FileSignature> file_signature(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  FileSignature s;
  s.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

// Resolving first lets different spellings of, or links to, one file share a single Entry.
std::string watched_file_resolve(const std::string& path) {
  auto c = canonical_of(path);
  if (!c.path) throw CommandError("arquivo `" + path + "` inacessível: " + os_error_text(c.error));
  const std::string& canon = *c.path;
  struct stat st{};
  if (::stat(canon.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw CommandError("`" + path + "` não é um arquivo");
  return canon;
}

// One watch: the OS side, the channel its filter signals on, and the windows using it.
// Dropping the last reference ends both threads.
struct Watchers::Entry {
  std::shared_ptr<Inotify> os;
  std::shared_ptr<Signal> signal;
  std::shared_ptr<SharedRules> rules;  // projects only
  std::shared_ptr<LastSignature> last;  // files only
  std::set<std::string> windows;
  // Both calls are needed: stop() ends the event thread and close() the debounce thread. Neither
  // waits, so a pass already running may still emit shortly afterwards.
  ~Entry() {
    if (os) os->stop();
    if (signal) signal->close();
  }
};

namespace {

// Collapses a burst into one pass of `act`, `window_ms` after its first message.
void debounce_loop(std::shared_ptr<Signal> signal, int window_ms, std::function<void()> act) {
  while (true) {
    auto r = signal->wait_until(Clock::now() + std::chrono::milliseconds(250));
    if (r == Signal::Closed) return;
    if (r == Signal::Timeout) continue;
    // The window is fixed by the first message and later ones do not extend it, so a steady stream
    // still gets through. With 100 ms, messages at 0, 30 and 90 give one pass at about 100.
    auto deadline = Clock::now() + std::chrono::milliseconds(window_ms);
    while (Clock::now() < deadline) {
      // Messages inside the window are swallowed because `act` runs after them and sees their
      // effect. One sent while `act` runs stays pending and starts another pass, so it is not
      // lost. A close here ends the loop without the pass.
      if (signal->wait_until(deadline) == Signal::Closed) return;
    }
    act();
  }
}

}  // namespace

Watchers::Watchers(std::optional<std::string> global_excludes, WatchEmitter emit)
    : global_excludes_(std::move(global_excludes)), emit_(std::move(emit)) {}

Watchers::~Watchers() {
  // scoped_lock takes both mutexes without risk of a deadlock over their order. The detached
  // threads may outlive this object, so they must capture copies, such as `emit`, and never
  // `this`.
  std::scoped_lock lk(files_mu_, projects_mu_);
  files_.clear();
  projects_.clear();
}

void Watchers::file_watch(const std::string& path, const std::string& window) {
  std::string canon = watched_file_resolve(path);
  std::lock_guard lk(files_mu_);
  if (auto it = files_.find(canon); it != files_.end()) {
    it->second->windows.insert(window);
    return;
  }
  // The parent is watched because a save that replaces the file by renaming another over it would
  // leave a watch on the old file. "/a.txt" leaves an empty parent, which becomes "/".
  std::string parent = canon.substr(0, canon.rfind('/'));
  if (parent.empty()) parent = "/";
  if (canon == "/") throw CommandError("`" + canon + "` não tem diretório pai");
  auto entry = std::make_shared<Entry>();
  entry->signal = std::make_shared<Signal>();
  auto last = std::make_shared<LastSignature>();
  // Taken before the watch starts, so a change made in between still differs from it at the next
  // event.
  last->second = file_signature(canon);
  entry->last = last;
  std::weak_ptr<Signal> weak_signal = entry->signal;
  std::string error;
  entry->os = Inotify::start(
      parent, false, nullptr,
      [weak_signal, canon](const RawEvent& ev) {
        if (ev.kind == RawEvent::Access) return;
        for (const auto& p : ev.paths)
          if (p == canon) {
            if (auto s = weak_signal.lock()) s->send();
            return;
          }
      },
      &error);
  if (!entry->os) throw CommandError("watcher de `" + canon + "`: " + error);
  auto emit = emit_;
  try {
    std::thread([signal = entry->signal, canon, last, emit] {
      thread_name_set("norvane-file-watch");
      debounce_loop(signal, kFileWindowMs, [&] {
        auto now = file_signature(canon);
        bool changed;
        {
          std::lock_guard l(last->first);
          // Equal means both absent or both present with the same time and size. A permission
          // change therefore stays silent, and a deletion is told once, since the next pass
          // compares absent with absent.
          changed = !(now.has_value() == last->second.has_value() && (!now || *now == *last->second));
          last->second = now;
        }
        if (changed && emit) emit(WatchEvent{WatchEvent::FileChanged, utf8_sanitize(canon), millis(now), {}});
      });
    }).detach();
  } catch (const std::exception& e) {
    throw CommandError(std::string("thread do watcher: ") + e.what());
  }
  entry->windows.insert(window);
  // Registered last: a throw above leaves no entry in the map, and destroying the local one stops
  // whatever had started.
  files_[canon] = std::move(entry);
}

void Watchers::file_unwatch(const std::string& path, const std::string& window) {
  std::string key;
  try {
    key = watched_file_resolve(path);
  } catch (const CommandError&) {
    // A deleted file no longer resolves, so the text is used as given; it finds the entry if the
    // caller passes the canonical path.
    key = path;
  }
  // Declared before the lock so that it is destroyed after it: the Entry is torn down with the
  // mutex already released.
  std::shared_ptr<Entry> dropped;
  std::lock_guard lk(files_mu_);
  auto it = files_.find(key);
  if (it == files_.end()) return;
  it->second->windows.erase(window);
  if (it->second->windows.empty()) {
    dropped = std::move(it->second);
    files_.erase(it);
  }
}

void Watchers::project_watch(const std::string& root, const std::string& window) {
  auto c = canonical_of(root);
  if (!c.path) throw CommandError("pasta `" + root + "` inacessível: " + os_error_text(c.error));
  const std::string canon = *c.path;
  struct stat st{};
  if (::stat(canon.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw CommandError("`" + canon + "` não é uma pasta");
  std::lock_guard lk(projects_mu_);
  if (auto it = projects_.find(canon); it != projects_.end()) {
    it->second->windows.insert(window);
    return;
  }
  auto entry = std::make_shared<Entry>();
  entry->signal = std::make_shared<Signal>();
  entry->rules = std::make_shared<SharedRules>();
  // The rules must be in place before the watch starts, since the descent rule reads them while
  // the first folders are added.
  entry->rules->set(ignore_rules_build(canon, global_excludes_));
  std::weak_ptr<Signal> weak_signal = entry->signal;
  std::shared_ptr<SharedRules> rules = entry->rules;
  auto global = global_excludes_;
  // The filter needs the OS watch to add the folders a new rule set reveals; it reaches
  // it through this slot, filled once the watch exists.
  auto os_slot = std::make_shared<std::weak_ptr<Inotify>>();
  std::string error;
  entry->os = Inotify::start(
      canon, true, [rules, canon](const std::string& dir) { return worth_watching(*rules->get(), canon, dir); },
      [weak_signal, rules, canon, global, os_slot](const RawEvent& ev) {
        if (ev.kind == RawEvent::Access) return;
        auto current = rules->get();
        bool signal = false;
        if (needs_rebuild(*current, canon, ev)) {
          // The new rules go in before add_below(), whose descent rule reads them. The slot is
          // weak because the callback belongs to the Inotify object, and a strong reference would
          // make it keep itself alive.
          rules->set(ignore_rules_build(canon, global));
          if (auto os = os_slot->lock()) os->add_below(canon);
          signal = true;
        } else {
          signal = relevant(*current, canon, ev);
        }
        if (signal)
          if (auto s = weak_signal.lock()) s->send();
      },
      &error,
      [told = limit_told_, emit = emit_, canon](const std::string& dir, int err) {
        // The flag is shared by all roots of this Watchers, and the first caller to set it
        // reports. During the initial scan this runs with projects_mu_ held, so the emitter must
        // not call back into the project methods.
        if (told->exchange(true)) return;
        nv::app::app_log_note("[watch] limite de observação do sistema atingido: `" + utf8_sanitize(dir) +
                              "` fica sem observação (" + std::strerror(err) +
                              "); aumente fs.inotify.max_user_watches");
        WatchEvent e{WatchEvent::WatchLimit, utf8_sanitize(canon), std::nullopt, utf8_sanitize(dir)};
        if (emit) emit(e);
      });
  if (!entry->os) throw CommandError("watcher de `" + canon + "`: " + error);
  *os_slot = entry->os;
  auto emit = emit_;
  try {
    std::thread([signal = entry->signal, canon, emit] {
      thread_name_set("norvane-project-watch");
      debounce_loop(signal, kTreeWindowMs, [&] {
        if (emit) emit(WatchEvent{WatchEvent::TreeChanged, utf8_sanitize(canon), std::nullopt, {}});
      });
    }).detach();
  } catch (const std::exception& e) {
    throw CommandError(std::string("thread do watcher: ") + e.what());
  }
  entry->windows.insert(window);
  projects_[canon] = std::move(entry);
}

void watch_adder_for_tests(WatchAdder adder) { g_add_watch = adder ? adder : &::inotify_add_watch; }

void Watchers::project_unwatch(const std::string& root, const std::string& window) {
  // A root that no longer resolves is looked up under the text given, as file_unwatch does.
  std::string key = canonical_of(root).path.value_or(root);
  std::shared_ptr<Entry> dropped;
  std::lock_guard lk(projects_mu_);
  auto it = projects_.find(key);
  if (it == projects_.end()) return;
  it->second->windows.erase(window);
  if (it->second->windows.empty()) {
    dropped = std::move(it->second);
    projects_.erase(it);
  }
}

void Watchers::release_window(const std::string& window) {
  // Outlives the lock taken inside `release`, so entries are torn down after both maps are
  // unlocked. The two mutexes are taken one after the other, not together.
  std::vector<std::shared_ptr<Entry>> dropped;
  auto release = [&](std::mutex& mu, std::map<std::string, std::shared_ptr<Entry>>& reg) {
    std::lock_guard lk(mu);
    for (auto it = reg.begin(); it != reg.end();) {
      it->second->windows.erase(window);
      if (it->second->windows.empty()) {
        dropped.push_back(std::move(it->second));
        it = reg.erase(it);
      } else {
        ++it;
      }
    }
  };
  release(files_mu_, files_);
  release(projects_mu_, projects_);
}

// Call it once the save is complete, with the canonical path, as it is not resolved here. If an
// event arrives at 0 ms and this runs at 10, the pass at 100 finds equal signatures and stays
// silent.
void Watchers::note_own_write(const std::string& canonical_path) {
  std::shared_ptr<LastSignature> last;
  {
    std::lock_guard lk(files_mu_);
    auto it = files_.find(canonical_path);
    if (it == files_.end() || !it->second->last) return;
    // Copying the pointer keeps the signature alive if the file is unwatched meanwhile, and lets
    // files_mu_ go before the disk is read.
    last = it->second->last;
  }
  auto now = file_signature(canonical_path);
  std::lock_guard l(last->first);
  last->second = now;
}

std::optional<IgnoreRules> Watchers::rules_of(const std::string& canonical_root) {
  std::lock_guard lk(projects_mu_);
  auto it = projects_.find(canonical_root);
  if (it == projects_.end() || !it->second->rules) return std::nullopt;
  // Returns a copy, so a later rebuild does not alter what the caller holds.
  return *it->second->rules->get();
}

std::size_t Watchers::watched_files() {
  std::lock_guard lk(files_mu_);
  return files_.size();
}

std::size_t Watchers::watched_projects() {
  std::lock_guard lk(projects_mu_);
  return projects_.size();
}

}  // namespace nv::files

// The window's identity comes from the call itself, not from its arguments. The Watchers state is
// looked up under "watchers" when a command runs, so it must be in place by then, not at
// registration.
void nv::files::register_watch_commands(nv::app::Dispatcher& d) {
  using nv::app::Call;
  using nv::app::Mode;
  d.add({"file_watch", Mode::Sync, [](Call& c) -> nv::Json {
           std::string window = c.window();
           std::string path = c.text("path");
           c.state<Watchers>("watchers")->file_watch(path, window);
           return nullptr;
         }});
  d.add({"file_unwatch", Mode::Sync, [](Call& c) -> nv::Json {
           std::string window = c.window();
           std::string path = c.text("path");
           c.state<Watchers>("watchers")->file_unwatch(path, window);
           return nullptr;
         }});
  d.add({"project_watch", Mode::Sync, [](Call& c) -> nv::Json {
           std::string window = c.window();
           std::string root = c.text("root");
           c.state<Watchers>("watchers")->project_watch(root, window);
           return nullptr;
         }});
  d.add({"project_unwatch", Mode::Sync, [](Call& c) -> nv::Json {
           std::string window = c.window();
           std::string root = c.text("root");
           c.state<Watchers>("watchers")->project_unwatch(root, window);
           return nullptr;
         }});
}
