#pragma once
// HTTPS requests of the updater: certificate verification on, redirects followed
// here and only to https addresses, a size cap, a total time limit and a stall limit.
#include <cstddef>
#include <string>
#include <variant>

namespace nv::update {

struct FetchOptions {
  std::size_t cap = 1 << 20;   // bytes of body kept; more is a failure
  long timeout_seconds = 30;   // the whole exchange
  long stall_seconds = 30;     // no byte moved for this long ends it, whatever came before
  std::string ca_file;         // extra trust anchor (test builds only); empty: the system's
};

struct Fetched {
  long status = 0;
  std::string body;
};

// Why a transfer failed, in the user's words, for a libcurl result code; `detail` (the
// library's own message) follows only where no cause is named.
std::string network_failure_text(int code, const std::string& detail);

// The final answer after redirects, or the reason nothing came.
std::variant<Fetched, std::string> https_get(const std::string& url, const FetchOptions& options);

}  // namespace nv::update
