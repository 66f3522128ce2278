#pragma once
// Small helpers shared by the core's unit tests.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/support/temp_dir.h"

namespace nv::core::testing {

// Where the session tests' clocks start: the time stamps they expect count from it.
inline constexpr std::int64_t kSessionTestStartMs = 1765929600000;  // 2025-12-17T00:00:00.000Z

// A fresh folder for the test (tests/support/temp_dir.h), its path as text, and files
// written into it.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (making its folders) and returns its absolute path.
  std::string write(const std::string& rel, const std::string& text, unsigned mode = 0644) const {
    fs::path p = at(rel);
    make_dirs(p.parent_path());
    write_file_atomic(p, text, mode);
    ::chmod(p.c_str(), mode);
    return p.string();
  }

 private:
  nv::testing::TempDir dir_{"nvcore"};
  std::string path_ = dir_.str();
};

// Collects emitted events.
struct Recorder {
  std::vector<Json> events;
  std::function<void(const Json&)> fn() {
    return [this](const Json& e) { events.push_back(e); };
  }
  std::vector<Json> of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("type", ""));
    return out;
  }
  void clear() { events.clear(); }
};

}  // namespace nv::core::testing
