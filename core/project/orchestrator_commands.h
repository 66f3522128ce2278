#pragma once
// The orchestrators of the harness commands that write documents: planning (feature
// folders), init (the four init documents) and ai-context (the ten AI-context documents).
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/project/orchestrator.h"
#include "core/project/snapshot.h"

namespace nv::core {

// Ordered (path, sha256) pairs of every regular file under project/folder; links skipped.
using DocsSnapshot = Snapshot;
DocsSnapshot snapshot_docs(const std::string& project, const std::string& folder);
std::vector<Json> diff_docs(const DocsSnapshot& before, const DocsSnapshot& after);  // [{path, change}]
std::optional<std::string> pick_slug(const std::vector<Json>& files);
Json planning_artifacts(const std::string& project, const DocsSnapshot& before);
std::optional<std::string> planning_should_end(const std::vector<Json>& events);

// The first folder or file on the way to `rel` (inside `project`) that is a symbolic
// link leading out of the project, and where it leads; nullopt when none does. A link
// that stays inside (CLAUDE.md to AGENTS.md) is followed.
std::optional<std::pair<std::string, std::string>> link_out_of_project(const std::string& project,
                                                                      const std::string& rel);
// Refuses (throws) when an engine writing `paths` would write outside the project.
void refuse_links_out(const std::string& project, const std::vector<std::string>& paths);

std::unique_ptr<Orchestrator> planning_orchestrator();
std::unique_ptr<Orchestrator> init_orchestrator();

struct AiContextOptionsError : std::runtime_error {
  AiContextOptionsError(const std::string& m, std::string c) : std::runtime_error(m), code(std::move(c)) {}
  std::string code;
};
struct AiContextOptions {
  std::string mode;
  std::vector<std::string> ids;
  bool adopt = false;
};
const std::vector<std::pair<std::string, std::string>>& ai_context_artifacts();  // (id, path)
AiContextOptions normalize_ai_context_options(const Json& options);
std::string ai_context_args(const AiContextOptions& o);
std::vector<std::string> ai_context_selected_paths(const AiContextOptions& o);
std::string git_diff_no_index(const std::string& path, const std::optional<std::string>& before,
                              const std::optional<std::string>& after, const std::string& git_bin = "git");
std::optional<std::string> ai_context_should_end(const std::string& project, const std::vector<std::string>& selected);
std::unique_ptr<Orchestrator> ai_context_orchestrator();

}  // namespace nv::core
