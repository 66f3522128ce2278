#pragma once
// The ignore rules of one project: its ".gitignore" files, ".git/info/exclude" and the
// user's global excludes, in git's pattern syntax. The tree listing uses them to leave
// out what is never shown and to mark what is ignored.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nv::files {

enum class IgnoreClass { Visible = 0, Ignored = 1, Hidden = 2 };
enum class IgnoreVerdict { None, Ignore, Whitelist };

// The compiled patterns of one rule file; patterns are relative to the file's folder.
class IgnoreFile {
 public:
  void add_line(std::string_view line);
  // The last matching pattern decides. `rel` is relative to the file's folder.
  IgnoreVerdict match(std::string_view rel, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // holds a "/": matched against the whole relative path
  };
  std::vector<Pattern> patterns_;
};

struct IgnoreRules {
  std::string root;
  std::optional<IgnoreFile> exclude;
  std::optional<IgnoreFile> global;
  std::unordered_map<std::string, IgnoreFile> dirs;  // "" is the root's own .gitignore
  bool has_gitignore = false;
};

// git's wildcard match with "/" as the separator ("*" and "?" stay within one part,
// "**" between slashes crosses them).
bool ignore_wildmatch(std::string_view pattern, std::string_view text);

std::optional<IgnoreFile> ignore_file_load(const std::string& file);
// The rules of the whole tree: the root's and the user's exclude files and every
// .gitignore of the folders the rules leave visible.
IgnoreRules ignore_rules_build(const std::string& root, const std::optional<std::string>& global_excludes);
// Only the exclude files, for a walk that reads each folder's .gitignore as it enters it.
IgnoreRules ignore_rules_base(const std::string& root, const std::optional<std::string>& global_excludes);
IgnoreClass ignore_classify(const IgnoreRules& rules, std::string_view rel, bool is_dir);
IgnoreClass ignore_match(const IgnoreRules& rules, std::string_view rel, bool is_dir);

// The user's global excludes file as git finds it: core.excludesFile, else
// $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore). Resolved once.
const std::optional<std::string>& global_excludes_path();

}  // namespace nv::files
