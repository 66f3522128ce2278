#include "src/app/links.h"

#include <cctype>

namespace nv::app {

bool external_link_allowed(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos || colon + 1 >= uri.size()) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(uri[i])));
  for (unsigned char c : uri)
    if (c < 0x20 || c == 0x7f) return false;
  if (scheme == "mailto") return true;
  if (scheme != "http" && scheme != "https") return false;
  // A web address names a host: "https:" alone or "https:/x" is not one.
  return uri.compare(colon, 3, "://") == 0 && uri.size() > colon + 3;
}

}  // namespace nv::app
