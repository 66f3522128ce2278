#pragma once
#include <optional>
#include <string>

namespace nv::cli {

struct SupervisorReport {
  enum class Kind { Started, Blocked, Error } kind;
  std::string text;
};

std::optional<SupervisorReport> supervisor_line_parse(const std::string& line);
// The one line a supervisor writes: kind, blank, the text made single-line.
std::string supervisor_line(const SupervisorReport& report);

}  // namespace nv::cli
