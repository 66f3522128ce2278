#pragma once
// The Trello account: the API key and the user token in the keyring, the status the
// settings show, the authorisation page, the check of a pasted token, and the Trello
// web addresses the page may open. Only `trello_connect` talks to Trello.
#include <optional>
#include <string>

#include "base/json.h"
#include "src/trello/http.h"

namespace nv::trello {

// "********" and, for a key longer than 11 characters, its last four.
std::string api_key_masked(const std::string& key);

// {connected, hasApiKey, apiKeyMasked}; throws the keyring's text.
Json trello_credentials_read();
Json trello_set_api_key(const std::string& api_key);
// The stored key, or none.
std::optional<std::string> trello_api_key_read();
// Deletes the stored token and answers the status.
Json trello_token_forget();

// The authorisation page of Trello for this key.
std::string trello_authorize_url(const std::string& api_key);
void trello_authorize(TrelloState& state);
// {connected: true, member: {username, fullName}}.
Json trello_connect(TrelloState& state, const std::string& token);

// The https address of the Trello web host in its normalised form, or none.
std::optional<std::string> trello_web_url(const std::string& url);
void trello_open_url(TrelloState& state, const std::string& url);

}  // namespace nv::trello
