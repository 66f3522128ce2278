/*
 * Decides whether a tool request may run without asking the user. decide_permission holds the
 * fixed rules: some tools pass by name, and Write and Edit pass when their file_path resolves
 * inside the project. SessionPermissions::decide tries those rules first and then the tools
 * granted for the session. Target and project go through the same path resolution before they are
 * compared. A default PermissionDecision means the user must be asked.
 */
#include "core/sessions/permissions_policy.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace nv::core {

namespace stdfs = std::filesystem;

bool is_auto_tool(const std::string& n) {
  return n == "Read" || n == "Glob" || n == "Grep" || n == "AskUserQuestion";
}
bool is_path_tool(const std::string& n) { return n == "Write" || n == "Edit"; }
bool is_session_tool(const std::string& n) { return n == "Bash" || is_path_tool(n); }

std::optional<std::string> permission_target_path(const Json& input) {
  if (!input.is_object() || !input.contains("file_path")) return std::nullopt;
  const Json& v = input["file_path"];
  if (!v.is_string() || v.get<std::string>().empty()) return std::nullopt;
  return v.get<std::string>();
}

static std::string canonical_depth(const std::string& path, const std::string& base, int depth);

std::string permission_canonical_path(const std::string& path, const std::string& base) {
  return canonical_depth(path, base, 0);
}

// Climbs from the path to its nearest existing ancestor, resolves that one, and appends the
// missing names again. With base /p and no /p/a, "a/b.txt" gives cur "/p" and missing {"a",
// "b.txt"}.
static std::string canonical_depth(const std::string& path, const std::string& base, int depth) {
  stdfs::path p = stdfs::path(path).is_absolute() ? stdfs::path(path) : stdfs::path(base) / path;
  p = p.lexically_normal();
  std::string cur = p.string();
  while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
  std::vector<std::string> missing;
  std::error_code ec;
  // symlink_status makes a dangling link count as present, so the climb stops at the link instead
  // of treating it as a missing name.
  while (!stdfs::exists(stdfs::symlink_status(cur, ec)) && !stdfs::exists(cur, ec)) {
    stdfs::path parent = stdfs::path(cur).parent_path();
    if (parent.string() == cur || parent.empty()) break;
    missing.insert(missing.begin(), stdfs::path(cur).filename().string());
    cur = parent.string();
  }
  std::string real = cur;
  char buf[PATH_MAX];
  if (::realpath(cur.c_str(), buf)) {
    real = buf;
  } else if (depth < 40 && stdfs::is_symlink(stdfs::symlink_status(cur, ec))) {
    // A dangling link: a write through it lands where it points, so follow it by hand.
    stdfs::path target = stdfs::read_symlink(cur, ec);
    if (!ec) {
      stdfs::path joined = target;
      for (const auto& m : missing) joined /= m;
      // A relative link target is resolved from the link's own directory; the depth limit ends a
      // cycle of links.
      return canonical_depth(joined.string(), stdfs::path(cur).parent_path().string(), depth + 1);
    }
  }
  stdfs::path out(real);
  for (const auto& m : missing) out /= m;
  return out.string();
}

bool is_inside_project(const std::string& target, const std::string& project) {
  std::string proj = permission_canonical_path(project, project);
  std::string tgt = permission_canonical_path(target, project);
  if (tgt == proj) return true;
  // The closing slash keeps "/p-x/f" from matching project "/p".
  std::string prefix = (!proj.empty() && proj.back() == '/') ? proj : proj + "/";
  return tgt.compare(0, prefix.size(), prefix) == 0;
}

PermissionDecision decide_permission(const std::string& tool, const Json& input,
                                     const std::string& project) {
  if (is_auto_tool(tool)) return {true, tool};
  if (is_path_tool(tool)) {
    auto target = permission_target_path(input);
    if (target && is_inside_project(*target, project)) return {true, tool};
    return {};
  }
  return {};
}

PermissionDecision SessionPermissions::decide(const std::string& tool, const Json& input) const {
  PermissionDecision d = decide_permission(tool, input, project_);
  if (d.allow) return d;
  if (allowed_.count(tool) && is_session_tool(tool)) return {true, tool};
  return {};
}

}  // namespace nv::core
