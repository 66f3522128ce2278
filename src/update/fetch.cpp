/*
 * Performs a GET over https and hands back either the final answer or a Portuguese sentence saying
 * why there is none. https_get runs a loop of single requests, each hop with its own curl handle,
 * sink and limits; on_body fills the sink, and a redirect merely changes the address for the next
 * turn. After a transfer the size flag, the limits, the curl result and the status are consulted
 * in that order, because the earlier ones tell the cause more exactly.
 */
#include "src/update/fetch.h"

#include "base/curl_lib.h"

#include <memory>

#include "base/text.h"
#include "src/context/app_context.h"
#include "src/update/manifest.h"

namespace nv::update {

namespace {

// Counts redirects, not requests: hop runs from 0 to 5, so up to six requests go out, and a sixth
// redirect ends in the message after the loop.
constexpr int kMaxRedirects = 5;

struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // A body of exactly `cap` bytes still passes. With the default cap of 1048576 and 1040000 bytes
  // held, a chunk of 16384 would make 1056384, so it is refused whole.
  if (sink->body.size() + n > sink->cap) {
    sink->too_large = true;
    return 0;  // stops the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

std::string network_failure_text(int code, const std::string& detail) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "o endereço do servidor não foi encontrado; confira a conexão com a internet";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "o proxy configurado não foi encontrado";
    case CURLE_COULDNT_CONNECT:
      return "a conexão com o servidor não foi aceita; confira a conexão com a internet";
    case CURLE_OPERATION_TIMEDOUT:
      return "o servidor não respondeu a tempo";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "o certificado do servidor não foi aceito";
    case CURLE_SSL_CONNECT_ERROR:
      return "a conexão segura com o servidor falhou";
    case CURLE_GOT_NOTHING:
      return "o servidor fechou a conexão sem responder";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "a conexão caiu durante a transferência";
    default:
      // the library's own words, after ours, for a failure we do not name
      return "falha de rede" + (detail.empty() ? std::string() : " (" + detail + ")");
  }
}

std::variant<Fetched, std::string> https_get(const std::string& start_url, const FetchOptions& options) {
  const CurlLib* c = curl_lib();
  if (!c) return std::string("não foi possível preparar o cliente HTTP");
  std::string url = start_url;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    // Runs before every request, so a redirect target meets the same rule as the starting address.
    if (!endpoint_check(url).empty())
      return "redirecionamento recusado: `" + utf8_sanitize(url) + "` não é um endereço https";
    std::unique_ptr<CURL, void (*)(CURL*)> curl(c->easy_init(), c->easy_cleanup);
    if (!curl) return std::string("não foi possível preparar o cliente HTTP");
    Sink sink;
    sink.cap = options.cap;
    char error[CURL_ERROR_SIZE] = {0};
    const std::string agent = std::string(context::kBinaryName) + "/" + context::kVersion;
    c->easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    c->easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    // libcurl must not follow by itself: the loop needs to see each target first, and
    // CURLINFO_REDIRECT_URL reports the address that was not followed.
    c->easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    c->easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    c->easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    c->easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    c->easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 15L);
    TransferLimits limits(static_cast<double>(options.stall_seconds), static_cast<double>(options.timeout_seconds));
    curl_apply_limits(*c, curl.get(), limits);
    c->easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());
    c->easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    c->easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    c->easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    if (!options.ca_file.empty()) c->easy_setopt(curl.get(), CURLOPT_CAINFO, options.ca_file.c_str());
    CURLcode rc = c->easy_perform(curl.get());
    // Must come before the look at `rc`: a refused chunk makes libcurl return a write error, which
    // would read as a network failure.
    if (sink.too_large) return std::string("resposta grande demais do servidor de atualização");
    if (limits.ended() == TransferLimits::End::Stalled)
      return "não foi possível contatar o servidor de atualização: o servidor não mandou nada por " +
             std::to_string(options.stall_seconds) + " s";
    if (limits.ended() == TransferLimits::End::TooLong)
      return "não foi possível contatar o servidor de atualização: " +
             network_failure_text(CURLE_OPERATION_TIMEDOUT, "");
    if (rc != CURLE_OK) {
      // The error buffer has the more specific message, but libcurl may leave it empty; the
      // general text for the code then stands in.
      std::string why = error[0] ? std::string(error) : std::string(c->easy_strerror(rc));
      return "não foi possível contatar o servidor de atualização: " + network_failure_text(rc, utf8_sanitize(why));
    }
    long status = 0;
    c->easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      c->easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &next);
      if (!next) return "redirecionamento sem destino (" + std::to_string(status) + ")";
      // Copied into `url` now, since the pointer belongs to the handle, which is released when
      // this turn ends.
      url = next;
      continue;
    }
    // Any status outside 300 to 399 lands here, 404 and 500 included; the caller has to look at
    // `status`.
    return Fetched{status, std::move(sink.body)};
  }
  return std::string("redirecionamentos demais a partir do servidor de atualização");
}

}  // namespace nv::update
