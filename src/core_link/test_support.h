#pragma once
// Shared fixtures of the core link's tests.
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/bus/events.h"
#include "src/core_link/core_process.h"
#include "tests/support/temp_dir.h"

namespace nv::core_link::testing {

struct TempDir : nv::testing::TempDir {
  // A folder below it, made with its parents.
  std::string sub(const std::string& name) const {
    auto p = path / name;
    std::filesystem::create_directories(p);
    return p.string();
  }
};

// A sink that many threads may feed and a test may wait on.
class WaitingSink : public app::EventSink {
 public:
  using Item = app::RecordingSink::Item;
  void emit_to(const std::string& window, const std::string& event, const Json& payload) override {
    push({window, event, payload});
  }
  void emit_all(const std::string& event, const Json& payload) override { push({"*", event, payload}); }

  // Waits until `pred` holds for the items (generous limit: a failure, not a timing check).
  bool wait_for(const std::function<bool(const std::vector<Item>&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return pred(items_); });
  }
  std::vector<Item> items() {
    std::lock_guard lk(mu_);
    return items_;
  }
  std::size_t count(const std::string& event) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& i : items_) n += i.event == event;
    return n;
  }

 private:
  void push(Item i) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(i));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
};

// Collects log lines.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// A core whose writes and output are driven by the test, one step at a time.
struct ScriptedCore {
  struct Child : CoreChild {
    std::string written;
    std::string fail;
    bool open = true;
    std::string write_all(std::string_view b) override {
      if (!fail.empty()) return fail;
      written.append(b);
      return {};
    }
    bool input_open() const override { return open; }
    std::string close_input() override {
      open = false;
      return {};
    }
  };
  struct Spawner : CoreSpawner {
    std::vector<std::shared_ptr<Child>> children;
    std::vector<CoreOutput> pumps;
    std::string fail_write;
    bool fail_spawn = false;
    Spawned spawn(const std::string&, const std::map<std::string, std::string>&) override {
      Spawned s;
      if (fail_spawn) {
        s.error = "spawn recusado";
        return s;
      }
      auto c = std::make_shared<Child>();
      c->fail = fail_write;
      children.push_back(c);
      s.child = c;
      s.start_pump = [this](CoreOutput o) { pumps.push_back(std::move(o)); };
      return s;
    }
  };
};


}  // namespace nv::core_link::testing
