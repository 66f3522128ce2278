#pragma once
// The raw rows the metrics figures are computed from: runs, sessions and run phases
// started in a time range, optionally narrowed to one project, engine and model, and
// every project with any recorded work. Work done in a worktree counts for its project.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "src/store/store.h"

namespace nv::store {

struct MetricsQuery {
  std::optional<std::string> project;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::optional<std::string> engine;
  std::optional<std::string> model;
};

// Reads {project?, from, to, engine?, model?}; throws DecodeError with the reader's
// wording for a missing range end or a value of the wrong type.
MetricsQuery metrics_query_from_json(const Json& value);

// The JSON text of {runs, sessions, phases, projects}. Throws StoreError ("invalid_range: …"
// for a range that ends before it starts, else the database's own text).
std::string metrics_dataset_json(Store& store, MetricsQuery query);

}  // namespace nv::store
