/*
 * Pins the exact text the Trello code puts into requests and error messages: form bodies, API and
 * authorization URLs, the OAuth value, the masked key and card positions. Several tests walk a
 * table of inputs with expected results, and the streamed input tells which row failed. The tests
 * share no state, so they can run in any order. Card positions go through two calls,
 * card_pos_from_json and then card_pos_text, and the last test fixes which of the two refuses a
 * value.
 */
#include "src/trello/http.h"

#include <gtest/gtest.h>

#include "src/bus/dispatcher.h"
#include "src/trello/account.h"
#include "src/trello/moves.h"

using namespace nv::trello;

// A space becomes "+", while * - . _ stay as they are and ~ is escaped to %7E, unlike plain URI
// escaping. Escapes work on UTF-8 bytes, so é gives two of them, %C3%A9. An empty name or value
// still keeps its "=".
TEST(TrelloForm, EncodesPairsInOrderAsTheWebFormSerializer) {
  EXPECT_EQ(trello_form_encode({{"name", "a b&c"}, {"desc", "é"}}), "name=a+b%26c&desc=%C3%A9");
  EXPECT_EQ(trello_form_encode({}), "");
  EXPECT_EQ(trello_form_encode({{"k", "*-._~!'()/:,=+\n"}}), "k=*-._%7E%21%27%28%29%2F%3A%2C%3D%2B%0A");
  EXPECT_EQ(trello_form_encode({{"", ""}, {"x y", ""}}), "=&x+y=");
}

// The move code pastes ids into URLs without escaping, so a slash, a question mark or a non-ASCII
// letter must be refused here. The length limit is tested on both sides, 64 and 65.
TEST(TrelloIds, LettersAndDigitsUpToSixtyFour) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(64, 'a'), true},
      {"5f1a2B3c", true},
      {std::string(65, 'a'), false},
      {"", false},
      {"ab-cd", false},
      {"ab_cd", false},
      {"caf\xc3\xa9", false},
      {"ab/../cd", false},
      {"ab?x=1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trello_id_valid(c.id), c.valid) << c.id;
    if (c.valid) {
      EXPECT_NO_THROW(trello_id_check(c.id));
    } else {
      try {
        trello_id_check(c.id);
        // Reached only when the check did not throw. The try block is written out by hand so that
        // the error text can be compared too.
        ADD_FAILURE() << c.id;
      } catch (const nv::app::CommandError& e) {
        EXPECT_STREQ(e.what(), "invalid_id: id do Trello inválido");
      }
    }
  }
}

TEST(TrelloUrls, OnlyTheTwoTrelloHostsOverHttpsWithoutAPortCarryTheCredentials) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.trello.com/1/members/me", true},
      {"https://trello.com/1/authorize?key=k", true},
      {"https://API.Trello.COM/1/boards", true},
      {"https://api.trello.com:443/1/members/me", false},
      {"https://api.trello.com:8443/1/members/me", false},
      {"http://api.trello.com/1/members/me", false},
      {"https://www.trello.com/", false},
      {"https://api.trello.com.evil.example/1", false},
      {"https://evil.example/?https://api.trello.com", false},
      {"nada", false},
  };
  // The host is compared without regard to case, but an explicit port is refused even when it is
  // 443, the default for https.
  for (const auto& c : cases) EXPECT_EQ(trello_url_allowed(c.url), c.allowed) << c.url;
  EXPECT_EQ(trello_api_url("/members/me/boards?filter=open"), "https://api.trello.com/1/members/me/boards?filter=open");
}

TEST(TrelloErrors, FixedTextsOfReadsAndWrites) {
  EXPECT_EQ(trello_error_text({TrelloError::HttpStatus, 404, ""}), "http_404: o Trello respondeu HTTP 404");
  EXPECT_EQ(trello_error_text({TrelloError::RateLimited, 429, ""}), "rate_limited: limite de requisições do Trello");
  EXPECT_EQ(trello_error_text({TrelloError::Offline, 0, "tempo esgotado"}), "offline: sem rede (tempo esgotado)");
  EXPECT_EQ(trello_error_text({TrelloError::NotConnected, 0, ""}), "not_connected: Trello não conectado");
  // Reads and writes have separate error types; a 401 on a write can be reported as a missing
  // permission, and a 302 on a write is an error like other statuses.
  EXPECT_EQ(trello_write_error_text({TrelloWriteError::WritePermissionRequired, 401, ""}),
            "write_permission_required: o token do Trello não tem permissão de escrita");
  EXPECT_EQ(trello_write_error_text({TrelloWriteError::HttpStatus, 302, ""}), "http_302: o Trello respondeu HTTP 302");
  EXPECT_EQ(trello_oauth_value("K1", "T2"), "OAuth oauth_consumer_key=\"K1\", oauth_token=\"T2\"");
}

TEST(TrelloAccount, AuthorizationPageAndMaskedKey) {
  EXPECT_EQ(trello_authorize_url("abc123"),
            "https://trello.com/1/authorize?key=abc123&scope=read%2Cwrite&expiration=never&name=Norvane"
            "&response_type=token");
  // The last four characters show only from a length of 12 on: 11 characters give stars alone, and
  // the number of stars does not reveal the key's length.
  EXPECT_EQ(api_key_masked(std::string(40, 'a') + "wxyz"), "********wxyz");
  EXPECT_EQ(api_key_masked("abcdefghijk"), "********");
  EXPECT_EQ(api_key_masked("abcdefghijkl"), "********ijkl");
}

TEST(TrelloAccount, WebAddressesOfTheTrelloWebHostOnly) {
  struct Case {
    const char* url;
    std::optional<std::string> opened;
  } cases[] = {
      {"  https://trello.com/c/abc123/1-card \n", "https://trello.com/c/abc123/1-card"},
      {"https://TRELLO.com/b/xyz", "https://trello.com/b/xyz"},
      {"https://trello.com", "https://trello.com/"},
      {"https://api.trello.com/1/cards/x", std::nullopt},
      {"http://trello.com/b/xyz", std::nullopt},
      {"https://trello.com:443/b/xyz", std::nullopt},
      {"https://user:pw@trello.com/b/xyz", std::nullopt},
      {"https://user@trello.com/b/xyz", std::nullopt},
      {"https://board.trello.com/b/xyz", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  // An accepted address comes back trimmed, with a lower-case host and at least "/" as its path;
  // user info or a port makes the result empty.
  for (const auto& c : cases) EXPECT_EQ(trello_web_url(c.url), c.opened) << c.url;
}

TEST(TrelloMoves, PositionsAsTrelloReadsThem) {
  struct Case {
    nv::Json pos;
    std::optional<std::string> sent;  // none: refused as invalid_pos
  } cases[] = {
      {"bottom", "bottom"}, {"top", "top"},       {1024, "1024"},      {0.5, "0.5"},
      {65536.0, "65536"},   {1.5, "1.5"},         {1e21, "1000000000000000000000"},
      {0, std::nullopt},    {-0.0, std::nullopt}, {-3, std::nullopt},
  };
  for (const auto& c : cases) {
    // Zero and negative numbers must still parse here, because their refusal belongs to
    // card_pos_text below. The assertion also guards the dereference.
    auto pos = card_pos_from_json(c.pos);
    ASSERT_TRUE(pos) << c.pos.dump();
    if (c.sent) {
      EXPECT_EQ(card_pos_text(*pos), *c.sent) << c.pos.dump();
    } else {
      EXPECT_THROW(card_pos_text(*pos), nv::app::CommandError) << c.pos.dump();
    }
  }
  // The smallest positive double needs more than 300 decimals in fixed notation, so this also
  // exercises the size of the text buffer.
  EXPECT_EQ(card_pos_text(*card_pos_from_json(5e-324)).substr(0, 6), "0.0000");
  for (const auto& v : {nv::Json("Top"), nv::Json("12"), nv::Json(true), nv::Json(nullptr), nv::Json::array()})
    EXPECT_FALSE(card_pos_from_json(v)) << v.dump();
}
