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

// Whether `text` (a signature's trusted comment) names `version` as a word of its own
// ("Norvane 2.1.0", "norvane_2.1.0_amd64.deb", "v2.1.0"), so that neither "12.1.0",
// "2.1.0.1" nor a pre-release "2.1.0-rc1" counts as naming 2.1.0. A leading "v" of
// `version` is not needed in the text.
bool text_names_version(const std::string& text, const std::string& version);

}  // namespace nv::update
