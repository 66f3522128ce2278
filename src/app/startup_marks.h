#pragma once
// Where the window's start-up spends its time: named moments, counted from the start of
// the process, written to the application log as one line when the first page has
// loaded, so that a slower start shows which step grew.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nv::app {

class StartupMarks {
 public:
  // Milliseconds since the process started (as the kernel counts it) for `now_ms`.
  explicit StartupMarks(std::int64_t origin_ms) : origin_ms_(origin_ms) {}
  void mark(const std::string& name, std::int64_t now_ms);
  // "início: módulo da janela em 40 ms; GTK e WebKit em 95 ms; …"; empty without marks.
  std::string text() const;
  bool empty() const { return marks_.empty(); }

 private:
  std::int64_t origin_ms_;
  std::vector<std::pair<std::string, std::int64_t>> marks_;
};

// The process's own marks: the first call fixes the origin at the process's start.
void startup_mark(const std::string& name);
// The line once, after the last mark; later calls answer an empty text.
std::string startup_marks_take();

}  // namespace nv::app
