/*
 * Lets window code run without a real shell or database: the fakes keep what they are told in
 * plain public containers, which a test fills beforehand or reads afterwards. `App` builds the
 * fakes and the real registries, and registers them in one `StateRegistry`. Its `open` passes that
 * registry to `window_open_project`, so whatever the code does to windows or rows ends up in `ops`
 * and `table`. Setting `fail_create` or `fail` makes the matching call return that text as its
 * error.
 */
#pragma once
// Stand-ins for the shell's windows and the store, shared by the window tests.
#include <algorithm>
#include <filesystem>
#include <map>

#include "src/bus/events_handle.h"
#include "src/app/windows.h"
#include "tests/support/temp_dir.h"

namespace nv::app::testing {

namespace fs = std::filesystem;

class FakeWindows : public WindowOps {
 public:
  explicit FakeWindows(std::shared_ptr<WindowProjects> wp) : wp_(std::move(wp)) { open.push_back("main"); }
  bool is_open(const std::string& label) override { return std::find(open.begin(), open.end(), label) != open.end(); }
  std::string create(const std::string& label, const std::string& title) override {
    // Returns before anything is noted, so a refused window appears neither in `open` nor in
    // `titles` or `bound_at_create`.
    if (!fail_create.empty()) return fail_create;
    // The new page asks for its project as soon as it loads: it must already be bound.
    bound_at_create[label] = wp_ && wp_->get(label).has_value();
    open.push_back(label);
    titles[label] = title;
    return "";
  }
  void focus(const std::string& label) override { focused.push_back(label); }
  void set_title(const std::string& label, const std::string& title) override { titles[label] = title; }

  std::vector<std::string> open, focused;
  std::map<std::string, std::string> titles;
  std::map<std::string, bool> bound_at_create;
  std::string fail_create;

 private:
  std::shared_ptr<WindowProjects> wp_;
};

class FakeTable : public ProjectsTable {
 public:
  std::string record_opened(const std::string& path, std::int64_t when) override {
    // Counted before the failure check, so a refused write raises `writes` too while `rows` stays
    // as it was.
    ++writes;
    if (!fail.empty()) return fail;
    rows[path] = when;
    return "";
  }
  std::optional<std::string> worktree_project(const std::string& folder) override {
    ++lookups;
    auto it = worktrees.find(folder);
    if (it == worktrees.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::int64_t> rows;
  std::map<std::string, std::string> worktrees;
  std::string fail;
  int writes = 0, lookups = 0;
};

struct App {
  nv::testing::TempDir scratch{"nv-windows"};
  // Bound to `scratch.path`, so `scratch` has to stay declared above it.
  const fs::path& dir = scratch.path;
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::shared_ptr<WindowRegistry> reg = WindowRegistry::with_main();
  std::shared_ptr<WindowProjects> wp = std::make_shared<WindowProjects>();
  std::shared_ptr<FakeWindows> ops = std::make_shared<FakeWindows>(wp);
  std::shared_ptr<FakeTable> table = std::make_shared<FakeTable>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  // With `register_all` false the registry stays empty and a test can register just the parts it
  // wants present.
  explicit App(bool register_all = true) {
    if (!register_all) return;
    states->manage<ProjectsTable>(table);
    states->manage(wp);
    states->manage(reg);
    states->manage<WindowOps>(ops);
    states->manage(std::make_shared<EventsHandle>(EventsHandle{sink}));
  }
  std::string folder(const std::string& name) {
    fs::create_directories(dir / name);
    return (dir / name).string();
  }
  ProjectWindowTarget open(const std::string& f, std::optional<std::string> caller = std::nullopt) {
    return window_open_project(*states, f, caller);
  }
  std::string open_error(const std::string& f, std::optional<std::string> caller = std::nullopt) {
    try {
      open(f, caller);
    } catch (const CommandError& e) {
      return e.what();
    }
    // A marker no error text should equal, so a missing error shows up in the comparison;
    // exceptions other than `CommandError` pass through.
    return "<no error>";
  }
};

}  // namespace nv::app::testing
