#pragma once
// Every exchange with Trello: the one shared HTTP client, the request forms, the
// credentials and their Authorization value, the id check, the read sequence (which
// follows redirects itself) and the write sequence (which never does), and the error
// texts of both. Nothing here retries.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace nv::trello {

// The Trello hosts that may receive the credentials.
inline constexpr const char* kRestHost = "api.trello.com";
inline constexpr const char* kWebHost = "trello.com";
// The REST API base; every request URL is this followed by its own path and query.
inline constexpr const char* kApiBase = "https://api.trello.com/1";

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Stopped: the receiver of a streamed body asked to stop.
enum class BodyState { Complete, Incomplete, TooLarge, Stopped };

struct TrelloResponse {
  std::uint16_t status = 0;
  std::optional<std::string> location;  // only when made of visible ASCII and tabs
  std::string body;
  BodyState body_state = BodyState::Complete;
};

// A response, or the cause of a failed send ("tempo esgotado", "falha de conexão"...).
using SendResult = std::variant<TrelloResponse, std::string>;

enum class Method { Get, Put, PostForm, PutForm };

// Receives the body of a 2xx answer block by block (never more than 64 KiB at once);
// false stops the transfer. The body of any other answer is dropped unread.
using BodyBlocks = std::function<bool(std::string_view block)>;

// The transport behind an interface, so that Trello code never touches the client.
class TrelloHttp {
 public:
  virtual ~TrelloHttp() = default;
  virtual SendResult send(Method method, const std::string& url, const std::optional<std::string>& auth,
                          const FormPairs& pairs) = 0;
  SendResult get(const std::string& url, const std::optional<std::string>& auth) {
    return send(Method::Get, url, auth, {});
  }
  // A GET whose body goes to `blocks` instead of memory. Transports that hold bodies
  // whole hand theirs over in blocks once it has arrived.
  virtual SendResult get_streamed(const std::string& url, const std::optional<std::string>& auth,
                                  const BodyBlocks& blocks);
};

#ifdef NV_TRELLO_TEST_ENDPOINT
// Only the test build of this library has it: the Trello hosts are reached at a
// loopback imitation (curl's connect-to entries "host:port:address:port"), trusted
// through the test's own certificate, with a shorter time limit.
struct TrelloTestEndpoint {
  std::vector<std::string> connect_to;
  std::string ca_file;
  long timeout_seconds = 15;
  long total_seconds = 0;    // 0: the usual limits of an answer and of a download
  std::size_t body_cap = 0;  // 0: the usual cap
};
#endif

// The production transport: libcurl with redirects off, a 15 s limit for the answer
// and for each stall of its body, a limit for the whole exchange, certificate
// verification on, https only.
class TrelloHttpClient : public TrelloHttp {
 public:
  TrelloHttpClient();
#ifdef NV_TRELLO_TEST_ENDPOINT
  explicit TrelloHttpClient(TrelloTestEndpoint endpoint);
#endif
  ~TrelloHttpClient() override;
  SendResult send(Method method, const std::string& url, const std::optional<std::string>& auth,
                  const FormPairs& pairs) override;
  SendResult get_streamed(const std::string& url, const std::optional<std::string>& auth,
                          const BodyBlocks& blocks) override;

  struct Shared;

 private:
  SendResult exchange(Method method, const std::string& url, const std::optional<std::string>& auth,
                      const FormPairs& pairs, const BodyBlocks* blocks);

  std::shared_ptr<Shared> shared_;
};

class TrelloUrlOpener {
 public:
  virtual ~TrelloUrlOpener() = default;
  // "" on success, else the opener's own failure text (never shown to the user).
  virtual std::string open(const std::string& url) = 0;
};

// One per process, made at start-up and shared by every Trello command.
struct TrelloState {
  std::string temp_dir;
  std::shared_ptr<TrelloHttp> http;
  std::shared_ptr<TrelloUrlOpener> opener;
  std::atomic<bool> write_refused{false};

  TrelloState(std::string temp, std::shared_ptr<TrelloHttp> h, std::shared_ptr<TrelloUrlOpener> o)
      : temp_dir(std::move(temp)), http(std::move(h)), opener(std::move(o)) {}
};

// TMPDIR when set, else "/tmp".
std::string trello_temp_dir();

// The error of a read.
struct TrelloError {
  enum Kind { NotConnected, InvalidToken, RateLimited, HttpStatus, Offline } kind;
  std::uint16_t status = 0;
  std::string cause;
};
// The error of a write.
struct TrelloWriteError {
  enum Kind { WritePermissionRequired, RateLimited, HttpStatus, Offline } kind;
  std::uint16_t status = 0;
  std::string cause;
};

// The fixed texts.
inline constexpr const char* kInvalidId = "invalid_id: id do Trello inválido";
inline constexpr const char* kNoApiKey = "no_api_key: informe a API key do Trello em Configurações › Trello";
inline constexpr const char* kNotConnected = "not_connected: Trello não conectado";
inline constexpr const char* kInvalidToken = "invalid_token: token do Trello inválido ou revogado";
inline constexpr const char* kWritePermission =
    "write_permission_required: o token do Trello não tem permissão de escrita";
inline constexpr const char* kRateLimited = "rate_limited: limite de requisições do Trello";
inline constexpr const char* kBadResponse = "bad_response: resposta inesperada do Trello";
inline constexpr const char* kOpenFailed = "open_failed: não foi possível abrir o navegador";
std::string http_status_text(std::uint16_t status);
std::string offline_text(const std::string& cause);

std::string trello_form_encode(const FormPairs& pairs);
// May this URL carry the Authorization value: https, no explicit port, one of the
// two Trello hosts.
bool trello_url_allowed(const std::string& url);
// 1 to 64 ASCII letters or digits.
bool trello_id_valid(const std::string& id);
// Throws CommandError(kInvalidId) for an id that fails the check.
void trello_id_check(const std::string& id);
// The REST API base followed by `path_and_query`, parsed; throws CommandError(kInvalidId).
std::string trello_api_url(const std::string& path_and_query);

// The keyring entry's value; none when absent or empty; throws the keyring's text.
std::optional<std::string> trello_secret_get(const std::string& entry);
std::string trello_api_key_require();
// `OAuth oauth_consumer_key="<key>", oauth_token="<token>"`.
std::string trello_oauth_value(const std::string& key, const std::string& token);
std::string trello_auth_header();

using ReadResult = std::variant<TrelloResponse, TrelloError>;
using WriteResult = std::variant<TrelloResponse, TrelloWriteError>;

// The read sequence without its status mapping: redirects followed (https only, the
// Authorization value only on allowed URLs), and the first other answer handed back
// whatever its status, with the URL that gave it. With `blocks`, a 2xx body is
// streamed there.
struct Followed {
  TrelloResponse response;
  std::string url;
};
using FollowResult = std::variant<Followed, TrelloError>;
FollowResult trello_follow(TrelloState& state, const std::string& url, const std::string& auth,
                           const BodyBlocks* blocks = nullptr);

ReadResult trello_get(TrelloState& state, const std::string& url, const std::string& auth);
WriteResult trello_write(TrelloState& state, Method method, const std::string& url, const std::string& auth,
                         const FormPairs& pairs = {});

// The text of a read error; for an invalid token the stored token is deleted first.
std::string trello_error_text(const TrelloError& e);
std::string trello_write_error_text(const TrelloWriteError& e);

// The whole body of a 2xx answer as one JSON value; throws the offline text with
// "corpo incompleto" for a body cut short, and bad_response for anything that is not
// exactly one JSON value (or a body over the size cap).
Json trello_read_json(const TrelloResponse& r);

// The calling order of a reading command: GET the URL built from `path_and_query`,
// turn a TrelloError into its text, read the body as JSON. Throws CommandError.
Json trello_read(TrelloState& state, const std::string& path_and_query, const std::string& auth);

}  // namespace nv::trello
