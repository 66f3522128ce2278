#pragma once
// Status of the project's four initialisation documents and the watcher that keeps
// the interface informed while a project is open.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/platform/uvkit.h"

namespace nv::core {

class Router;

inline constexpr const char* kInitDir = ".spec/init";
const std::vector<std::string>& init_step_ids();

struct Stamp {
  std::string input;  // file name, e.g. "project-description.md"
  std::string sha12;
};

std::vector<Stamp> parse_stamps(const std::string& text);  // stamps on the third line
std::optional<std::string> sha12_of(const std::string& path);
Json compute_step(const std::string& project, const std::string& id);
Json compute_init_status(const std::string& project);  // the "init.status" event
std::string dir_signature(const std::string& dir);

class InitWatcher {
 public:
  struct Options {
    std::string project;
    std::function<void(const Json&)> emit;
    Clock* clock = nullptr;
    Watcher* watcher = nullptr;
    std::uint64_t poll_ms = 1000;
    std::uint64_t debounce_ms = 50;
  };
  explicit InitWatcher(Options o);
  ~InitWatcher();
  void start();
  void stop();
  void resend();
  void recompute();
  bool watching() const { return static_cast<bool>(watch_); }
  const std::optional<Json>& current() const { return last_; }

 private:
  void attach();
  void on_fs_event();
  void poll();
  Options o_;
  std::string dir_;
  std::unique_ptr<DirWatch> watch_;
  std::unique_ptr<Timer> poll_timer_;
  std::unique_ptr<Timer> debounce_;
  std::string signature_;
  std::optional<Json> last_;
  bool stopped_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "init.watch" / "init.unwatch": at most one watcher per project.
class InitWatchers {
 public:
  explicit InitWatchers(Router& router) : router_(router) {}
  void watch(const std::string& project);
  void unwatch(const std::string& project);
  void stop_all();
  std::size_t active() const { return map_.size(); }
  // Poll and debounce periods of new watchers (tests shorten nothing: they use a fake clock).
  std::uint64_t poll_ms = 1000, debounce_ms = 50;

 private:
  Router& router_;
  std::map<std::string, std::unique_ptr<InitWatcher>> map_;
};

void install_init_watch(Router& router);

}  // namespace nv::core
