#pragma once
// Which of claude's tool requests the session answers on its own and which go to the
// user; "allow_session" widens the policy for the rest of one session.
#include <set>
#include <string>

#include "base/json.h"

namespace nv::core {

struct PermissionDecision {
  bool allow = false;
  std::string tool;  // set when allowed
};

bool is_auto_tool(const std::string& name);
bool is_path_tool(const std::string& name);
bool is_session_tool(const std::string& name);
// The input's file_path when it is a non-empty text.
std::optional<std::string> permission_target_path(const Json& input);
// Absolute, with symbolic links resolved as far as the path exists.
std::string permission_canonical_path(const std::string& path, const std::string& base);
bool is_inside_project(const std::string& target, const std::string& project);
PermissionDecision decide_permission(const std::string& tool, const Json& input,
                                     const std::string& project);

class SessionPermissions {
 public:
  explicit SessionPermissions(std::string project) : project_(std::move(project)) {}
  PermissionDecision decide(const std::string& tool, const Json& input) const;
  void allow_for_session(const std::string& tool) { allowed_.insert(tool); }
  bool is_allowed_for_session(const std::string& tool) const { return allowed_.count(tool) > 0; }

 private:
  std::string project_;
  std::set<std::string> allowed_;
};

}  // namespace nv::core
