#pragma once
// Release versions as the update server writes them: semantic versions with an
// optional leading "v", pre-release identifiers and build metadata.
#include <optional>
#include <string>
#include <vector>

namespace nv::update {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
};

// None for anything that is not MAJOR.MINOR.PATCH[-pre][+build].
std::optional<Version> version_parse(const std::string& text);

// Semantic-version precedence: <0, 0 or >0. Build metadata never counts.
int version_compare(const Version& a, const Version& b);

}  // namespace nv::update
