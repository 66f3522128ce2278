/*
 * Carries requests to Trello over libcurl and turns their outcomes into responses, typed errors
 * and texts for the user. A read goes from trello_read through trello_get and trello_follow to the
 * transport, and its body comes back through trello_read_json; a write goes from trello_write
 * straight to send. Both paths attach the Authorization value only where trello_url_allowed
 * agrees. Exchanges of one client share connections, DNS results and TLS sessions through a
 * lock-guarded share handle, while each exchange has its own easy handle and state.
 */
#include "src/trello/http.h"

#include <array>
#include <cstdlib>
#include <mutex>

#include "base/curl_lib.h"
#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/desktop/keyring.h"
#include "src/trello/url.h"

namespace nv::trello {

using app::CommandError;

namespace {

constexpr long kTimeoutSeconds = 15;
// Besides the 15 s without a byte, a whole exchange has a limit, so a trickle of bytes
// cannot hold a command for ever: an answer has two minutes, a card file's download ten.
constexpr long kAnswerTotalSeconds = 120;
constexpr long kDownloadTotalSeconds = 600;
// Trello's largest answers (every card of a big board, a page of 1,000 actions) stay
// far below this; anything beyond is not a Trello answer worth holding in memory.
constexpr std::size_t kBodyCap = 32u * 1024 * 1024;
// Counts hops after the first request: at most six requests go out, and a sixth redirect is
// reported as an HTTP status error.
constexpr int kRedirects = 5;


// A header value carries no control character: a credential holding CR, LF or any
// other control byte would otherwise end or bend the header it travels in.
bool header_safe(const std::string& v) {
  // The bytes must be unsigned: where char is signed, a byte from 0x80 up would compare below 0x20
  // and be refused.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

// The client shared by every request of the process: libcurl's global set-up and one
// connection cache, built on first use; a failed build is kept for the process.
struct TrelloHttpClient::Shared {
  // Concurrent first requests wait here until the one build ends, and then read `available`.
  std::once_flag once;
  bool available = false;
  const CurlLib* lib = nullptr;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, so a thread busy with the DNS cache does not hold up one
  // looking for a connection.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::vector<std::string> connect_to;
  std::string ca_file;
  long timeout = kTimeoutSeconds;
  long answer_total = kAnswerTotalSeconds;
  long download_total = kDownloadTotalSeconds;
  std::size_t body_cap = kBodyCap;
  bool no_proxy = false;  // the loopback imitation is never behind a proxy

  // The access mode is ignored: shared reads lock exclusively too, since the unlock callback is
  // not told which mode was used.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }

  bool build() {
    // For call_once a plain return means done, so an early return below leaves `available` false
    // for good; only an exception would allow another attempt.
    std::call_once(once, [this] {
      lib = curl_lib();
      if (!lib) return;
      share = lib->share_init();
      if (!share) return;
      // curl keeps `this` as the callbacks' user pointer, so Shared must stay at one address while
      // the handle is in use. Holding it through a shared_ptr ensures that.
      if (lib->share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock) != CURLSHE_OK ||
          lib->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) != CURLSHE_OK ||
          lib->share_setopt(share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
          lib->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
          lib->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
          lib->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
        return;
      available = true;
    });
    return available;
  }
};

TrelloHttpClient::TrelloHttpClient() : shared_(std::make_shared<Shared>()) {}

#ifdef NV_TRELLO_TEST_ENDPOINT
TrelloHttpClient::TrelloHttpClient(TrelloTestEndpoint endpoint) : shared_(std::make_shared<Shared>()) {
  shared_->connect_to = std::move(endpoint.connect_to);
  shared_->ca_file = std::move(endpoint.ca_file);
  shared_->timeout = endpoint.timeout_seconds;
  if (endpoint.total_seconds) shared_->answer_total = shared_->download_total = endpoint.total_seconds;
  shared_->no_proxy = true;
  if (endpoint.body_cap) shared_->body_cap = endpoint.body_cap;
}
#endif

// The shared cache outlives every request of the process; it is never torn down.
TrelloHttpClient::~TrelloHttpClient() = default;

namespace {

// What the curl callbacks of one exchange write to, reached through their void pointer. It lives
// on the stack of exchange() and must outlast easy_perform.
struct Exchange {
  TrelloResponse response;
  // Tells a transfer that broke after an answer had begun from one that never got an answer.
  bool headers_done = false;
  std::size_t cap = kBodyCap;
  CURL* handle = nullptr;
  const BodyBlocks* blocks = nullptr;  // a streamed body goes here
};

// curl hands over one whole header line per call, line end included. Returning anything but the
// full size would abort the transfer, so an unusable Location is dropped without failing the
// exchange.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string line(data, size * n);
  if (starts_with(line, "HTTP/")) {
    // A new status line (an interim answer came first): start over.
    x->response.location.reset();
    x->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    x->headers_done = true;
  } else if (to_lower_ascii(line.substr(0, 9)) == "location:") {
    std::string v = line.substr(9);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    // "Location: \t/x \r\n" gives "/x". A value of blanks alone becomes "", since substr from npos
    // would throw.
    std::size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
    v = a == std::string::npos ? "" : v.substr(a, b - a + 1);
    // An unusable value also clears a Location seen earlier in the same answer.
    bool visible = true;
    for (unsigned char c : v) visible = visible && ((c >= 32 && c <= 126) || c == '\t');
    if (visible) x->response.location = v;
    else x->response.location.reset();
  }
  return size * n;
}

// A return of 0 for a non-empty block makes curl end the transfer with a write error; exchange()
// then learns the reason from body_state.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  if (x->blocks) {
    long status = 0;
    // Asked of the handle because response.status is filled in only after the transfer.
    curl_lib()->easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &status);
    // Only a 2xx body is wanted; any other one is dropped unread.
    if (status < 200 || status > 299) return 0;
    if (!(*x->blocks)(std::string_view(data, size * n))) {
      x->response.body_state = BodyState::Stopped;
      return 0;
    }
    return size * n;
  }
  // Tested before appending, so the body never exceeds the cap. With a cap of 100 and 90 bytes
  // held, a block of 10 fits, while one of 11 ends the transfer as TooLarge with the 90 kept.
  if (x->response.body.size() + size * n > x->cap) {
    x->response.body_state = BodyState::TooLarge;
    return 0;
  }
  x->response.body.append(data, size * n);
  return size * n;
}

// Name lookup, connecting and certificate trouble share one text. These words end up inside the
// brackets of offline_text.
std::string cause_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "tempo esgotado";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return "falha de conexão";
    default:
      return "falha de transporte";
  }
}

// Frees the list on every way out of exchange(). curl does not copy such lists, so they must live
// until easy_perform has returned.
struct Slist {
  curl_slist* l = nullptr;
  ~Slist() {
    if (l) curl_lib()->slist_free_all(l);
  }
  void add(const std::string& s) { l = curl_lib()->slist_append(l, s.c_str()); }
};

}  // namespace

// For transports that hold bodies whole: the ordinary GET runs first, then a 2xx body is cut into
// blocks. 150,000 bytes arrive as 65,536, 65,536 and 18,928; an empty body causes no call.
// Failures and other statuses are returned untouched.
SendResult TrelloHttp::get_streamed(const std::string& url, const std::optional<std::string>& auth,
                                    const BodyBlocks& blocks) {
  SendResult r = get(url, auth);
  auto* resp = std::get_if<TrelloResponse>(&r);
  if (!resp || resp->status < 200 || resp->status > 299) return r;
  std::string body = std::move(resp->body);
  // A moved-from string has unspecified content; clearing it makes the streamed body come back
  // empty.
  resp->body.clear();
  constexpr std::size_t kBlock = 64 * 1024;
  for (std::size_t at = 0; at < body.size(); at += kBlock)
    if (!blocks(std::string_view(body).substr(at, kBlock))) {
      resp->body_state = BodyState::Stopped;
      break;
    }
  return r;
}

SendResult TrelloHttpClient::send(Method method, const std::string& url, const std::optional<std::string>& auth,
                                  const FormPairs& pairs) {
  return exchange(method, url, auth, pairs, nullptr);
}

SendResult TrelloHttpClient::get_streamed(const std::string& url, const std::optional<std::string>& auth,
                                          const BodyBlocks& blocks) {
  return exchange(Method::Get, url, auth, {}, &blocks);
}

// Gives one of three results: a complete response, a response marked as cut short when its headers
// had arrived, or the text of a cause when there was no answer to report.
SendResult TrelloHttpClient::exchange(Method method, const std::string& url, const std::optional<std::string>& auth,
                                      const FormPairs& pairs, const BodyBlocks* blocks) {
  if (!shared_->build()) return std::string("cliente HTTP indisponível");
  // Refused before a handle exists, so there is nothing to release.
  if (auth && !header_safe(*auth)) return std::string("falha de transporte");
  const CurlLib& c = *shared_->lib;
  CURL* h = c.easy_init();
  if (!h) return std::string("falha de transporte");
  Exchange x;
  x.cap = shared_->body_cap;
  x.handle = h;
  x.blocks = blocks;
  Slist headers, connect_to;
  std::string body;
  bool built = true;
  // After the first failure the remaining options are skipped, and the single test of `built`
  // further down covers them all.
  auto opt = [&](CURLoption o, auto v) { built = built && c.easy_setopt(h, o, v) == CURLE_OK; };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_SHARE, shared_->share);
  // Keeps curl from using signals for its time-outs, which would be unsound in a process with
  // several threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  // Redirects are left to trello_follow, which decides at each hop whether the Authorization value
  // may go along.
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_CONNECTTIMEOUT, shared_->timeout);
  // No byte for the whole limit, whether waiting for the answer or inside its body,
  // ends the exchange as a time-out; so does a trickle past the exchange's total.
  TransferLimits limits(static_cast<double>(shared_->timeout),
                        static_cast<double>(blocks ? shared_->download_total : shared_->answer_total));
  built = built && curl_apply_limits(c, h, limits);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &x);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &x);
  if (!shared_->ca_file.empty()) opt(CURLOPT_CAINFO, shared_->ca_file.c_str());
  for (const auto& c : shared_->connect_to) connect_to.add(c);
  if (connect_to.l) opt(CURLOPT_CONNECT_TO, connect_to.l);
  if (shared_->no_proxy) opt(CURLOPT_NOPROXY, "*");
  switch (method) {
    case Method::Get:
      opt(CURLOPT_HTTPGET, 1L);
      break;
    case Method::Put:
      // An empty body, announced by its length; no content type goes with it.
      opt(CURLOPT_CUSTOMREQUEST, "PUT");
      opt(CURLOPT_POSTFIELDS, "");
      opt(CURLOPT_POSTFIELDSIZE, 0L);
      // A name with nothing after the colon tells curl to leave out the header it would add
      // itself.
      headers.add("Content-Type:");
      break;
    case Method::PostForm:
    case Method::PutForm:
      // Kept in a variable outside the switch because curl only stores the pointer given as
      // POSTFIELDS; the text must live until easy_perform returns.
      body = trello_form_encode(pairs);
      // POSTFIELDS makes the request a POST; this changes only the verb, and the body is sent the
      // same way.
      if (method == Method::PutForm) opt(CURLOPT_CUSTOMREQUEST, "PUT");
      opt(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      opt(CURLOPT_POSTFIELDS, body.c_str());
      headers.add("Content-Type: application/x-www-form-urlencoded");
      // Stops curl from announcing a larger body with "Expect: 100-continue" and waiting for a
      // go-ahead.
      headers.add("Expect:");
      break;
  }
  if (auth) headers.add("Authorization: " + *auth);
  if (headers.l) opt(CURLOPT_HTTPHEADER, headers.l);
  if (!built) {
    c.easy_cleanup(h);
    return std::string("falha de transporte");
  }
  CURLcode rc = c.easy_perform(h);
  long status = 0;
  // Must come before the cleanup, which ends the handle. The status stays 0 when no answer came.
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  c.easy_cleanup(h);
  x.response.status = static_cast<std::uint16_t>(status);
  if (rc == CURLE_OK) return std::move(x.response);
  // Once an answer has begun, its status outweighs the transfer error, so a time-out inside the
  // body also ends here. TooLarge and Stopped are kept; only the default state becomes Incomplete.
  // A streamed 404 whose body on_body dropped thus returns as 404 and Incomplete.
  if (x.headers_done && status > 0) {
    if (x.response.body_state == BodyState::Complete) x.response.body_state = BodyState::Incomplete;
    return std::move(x.response);
  }
  // Asked before cause_of, which sees only curl's code and not which limit ended the transfer.
  if (limits.ended() != TransferLimits::End::None) return std::string("tempo esgotado");
  return cause_of(rc);
}

std::string trello_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// 404 gives "http_404: o Trello respondeu HTTP 404"; the part before the colon is the error code.
std::string http_status_text(std::uint16_t status) {
  std::string s = std::to_string(status);
  return "http_" + s + ": o Trello respondeu HTTP " + s;
}

std::string offline_text(const std::string& cause) { return "offline: sem rede (" + cause + ")"; }

// Works on bytes, so each byte of a UTF-8 character is escaped by itself: the pair name and "a
// b&ç" gives "name=a+b%26%C3%A7".
std::string trello_form_encode(const FormPairs& pairs) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [](const std::string& s, std::string& out) {
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even a pair of empty strings leaves a "=" behind, so an empty `out` means the first pair.
    if (!out.empty()) out += '&';
    encode(k, out);
    out += '=';
    encode(v, out);
  }
  return out;
}

bool trello_url_allowed(const std::string& url) {
  CurlUrl u;
  if (!u.set(url) || !is_https(u)) return false;
  if (u.get(CURLUPART_PORT)) return false;
  auto host = u.get(CURLUPART_HOST);
  if (!host) return false;
  // The parsed host is compared whole, so a longer name that merely starts or ends with a Trello
  // host does not match.
  std::string h = to_lower_ascii(*host);
  return h == kRestHost || h == kWebHost;
}

// Ids of this form hold no slash, question mark or ampersand, so callers can put them into a path
// or query without escaping.
bool trello_id_valid(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void trello_id_check(const std::string& id) {
  if (!trello_id_valid(id)) throw CommandError(kInvalidId);
}

std::string trello_api_url(const std::string& path_and_query) {
  CurlUrl u;
  if (!u.set(std::string(kApiBase) + path_and_query)) throw CommandError(kInvalidId);
  auto url = u.get(CURLUPART_URL);
  if (!url) throw CommandError(kInvalidId);
  return *url;
}

std::optional<std::string> trello_secret_get(const std::string& entry) {
  std::string err;
  auto v = app::keychain_get(entry, &err);
  // Tested before the value, so that a keyring failure is not mistaken for an entry that is
  // absent.
  if (!err.empty()) throw CommandError(err);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string trello_api_key_require() {
  auto key = trello_secret_get("trello-api-key");
  if (!key) throw CommandError(kNoApiKey);
  return *key;
}

std::string trello_oauth_value(const std::string& key, const std::string& token) {
  return "OAuth oauth_consumer_key=\"" + key + "\", oauth_token=\"" + token + "\"";
}

std::string trello_auth_header() {
  // The key comes first: with neither entry stored, the user is told about the API key and not
  // about the connection.
  std::string key = trello_api_key_require();
  auto token = trello_secret_get("trello-token");
  if (!token) throw CommandError(kNotConnected);
  return trello_oauth_value(key, *token);
}

FollowResult trello_follow(TrelloState& state, const std::string& url, const std::string& auth,
                           const BodyBlocks* blocks) {
  std::string current = url;
  int redirects_left = kRedirects;
  for (;;) {
    // Decided afresh for each hop: a redirect to another host travels without the value, and one
    // back to a Trello host carries it again.
    std::optional<std::string> a;
    if (trello_url_allowed(current)) a = auth;
    SendResult sent = blocks ? state.http->get_streamed(current, a, *blocks) : state.http->get(current, a);
    if (auto* cause = std::get_if<std::string>(&sent)) return TrelloError{TrelloError::Offline, 0, *cause};
    auto& r = std::get<TrelloResponse>(sent);
    std::uint16_t s = r.status;
    // Other 3xx answers, such as 304, are handed back like any final answer.
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
      // Only https is followed: a plain-http hop would leave Trello's answer open to
      // anyone on the way.
      CurlUrl next;
      // Setting the current URL first lets curl resolve a relative Location against it: from path
      // /1/a, "b" leads to /1/b and "/b" to /b on the same host. The scheme is tested on the
      // resolved result.
      if (!r.location || redirects_left == 0 || !next.set(current) ||
          !next.set(*r.location) || !is_https(next))
        return TrelloError{TrelloError::HttpStatus, s, ""};
      auto resolved = next.get(CURLUPART_URL);
      if (!resolved) return TrelloError{TrelloError::HttpStatus, s, ""};
      --redirects_left;
      current = *resolved;
      continue;
    }
    return Followed{std::move(r), current};
  }
}

ReadResult trello_get(TrelloState& state, const std::string& url, const std::string& auth) {
  FollowResult followed = trello_follow(state, url, auth);
  if (auto* e = std::get_if<TrelloError>(&followed)) return *e;
  auto& r = std::get<Followed>(followed).response;
  std::uint16_t s = r.status;
  // Only the status is judged here. A 2xx answer with a cut or oversized body still passes, and
  // trello_read_json turns it into an error.
  if (s >= 200 && s <= 299) return std::move(r);
  if (s == 401) return TrelloError{TrelloError::InvalidToken, s, ""};
  if (s == 429) return TrelloError{TrelloError::RateLimited, s, ""};
  return TrelloError{TrelloError::HttpStatus, s, ""};
}

WriteResult trello_write(TrelloState& state, Method method, const std::string& url, const std::string& auth,
                         const FormPairs& pairs) {
  std::optional<std::string> a;
  if (trello_url_allowed(url)) a = auth;
  SendResult sent = state.http->send(method, url, a, pairs);
  if (auto* cause = std::get_if<std::string>(&sent)) return TrelloWriteError{TrelloWriteError::Offline, 0, *cause};
  auto& r = std::get<TrelloResponse>(sent);
  // Redirects are not followed for writes, so a 3xx ends as HttpStatus.
  if (r.status >= 200 && r.status <= 299) return std::move(r);
  // On a write, 401 is taken as a missing permission, and so the stored token is kept, unlike
  // after a read.
  if (r.status == 401) return TrelloWriteError{TrelloWriteError::WritePermissionRequired, r.status, ""};
  if (r.status == 429) return TrelloWriteError{TrelloWriteError::RateLimited, r.status, ""};
  return TrelloWriteError{TrelloWriteError::HttpStatus, r.status, ""};
}

// Has a side effect: for InvalidToken it deletes the stored token, so it is not a plain formatter
// to call for a log line.
std::string trello_error_text(const TrelloError& e) {
  switch (e.kind) {
    case TrelloError::NotConnected:
      return kNotConnected;
    case TrelloError::InvalidToken: {
      // The account shows as not connected from now on; a failure to delete changes
      // nothing about the answer.
      std::string ignored;
      app::keychain_delete("trello-token", &ignored);
      return kInvalidToken;
    }
    case TrelloError::RateLimited:
      return kRateLimited;
    case TrelloError::HttpStatus:
      return http_status_text(e.status);
    case TrelloError::Offline:
      return offline_text(e.cause);
  }
  return kBadResponse;
}

std::string trello_write_error_text(const TrelloWriteError& e) {
  switch (e.kind) {
    case TrelloWriteError::WritePermissionRequired:
      return kWritePermission;
    case TrelloWriteError::RateLimited:
      return kRateLimited;
    case TrelloWriteError::HttpStatus:
      return http_status_text(e.status);
    case TrelloWriteError::Offline:
      return offline_text(e.cause);
  }
  return kBadResponse;
}

Json trello_read_json(const TrelloResponse& r) {
  // The state is tested before parsing because a cut body can still be valid JSON: 123 cut after
  // two bytes reads as 12.
  if (r.body_state == BodyState::Incomplete) throw CommandError(offline_text("corpo incompleto"));
  if (r.body_state == BodyState::TooLarge) throw CommandError(kBadResponse);
  auto j = json_parse_strict(r.body);
  if (!j) throw CommandError(kBadResponse);
  return std::move(*j);
}

// The caller passes `auth`, so a command making several reads, like trello_board_moves, consults
// the keyring once. A 401 here also removes the stored token, by way of trello_error_text.
Json trello_read(TrelloState& state, const std::string& path_and_query, const std::string& auth) {
  std::string url = trello_api_url(path_and_query);
  ReadResult got = trello_get(state, url, auth);
  if (auto* e = std::get_if<TrelloError>(&got)) throw CommandError(trello_error_text(*e));
  return trello_read_json(std::get<TrelloResponse>(got));
}

}  // namespace nv::trello
