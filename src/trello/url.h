#pragma once
// URLs as libcurl parses them: one parser for the allowed-host rule, redirects and
// the web addresses, so that the three never read a URL differently.
#include "base/curl_lib.h"

#include <optional>
#include <string>

namespace nv::trello {

struct CurlUrl {
  const CurlLib* c = curl_lib();
  CURLU* u = c ? c->url() : nullptr;
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() {
    if (u) c->url_cleanup(u);
  }
  // Parses `url`; with a URL already set, a relative reference resolves against it.
  bool set(const std::string& url) { return u && c->url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK; }
  bool set_part(CURLUPart part, const std::string& value) {
    return u && c->url_set(u, part, value.c_str(), 0) == CURLUE_OK;
  }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (!u || c->url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    c->free(out);
    return s;
  }
};

inline bool is_https(const CurlUrl& url) {
  auto scheme = url.get(CURLUPART_SCHEME);
  if (!scheme) return false;
  for (auto& c : *scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return *scheme == "https";
}

}  // namespace nv::trello
