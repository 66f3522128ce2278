#pragma once
// libcurl, opened at its first use instead of linked. Linked, it and the thirty-odd
// libraries it needs (TLS, Kerberos, LDAP, SSH…) were loaded by every start of the
// executable, the command line's and the window's alike, and sat in the global scope
// ahead of GTK and WebKit, so every symbol the window's libraries look up at start-up
// went past them first. Only the updater and the Trello client need it.
#include <curl/curl.h>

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

}  // namespace nv
