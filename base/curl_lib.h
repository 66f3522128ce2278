#pragma once
// libcurl, opened at its first use instead of linked. Linked, it and the thirty-odd
// libraries it needs (TLS, Kerberos, LDAP, SSH…) were loaded by every start of the
// executable, the command line's and the window's alike, and sat in the global scope
// ahead of GTK and WebKit, so every symbol the window's libraries look up at start-up
// went past them first. Only the updater and the Trello client need it.
#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

namespace nv {

struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// The process's libcurl, opened and globally set up once, on the first call; nullptr
// when it cannot be (the reason, the same on every call, in `error`).
const CurlLib* curl_lib(std::string* error = nullptr);

// Opens the library `soname` and reads the functions above from it, without setting it
// up; nullopt with the reason in `error` when the library or one of them is missing.
std::optional<CurlLib> curl_lib_open(const char* soname, std::string* error);

// The time limits of one transfer: it ends when nothing has moved for `stall_seconds`
// (while waiting for the answer or inside its body), whatever its average speed, and
// when it has lasted `total_seconds`. libcurl's own low-speed check averages over
// several seconds, so a burst followed by silence was noticed late, and a trickle of a
// byte a second was never cut.
class TransferLimits {
 public:
  enum class End { None, Stalled, TooLong };
  TransferLimits(double stall_seconds, double total_seconds) : stall_(stall_seconds), total_(total_seconds) {}
  // Called with the time (seconds on any steady clock) and the bytes moved so far in
  // either direction; false once the transfer must end.
  bool go_on(double now, std::uint64_t moved);
  End ended() const { return end_; }

 private:
  double stall_, total_;
  bool started_ = false;
  double start_ = 0, last_move_ = 0;
  std::uint64_t moved_ = 0;
  End end_ = End::None;
};

// Puts `limits` in charge of the handle's transfer through its progress callback, on the
// steady clock; a transfer it ends fails with CURLE_ABORTED_BY_CALLBACK. False when
// libcurl refused the settings.
bool curl_apply_limits(const CurlLib& lib, CURL* handle, TransferLimits& limits);

}  // namespace nv
