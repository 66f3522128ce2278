#pragma once
// The checked-out branch's upstream read from the repository's own files, so the
// history can tell pushed commits apart without starting git when the answer is
// plain. Anything this reader does not fully understand (includes, repository
// extensions, odd refspecs, symbolic refs, settings from outside the repository that
// touch branches or remotes...) answers `unknown`, and the caller asks git.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::git {

// One setting of a git configuration file. Section and key are lower case; the
// subsection keeps its case; a key written without "=" has no value.
struct ConfigEntry {
  std::string section;
  std::optional<std::string> subsection;
  std::string key;
  std::optional<std::string> value;
};

// Parses a configuration file as git does; nullopt where git would refuse the file.
std::optional<std::vector<ConfigEntry>> config_parse(std::string_view text);

struct UpstreamRead {
  enum class Kind {
    unknown,  // ask git
    none,     // no upstream (unset, remote branch gone, detached HEAD, unborn branch)
    commit,   // the upstream is `upstream`; HEAD is `head`
  };
  Kind kind = Kind::unknown;
  std::string upstream, head;
};

// `env` is the environment git would run with (it names the global and system
// configuration files); `system_files` the system configuration files git may read.
UpstreamRead upstream_read(const std::string& root, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& system_files);
// The system configuration files of the git found on the environment's PATH.
std::vector<std::string> system_config_files(const std::map<std::string, std::string>& env);

}  // namespace nv::git
