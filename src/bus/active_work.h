#pragma once
// The runs and sessions going on now, as the close dialog lists them: the core link
// fills it from the core's events; closing, updating and the worktrees read it.
#include <map>
#include <optional>
#include <string>

#include "src/bus/guarded.h"

namespace nv::app {

// An active run or session as the close dialog lists it.
struct ActiveWorkEntry {
  std::string label;
  std::string project;
  std::optional<std::string> session_id;
  std::string kind;  // "run" | "sessão"
  bool operator==(const ActiveWorkEntry&) const = default;
};

// The active runs (by project text) and sessions (by session key), ordered by key.
struct ActiveWork {
  Guarded<std::map<std::string, ActiveWorkEntry>> sessions;
  Guarded<std::map<std::string, ActiveWorkEntry>> runs;
};
}  // namespace nv::app
