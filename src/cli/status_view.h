#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "src/core_link/run_lock.h"

namespace nv::cli {

struct RunStatusView {
  std::string project;
  std::string run_id;
  std::string origin;
  std::string status = "running";
  std::uint32_t phase_current = 0;
  std::uint32_t phase_total = 0;
  std::string phase_title;
  std::string activity;
  std::uint64_t tokens_total = 0;
  double cost_usd = 0;
  std::int64_t started_at = 0;
};

// From the lock alone when `state` is null.
RunStatusView run_status_view(const std::string& project, const core_link::LockInfo& lock, const Json* state);
Json status_json(const std::string& project, const std::optional<RunStatusView>& view);
std::vector<std::string> status_lines(const RunStatusView& view, bool colour);

// What one message of the core means while `status` waits for the snapshot of
// `run_id` in `project`: nothing, the answer, or the core's runner error with its text.
// A member of another JSON type than expected counts as absent.
struct SnapshotReply {
  enum Kind { Other, Answer, Failure } kind = Other;
  std::string error;
};
SnapshotReply snapshot_reply(const Json& message, const std::string& project, const std::string& run_id);
// The state object of an answer that matched, or null with `why` set.
const Json* snapshot_state(const Json& answer, std::string* why);

}  // namespace nv::cli
