/*
 * Keeps the Trello API key and the user token as two keyring entries and answers with a status
 * that carries the key only in masked form. The steps build on each other: a key is stored first,
 * the authorisation page is opened for that key, and the token pasted from it is tried against
 * Trello before it is kept. Storing a key again drops the token, so the sequence starts over. Web
 * addresses go through a separate check that rebuilds them before the opener gets them.
 */
#include "src/trello/account.h"

#include "base/text.h"
#include "src/bus/dispatcher.h"
#include "src/desktop/keyring.h"
#include "src/trello/readers.h"
#include "src/trello/url.h"

namespace nv::trello {

using app::CommandError;

namespace {

constexpr const char* kInvalidApiKey = "invalid_api_key: a API key do Trello tem só letras, números, `-` e `_`";

// The keyring calls report failure through a text, empty on success; this turns it into the error
// the page receives.
void keyring_or_throw(const std::string& err) {
  if (!err.empty()) throw CommandError(err);
}

std::string invalid_url_text() {
  return std::string("invalid_url: só endereços https://") + kWebHost + "/ podem ser abertos";
}

}  // namespace

// A 12-character key "abcdefghijkl" becomes "********ijkl", while one of 11 characters gives the
// stars alone. The number of stars is fixed, so it doesn't tell the key's length.
std::string api_key_masked(const std::string& key) {
  std::string out = "********";
  if (utf8_length(key) > 11) {
    // The last four characters, never cutting inside one.
    std::size_t n = utf8_length(key);
    // More than 11 characters are certain here, so n - 4 can't wrap below zero.
    std::size_t skip = n - 4, i = 0, count = 0;
    while (count < skip && i < key.size()) {
      // Steps over one lead byte, then over its continuation bytes (10xxxxxx), so `count` counts
      // characters while `i` stays a byte offset.
      ++i;
      while (i < key.size() && (static_cast<unsigned char>(key[i]) & 0xC0) == 0x80) ++i;
      ++count;
    }
    out += key.substr(i);
  }
  return out;
}

Json trello_credentials_read() {
  auto key = trello_secret_get("trello-api-key");
  auto token = trello_secret_get("trello-token");
  Json j = Json::object();
  // Only the presence of both entries counts; no request checks that Trello still accepts them.
  j["connected"] = key.has_value() && token.has_value();
  j["hasApiKey"] = key.has_value();
  j["apiKeyMasked"] = key ? Json(api_key_masked(*key)) : Json(nullptr);
  return j;
}

Json trello_set_api_key(const std::string& api_key) {
  std::string key = trim_unicode(api_key);
  // The limit is in bytes, which equals characters for the ASCII set allowed below: 128 pass, 129
  // don't.
  bool valid = !key.empty() && key.size() <= 128;
  for (unsigned char c : key)
    valid = valid && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  if (!valid) throw CommandError(kInvalidApiKey);
  std::string err;
  app::keychain_set("trello-api-key", key, &err);
  // Throwing here leaves the stored token alone when the new key could not be written.
  keyring_or_throw(err);
  // A new key always starts disconnected, even when it is the same key.
  app::keychain_delete("trello-token", &err);
  keyring_or_throw(err);
  return trello_credentials_read();
}

std::optional<std::string> trello_api_key_read() { return trello_secret_get("trello-api-key"); }

Json trello_token_forget() {
  std::string err;
  app::keychain_delete("trello-token", &err);
  keyring_or_throw(err);
  return trello_credentials_read();
}

std::string trello_authorize_url(const std::string& api_key) {
  return std::string("https://") + kWebHost + "/1/authorize?" +
         trello_form_encode({{"key", api_key},
                             {"scope", "read,write"},
                             {"expiration", "never"},
                             {"name", "Norvane"},
                             {"response_type", "token"}});
}

void trello_authorize(TrelloState& state) {
  std::string url = trello_authorize_url(trello_api_key_require());
  // The opener answers an error text, so an empty one means success; having no opener counts as a
  // failure too.
  if (!state.opener || !state.opener->open(url).empty()) throw CommandError(kOpenFailed);
}

Json trello_connect(TrelloState& state, const std::string& token) {
  std::string key = trello_api_key_require();
  std::string pasted = trim_unicode(token);
  if (pasted.empty()) throw CommandError(trello_error_text({TrelloError::InvalidToken, 0, ""}));
  // The pasted token is used directly for this request, so it reaches the keyring only after
  // Trello has answered and the member was read.
  Json body = trello_read(state, "/members/me", trello_oauth_value(key, pasted));
  ApiMember member = read_member(body);
  std::string err;
  app::keychain_set("trello-token", pasted, &err);
  keyring_or_throw(err);
  // A refusal noted under the earlier token says nothing about the new one.
  state.write_refused.store(false);
  Json m = Json::object();
  m["username"] = member.username.value_or("");
  m["fullName"] = member.full_name;
  Json j = Json::object();
  j["connected"] = true;
  j["member"] = m;
  return j;
}

std::optional<std::string> trello_web_url(const std::string& url) {
  CurlUrl u;
  if (!u.set(trim_unicode(url)) || !is_https(u)) return std::nullopt;
  auto host = u.get(CURLUPART_HOST);
  // The whole host is compared, so a longer name that merely contains or ends with the Trello host
  // gives none.
  if (!host || to_lower_ascii(*host) != kWebHost) return std::nullopt;
  if (u.get(CURLUPART_PORT) || u.get(CURLUPART_USER) || u.get(CURLUPART_PASSWORD)) return std::nullopt;
  auto path = u.get(CURLUPART_PATH);
  if (!path || !starts_with(*path, "/")) return std::nullopt;
  // Writes the host back in its constant spelling, so an address typed in capitals comes out in
  // one form.
  if (!u.set_part(CURLUPART_HOST, kWebHost)) return std::nullopt;
  return u.get(CURLUPART_URL);
}

void trello_open_url(TrelloState& state, const std::string& url) {
  auto web = trello_web_url(url);
  if (!web) throw CommandError(invalid_url_text());
  if (!state.opener || !state.opener->open(*web).empty()) throw CommandError(kOpenFailed);
}

}  // namespace nv::trello
