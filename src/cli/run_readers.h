#pragma once
// Readers of the values a run reports as text: ISO-8601 times, token counts and cost in
// the run's meta object, and the phases of a run snapshot. None reports an error: an
// unreadable value gives nothing and the caller falls back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace nv::cli {

std::optional<std::int64_t> timestamp_parse(std::string_view text);
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
std::optional<std::string> json_text_field(const Json& value, const char* name);
std::optional<std::uint32_t> json_u32_text_field(const Json& value, const char* name);
std::int64_t leading_integer(const std::optional<std::string>& text);

struct SnapshotPhase {
  std::uint32_t num = 0;
  std::string title;
  std::string status;
  std::optional<std::uint64_t> attempt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};
std::vector<SnapshotPhase> run_snapshot_phases(const Json& reply);

// The four token counts of a finished run's meta and their total (counts above 0 only).
struct RunTokens {
  std::int64_t in = 0, out = 0, cache_read = 0, cache_create = 0;
  std::uint64_t total() const;
};
RunTokens run_tokens(const Json& meta);
std::optional<double> run_cost(const Json& meta);

}  // namespace nv::cli
