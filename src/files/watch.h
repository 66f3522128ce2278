#pragma once
// Watching files open in the editor and the trees of open projects, so that the page
// learns of changes whoever made them. One operating-system watch per file or root is
// shared by the windows that asked for it; bursts of changes are collapsed into one
// notification; changes the project's ignore rules hide stay silent.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "src/files/ignore.h"

namespace nv::app {
class Dispatcher;
}

namespace nv::files {

// What a watch tells: the canonical file or root, and the file's time in milliseconds
// (absent when the file is gone). The window process hands it on to the window of its
// path.
struct WatchEvent {
  // WatchLimit: the system's watch limit left `folder` of the root unwatched.
  enum Kind { FileChanged, TreeChanged, WatchLimit } kind = FileChanged;
  std::string path;  // the file, or the watched root
  std::optional<std::uint64_t> mtime;
  std::string folder;
};
using WatchEmitter = std::function<void(const WatchEvent&)>;

// What decides whether a watched file changed: modification time (ns) and size.
struct FileSignature {
  unsigned __int128 mtime_ns = 0;
  std::uint64_t size = 0;
  bool operator==(const FileSignature&) const = default;
};
std::optional<FileSignature> file_signature(const std::string& path);
using LastSignature = std::pair<std::mutex, std::optional<FileSignature>>;

// The canonical path of an existing regular file, or the command's error text.
std::string watched_file_resolve(const std::string& path);

class Watchers {
 public:
  // Debounce windows; the tests shorten nothing, they are the product's own.
  static constexpr int kFileWindowMs = 100;
  static constexpr int kTreeWindowMs = 500;

  Watchers(std::optional<std::string> global_excludes, WatchEmitter emit);
  ~Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // Each throws the command's error text; the unwatch ones never fail.
  void file_watch(const std::string& path, const std::string& window);
  void file_unwatch(const std::string& path, const std::string& window);
  void project_watch(const std::string& root, const std::string& window);
  void project_unwatch(const std::string& root, const std::string& window);
  // A window closed: it stops watching everything.
  void release_window(const std::string& window);

  // Our own save of a watched file (canonical): its new signature becomes the one the
  // watch compares with, so the save is not reported as a change from outside.
  void note_own_write(const std::string& canonical_path);

  // The live rules of a watched root (canonical), for the tree listing.
  std::optional<IgnoreRules> rules_of(const std::string& canonical_root);

  std::size_t watched_files();
  std::size_t watched_projects();

  struct Entry;

 private:
  std::optional<std::string> global_excludes_;
  WatchEmitter emit_;
  // The watch limit is logged and told once per process: past it, every new folder fails.
  std::shared_ptr<std::atomic<bool>> limit_told_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex files_mu_, projects_mu_;
  std::map<std::string, std::shared_ptr<Entry>> files_, projects_;
};

void register_watch_commands(nv::app::Dispatcher& d);

// Tests only: the call that adds one folder's watch (inotify_add_watch), so that the
// system's watch limit can be met without lowering it for the whole machine.
using WatchAdder = int (*)(int fd, const char* path, std::uint32_t mask);
void watch_adder_for_tests(WatchAdder adder);

}  // namespace nv::files
