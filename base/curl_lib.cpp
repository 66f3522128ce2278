/*
 * Loads libcurl at run time into a table of function pointers and ends transfers that stall or
 * last too long. curl_lib_open resolves the symbols; curl_lib calls it once, runs the global setup
 * and keeps the table for the process. curl_apply_limits hooks a TransferLimits into a handle, and
 * from then on libcurl's progress callback feeds the clock and byte count to go_on.
 */
#include "base/curl_lib.h"

#include <dlfcn.h>

#include <chrono>
#include <type_traits>

namespace nv {

std::optional<CurlLib> curl_lib_open(const char* soname, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = "não foi possível carregar a libcurl: " + why;
    return std::nullopt;
  };
  void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(why ? why : soname);
  }
  CurlLib lib{};
  bool complete = true;
  std::string missing;
  auto read = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    // Only the first missing name is kept for the message, though the remaining names are still
    // looked up.
    if (!fn && complete) {
      complete = false;
      missing = name;
    }
  };
  read(lib.global_init, "curl_global_init");
  read(lib.easy_init, "curl_easy_init");
  read(lib.easy_setopt, "curl_easy_setopt");
  read(lib.easy_perform, "curl_easy_perform");
  read(lib.easy_getinfo, "curl_easy_getinfo");
  read(lib.easy_cleanup, "curl_easy_cleanup");
  read(lib.easy_strerror, "curl_easy_strerror");
  read(lib.share_init, "curl_share_init");
  read(lib.share_setopt, "curl_share_setopt");
  read(lib.slist_append, "curl_slist_append");
  read(lib.slist_free_all, "curl_slist_free_all");
  read(lib.url, "curl_url");
  read(lib.url_cleanup, "curl_url_cleanup");
  read(lib.url_set, "curl_url_set");
  read(lib.url_get, "curl_url_get");
  read(lib.free, "curl_free");
  // The handle stays open for the process: the functions read from it are kept.
  if (!complete) return fail(std::string(soname) + " não tem " + missing);
  return lib;
}

const CurlLib* curl_lib(std::string* error) {
  static std::string reason;
  // The static initializer runs once even with several threads calling, so a failure is kept too
  // and never retried.
  static const CurlLib* lib = [] () -> const CurlLib* {
    auto opened = curl_lib_open("libcurl.so.4", &reason);
    if (!opened) return nullptr;
    if (opened->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      reason = "não foi possível carregar a libcurl: falha na preparação global";
      return nullptr;
    }
    // Never deleted, so callers may hold the pointer until the process ends.
    return new CurlLib(*opened);
  }();
  if (!lib && error) *error = reason;
  return lib;
}

bool TransferLimits::go_on(double now, std::uint64_t moved) {
  if (end_ != End::None) return false;
  // The first call starts both clocks, even with no bytes moved. With a stall of 15, bytes last
  // moved at 0.2 and a call at 15.3 give 15.1, which ends the transfer as Stalled.
  if (!started_ || moved != moved_) {
    if (!started_) start_ = now;
    started_ = true;
    moved_ = moved;
    last_move_ = now;
  }
  // Tested first, so a transfer past both limits ends as TooLong.
  if (now - start_ >= total_) end_ = End::TooLong;
  else if (now - last_move_ >= stall_) end_ = End::Stalled;
  return end_ == End::None;
}

namespace {

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  auto moved = static_cast<std::uint64_t>(dlnow) + static_cast<std::uint64_t>(ulnow);
  return static_cast<TransferLimits*>(user)->go_on(now, moved) ? 0 : 1;
}

}  // namespace

bool curl_apply_limits(const CurlLib& lib, CURL* handle, TransferLimits& limits) {
  // The handle keeps the address of `limits`, which must outlive the transfer.
  curl_xferinfo_callback fn = &on_progress;
  return lib.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, fn) == CURLE_OK &&
         lib.easy_setopt(handle, CURLOPT_XFERINFODATA, &limits) == CURLE_OK &&
         lib.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
}

}  // namespace nv
