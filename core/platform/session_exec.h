#pragma once
// Short engine commands run without blocking the loop: a time limit after which the
// whole process group is killed, and bounded output.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/session_host.h"

namespace nv::core {

struct ExecOutcome {
  std::string out, err;
  std::optional<int> code;
  bool timed_out = false;
  std::string error;  // the program could not be run
};

void exec_async(Host host, EngineSpec spec, std::int64_t timeout_ms,
                std::function<void(const ExecOutcome&)> done);

// First three dot-separated numbers anywhere in the text.
std::optional<std::string> parse_version_triplet(const std::string& text);
int compare_versions(const std::string& a, const std::string& b);
bool is_version_at_least(const std::string& version_line, const std::string& minimum);

// The executable-file test: a regular file (links followed) with execute permission.
bool is_engine_executable(const std::string& path);

}  // namespace nv::core
