#pragma once
// The update server's side: the manifest address filled from its template, and the
// release manifest it answers there.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/update/version.h"

namespace nv::update {

// What the placeholders of the address stand for.
struct EndpointValues {
  std::string target;           // {{target}}: "linux"
  std::string arch;             // {{arch}}: "x86_64", "aarch64", ...
  std::string current_version;  // {{current_version}}
  std::string bundle_type;      // {{bundle_type}}: "appimage", "deb", "rpm" or "unknown"
};

// The template with its four placeholders replaced, each value percent-encoded.
std::string endpoint_fill(const std::string& url_template, const EndpointValues& values);

// "" when the address is an https URL with a host; else the parser's reason.
std::string endpoint_check(const std::string& address);

// The platform keys a manifest is searched for, most specific first:
// "<target>-<arch>-<bundle_type>", then "<target>-<arch>".
std::vector<std::string> platform_keys(const EndpointValues& values);

struct Release {
  std::string version;  // as the manifest writes it
  Version parsed;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The release the manifest offers to this platform, or the reason it offers none.
std::variant<Release, std::string> manifest_parse(const std::string& body, const std::vector<std::string>& keys);

}  // namespace nv::update
