// The page's Trello commands end to end: the dispatcher, libcurl over TLS to a loopback
// imitation of Trello's API and the credentials in a real gnome-keyring.
#include "tests/trello/fixture.h"

using namespace nv_trello_test;

namespace {

// GoogleTest runs this SetUp before the first test and TearDown after the last, so one imitation
// serves them all. A fatal failure in SetUp keeps the tests from running, but TearDown still
// happens.
class ImitationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    imitation = new Imitation;
    imitation->start();
  }
  void TearDown() override { imitation->stop(); }
};
// The static initialiser registers the environment before RUN_ALL_TESTS needs it. GoogleTest takes
// ownership of the pointer, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ImitationEnvironment);

// ---- transport and the error table ----

TEST_F(TrelloApi, EveryFailureOfARequestHasItsText) {
  connect();
  const std::string path = "/1/members/me/boards";
  // Each row is one scripted answer and what the command makes of it; the 401 is the only one that
  // costs the user the stored token. The delay of 6 is past the 3 seconds client() allows by
  // default. An answer that never begins and one that breaks off inside its body have different
  // texts after the same "offline" code.
  struct Case {
    const char* what;
    Json answer;
    std::string text;
    bool token_kept;
  } cases[] = {
      {"401 forgets the token", {{"status", 401}, {"body", "invalid token"}},
       "invalid_token: token do Trello inválido ou revogado", false},
      {"403", {{"status", 403}}, "http_403: o Trello respondeu HTTP 403", true},
      {"404", {{"status", 404}}, "http_404: o Trello respondeu HTTP 404", true},
      {"429 with Retry-After", {{"status", 429}, {"headers", {{"Retry-After", "10"}}}},
       "rate_limited: limite de requisições do Trello", true},
      {"500", {{"status", 500}}, "http_500: o Trello respondeu HTTP 500", true},
      {"503", {{"status", 503}}, "http_503: o Trello respondeu HTTP 503", true},
      {"304 is no redirect", {{"status", 304}}, "http_304: o Trello respondeu HTTP 304", true},
      {"redirect without Location", {{"status", 302}}, "http_302: o Trello respondeu HTTP 302", true},
      {"redirect to plain http", {{"status", 301}, {"headers", {{"Location", "http://api.trello.com/1/x"}}}},
       "http_301: o Trello respondeu HTTP 301", true},
      {"a body that is not JSON", {{"status", 200}, {"body", "<html>oi</html>"}},
       "bad_response: resposta inesperada do Trello", true},
      {"an object instead of an array", {{"status", 200}, {"body", "{\"id\":\"b\"}"}},
       "bad_response: resposta inesperada do Trello", true},
      {"JSON then more text", {{"status", 200}, {"body", "[] []"}}, "bad_response: resposta inesperada do Trello",
       true},
      {"an answer past the time limit", {{"status", 200}, {"body", "[]"}, {"delay", 6}},
       "offline: sem rede (tempo esgotado)", true},
      {"a body that stops half way", {{"status", 200}, {"body", std::string(4000, ' ') + "[]"}, {"stall", true}},
       "offline: sem rede (corpo incompleto)", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stored again for every row, because the 401 row has deleted it and the next row would
    // otherwise fail with not_connected before any request.
    store("trello-token", kToken);
    Json entry = c.answer;
    // The path makes the scripted answer apply to the boards request; the rows leave it out
    // because they all share it.
    entry["path"] = path;
    script({entry});
    imitation->clear_requests();
    EXPECT_EQ(fails("trello_boards"), c.text);
    EXPECT_EQ(stored("trello-token").has_value(), c.token_kept);
    auto reqs = imitation->requests();
    // Exactly one request per row: no status is retried, not even 429 with its Retry-After, and
    // the redirect to plain http is not followed.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["auth"], auth_value());
  }
  // The last row keeps its token, so the account still counts as connected after a run of
  // failures.
  EXPECT_EQ(ok("trello_status")["connected"], true);
}

TEST_F(TrelloApi, ConnectionFailuresAndTheBodyCap) {
  connect();
  // Nothing listens on a port just released.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed struct leaves the port at 0, so the kernel picks a free one. getsockname then tells
  // which, in network byte order, hence the ntohs below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string closed = "api.trello.com:443:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::close(s);

  // The limits, the CA file and the connect address are fixed when a client is built, so each row
  // brings its own client.
  struct Case {
    const char* what;
    std::shared_ptr<TrelloHttp> http;
    std::string text;
  } cases[] = {
      {"no server", client(3, 0, true, {closed}), "offline: sem rede (falha de conexão)"},
      {"a certificate nobody vouches for", client(3, 0, false), "offline: sem rede (falha de conexão)"},
      {"a body far over the cap", client(3, 1000), "bad_response: resposta inesperada do Trello"},
  };
  // The body is 5002 bytes of valid JSON, an empty array padded with spaces. With the cap at 1000
  // it must fail for its size alone, since under a larger cap it would be a good answer.
  script({{{"path", "/1/members/me/boards"}, {"body", "[" + std::string(5000, ' ') + "]"}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A second dispatcher, because the fixture's own already manages a state with the default
    // client. It reads the same keyring, so connect() above counts for it too.
    nv::app::Dispatcher other{std::make_shared<nv::app::StateRegistry>(), nv::app::make_inline_executor()};
    other.states().manage(std::make_shared<TrelloState>(trello_temp_dir(), c.http, opener));
    nv_register_trello_commands(other);
    nv::app::Invocation inv;
    inv.name = "trello_boards";
    inv.payload = Json::object();
    EXPECT_EQ(other.call_now(inv), std::make_pair(false, c.text));
  }
  // A failure of the transport says nothing about the token, so all three rows leave it in place.
  EXPECT_EQ(stored("trello-token"), kToken);
}

// A body that keeps arriving a byte at a time never stalls, yet the exchange as a whole
// has a limit: it ends there instead of holding the command for as long as it trickles.
TEST_F(TrelloApi, ATrickleEndsAtTheExchangesLimit) {
  connect();
  script({{{"path", "/1/members/me/boards"}, {"body", std::string(200, ' ') + "[]"}, {"trickle", 0.25}}});
  nv::app::Dispatcher other{std::make_shared<nv::app::StateRegistry>(), nv::app::make_inline_executor()};
  // The 20 is the timeout and the 4 the limit for the whole exchange, both in seconds. With the
  // first so much longer, and bytes arriving all the time, it is the total that has to end this
  // request.
  other.states().manage(std::make_shared<TrelloState>(trello_temp_dir(), client(20, 0, true, {}, 4), opener));
  nv_register_trello_commands(other);
  nv::app::Invocation inv;
  inv.name = "trello_boards";
  inv.payload = Json::object();
  // Same text as for a body that stalls: part of it had arrived, so the error speaks of an
  // incomplete body and not of time running out.
  EXPECT_EQ(other.call_now(inv), std::make_pair(false, std::string("offline: sem rede (corpo incompleto)")));
}

TEST_F(TrelloApi, RedirectsCarryTheCredentialsOnlyToTrello) {
  connect();
  const Json boards = Json::array({{{"id", "b9"}, {"name", "Desviado"}}});
  // A chain of four redirects, one for each of 302, 307, 303 and 308: out to a foreign host, back
  // to Trello, on through a relative Location, and last to Trello's host with the port written
  // out.
  script({
      {{"path", "/1/members/me/boards"}, {"status", 302}, {"headers", {{"Location", "https://outra.example/desvio"}}}},
      {{"host", "outra.example"}, {"path", "/desvio"}, {"status", 307}, {"headers", {{"Location", "https://api.trello.com/1/alvo"}}}},
      {{"host", "api.trello.com"}, {"path", "/1/alvo"}, {"status", 303}, {"headers", {{"Location", "/1/relativo?x=1"}}}},
      {{"path", "/1/relativo"}, {"status", 308}, {"headers", {{"Location", "https://api.trello.com:443/1/porta"}}}},
      {{"path", "/1/porta"}, {"body", boards.dump()}},
  });
  Json got = ok("trello_boards");
  // The scripted board has no url, and the command answers an empty string for it instead of
  // leaving the field out.
  EXPECT_EQ(got, Json::parse(R"([{"id":"b9","name":"Desviado","url":""}])"));
  auto reqs = imitation->requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::vector<std::string> where;
  // Turns each request into one string, such as "api.trello.com/1/alvo com", where "com" means the
  // authorization header was there and "sem" that it was not. One comparison then covers the
  // order, the target and the credentials of every hop.
  for (const auto& r : reqs) where.push_back(r["host"].get<std::string>() + r["path"].get<std::string>() + " " +
                                            (r["auth"].is_null() ? "sem" : "com"));
  // The decision is made anew at each hop: the header is dropped for the foreign host and comes
  // back with api.trello.com. A Location with an explicit :443 does not get it, although it
  // reaches the same server.
  EXPECT_EQ(where, (std::vector<std::string>{"api.trello.com/1/members/me/boards com", "outra.example/desvio sem",
                                             "api.trello.com/1/alvo com", "api.trello.com/1/relativo com",
                                             "api.trello.com/1/porta sem"}));
  for (const auto& r : reqs) EXPECT_EQ(r["method"], "GET");
}

TEST_F(TrelloApi, AtMostFiveRedirectsAreFollowed) {
  connect();
  // The chain runs boards to r1, r1 to r2 and so on to r5, which points at r6. The first request
  // plus five followed redirects make six requests, and r6 is never asked for.
  Json entries = {{{"path", "/1/members/me/boards"}, {"status", 302}, {"headers", {{"Location", "/1/r1"}}}}};
  for (int i = 1; i <= 4; ++i)
    entries.push_back({{"path", "/1/r" + std::to_string(i)}, {"status", 302},
                       {"headers", {{"Location", "/1/r" + std::to_string(i + 1)}}}});
  // The last hop answers 308 while the others answer 302, so the error text proves which answer
  // was reported: the first redirect over the limit, not an earlier one.
  entries.push_back({{"path", "/1/r5"}, {"status", 308}, {"headers", {{"Location", "/1/r6"}}}});
  script(entries);
  EXPECT_EQ(fails("trello_boards"), "http_308: o Trello respondeu HTTP 308");
  EXPECT_EQ(imitation->requests().size(), 6u);

  // With r5 now answering a body, the chain has exactly five redirects and must still succeed;
  // this pins the limit from the other side.
  entries.back() = {{"path", "/1/r5"}, {"body", "[]"}};
  script(entries);
  EXPECT_EQ(ok("trello_boards"), Json::array());
}

// ---- credentials and connection ----

TEST_F(TrelloApi, ApiKeyStatusAndReveal) {
  // Comparing dump() checks the field order and the nulls as well as the values. The same is done
  // wherever a test compares the dumped text.
  EXPECT_EQ(ok("trello_status").dump(), R"({"connected":false,"hasApiKey":false,"apiKeyMasked":null})");
  EXPECT_EQ(ok("trello_reveal_api_key"), nullptr);
  // A token is put in place first, to show that setting a key removes the token that was stored
  // with the previous one. The blanks around the key are trimmed before it is kept.
  store("trello-token", kToken);
  Json s = ok("trello_set_api_key", {{"apiKey", "  \t" + kKey + " \n"}});
  EXPECT_EQ(s.dump(), R"({"connected":false,"hasApiKey":true,"apiKeyMasked":"********cdef"})");
  EXPECT_EQ(stored("trello-api-key"), kKey);
  EXPECT_EQ(stored("trello-token"), std::nullopt);
  // EXPECT_TRUE instead of EXPECT_EQ, since a failed EXPECT_EQ would print the key and run.sh
  // searches the output for it.
  EXPECT_TRUE(ok("trello_reveal_api_key") == kKey);

  // The token goes back in so the loop can show that a refused key changes neither entry. The bad
  // keys are one of 129 characters, one with a dot, one that is empty once trimmed and two with
  // control characters.
  store("trello-token", kToken);
  const std::string refused = "invalid_api_key: a API key do Trello tem só letras, números, `-` e `_`";
  for (const std::string& bad : {std::string(129, 'a'), std::string("abc.def"), std::string("   "),
                                std::string("abc\r\nX-Evil: 1"), std::string("abc\x01")}) {
    EXPECT_EQ(fails("trello_set_api_key", {{"apiKey", bad}}), refused);
    EXPECT_EQ(stored("trello-api-key"), kKey);
    EXPECT_EQ(stored("trello-token"), kToken);
  }
  // A key of 11 characters is masked completely, while the longer one above shows its last four.
  // Showing four of so few would give away a good part of the key.
  EXPECT_EQ(ok("trello_set_api_key", {{"apiKey", std::string(11, 'k')}})["apiKeyMasked"], "********");
  EXPECT_EQ(fails("trello_set_api_key", Json::object()),
            "invalid args `apiKey` for command `trello_set_api_key`: command trello_set_api_key missing required key "
            "apiKey");
  EXPECT_TRUE(imitation->requests().empty());
}

TEST_F(TrelloApi, AuthorizeOpensTrellosPageForTheStoredKey) {
  // Without a stored key there is no page to open, so the command fails before it touches the
  // opener.
  EXPECT_EQ(fails("trello_authorize"), "no_api_key: informe a API key do Trello em Configurações › Trello");
  EXPECT_TRUE(opener->opened.empty());
  store("trello-api-key", kKey);
  EXPECT_EQ(ok("trello_authorize"), nullptr);
  ASSERT_EQ(opener->opened.size(), 1u);
  // The comma in the scope must be percent-encoded as %2C. The address carries the API key, which
  // Trello's page needs, but no token.
  EXPECT_EQ(opener->opened[0], "https://trello.com/1/authorize?key=" + kKey +
                                   "&scope=read%2Cwrite&expiration=never&name=Norvane&response_type=token");
  opener->fail = true;
  // The opener's own message is replaced by a fixed text, so what xdg-open says does not reach the
  // page.
  EXPECT_EQ(fails("trello_authorize"), "open_failed: não foi possível abrir o navegador");
  EXPECT_TRUE(imitation->requests().empty());
}

TEST_F(TrelloApi, ConnectChecksThePastedTokenOnceAndStoresIt) {
  EXPECT_EQ(fails("trello_connect", {{"token", kToken}}),
            "no_api_key: informe a API key do Trello em Configurações › Trello");
  store("trello-api-key", kKey);
  // Set by hand to stand for an earlier refused write; a successful connect has to clear it.
  state->write_refused = true;
  Json got = ok("trello_connect", {{"token", "  " + kToken + "\n"}});
  EXPECT_EQ(got.dump(), R"({"connected":true,"member":{"username":"ana","fullName":"Ana Souza"}})");
  EXPECT_EQ(stored("trello-token"), kToken);
  EXPECT_FALSE(state->write_refused);
  auto reqs = imitation->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The pasted token is checked by asking who its owner is. The header already carries the trimmed
  // token, although the keyring holds none until the answer is good.
  EXPECT_EQ(reqs[0]["path"], "/1/members/me");
  EXPECT_EQ(reqs[0]["auth"], auth_value());
  EXPECT_EQ(ok("trello_status")["connected"], true);

  // A token Trello refuses disconnects the account although the stored one was fine.
  EXPECT_EQ(fails("trello_connect", {{"token", kNewToken}}), "invalid_token: token do Trello inválido ou revogado");
  EXPECT_EQ(stored("trello-token"), std::nullopt);
  EXPECT_EQ(imitation->requests().back()["auth"], auth_value(kNewToken));

  store("trello-token", kToken);
  // A token of blanks is empty once trimmed. It gets the same text as one Trello refuses, and it
  // also removes the stored token.
  EXPECT_EQ(fails("trello_connect", {{"token", " \t "}}), "invalid_token: token do Trello inválido ou revogado");
  EXPECT_EQ(stored("trello-token"), std::nullopt);

  // A member without its id is not an account.
  w["me"] = {{"username", "ana"}};
  // Needed for the edited member to reach the imitation. The token itself is accepted here, but
  // without an id in the answer it is not stored.
  imitation->world(w);
  EXPECT_EQ(fails("trello_connect", {{"token", kToken}}), "bad_response: resposta inesperada do Trello");
  EXPECT_EQ(stored("trello-token"), std::nullopt);
}

TEST_F(TrelloApi, CredentialsWithControlCharactersNeverLeaveTheProcess) {
  store("trello-api-key", kKey);
  imitation->clear_requests();
  // Each token has its control character where trimming does not take it away: inside the text, or
  // as a final DEL, which is not whitespace. A line break sent as it stands would begin a header
  // line of its own.
  for (const std::string& token : {kNewToken + "\r\nX-Injetado: 1", kNewToken + "\nX: 1", kNewToken + "\x01x",
                                  kNewToken + "\tx", kNewToken + "\x7f"}) {
    // The refusal looks like a transport failure and not like invalid_token, since Trello never
    // judged the token.
    EXPECT_EQ(fails("trello_connect", {{"token", token}}), "offline: sem rede (falha de transporte)");
    EXPECT_EQ(stored("trello-token"), std::nullopt);
  }
  // A key stored outside the system with a control character is refused the same way.
  store("trello-api-key", kKey + "\x02");
  // The token is a good one here, so the refusal can only come from the key.
  store("trello-token", kToken);
  EXPECT_EQ(fails("trello_boards"), "offline: sem rede (falha de transporte)");
  EXPECT_TRUE(imitation->requests().empty());
}

TEST_F(TrelloApi, DisconnectKeepsTheKeyAndStatusAsksNobody) {
  connect();
  EXPECT_EQ(ok("trello_status")["connected"], true);
  // The second round disconnects an account that is already disconnected: deleting a missing token
  // is no error, and the answer is the same.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ok("trello_disconnect").dump(), R"({"connected":false,"hasApiKey":true,"apiKeyMasked":"********cdef"})");
  // not_connected instead of no_api_key shows that the key survived. Both are decided from the
  // keyring alone, as the empty request log confirms.
  EXPECT_EQ(fails("trello_boards"), "not_connected: Trello não conectado");
  EXPECT_TRUE(imitation->requests().empty());
}

TEST_F(TrelloApi, OpenUrlOnlyForTrelloWebAddresses) {
  // The address is trimmed and its host lowercased before it is opened, so the opener gets the
  // normal form and not the text the page sent.
  EXPECT_EQ(ok("trello_open_url", {{"url", "  https://TRELLO.com/c/c1/1-primeiro "}}), nullptr);
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://trello.com/c/c1/1-primeiro"});
  // Each one breaks a single rule: a subdomain, plain http, an explicit port even though it is the
  // default, a user name before the host, and an empty address.
  for (const char* bad : {"https://api.trello.com/1/cards/c1", "http://trello.com/b/b1", "https://trello.com:443/b",
                          "https://eu@trello.com/b", ""})
    EXPECT_EQ(fails("trello_open_url", {{"url", bad}}),
              "invalid_url: só endereços https://trello.com/ podem ser abertos")
        << bad;
  // Still the one from the first call, so none of the refused addresses got as far as the opener.
  EXPECT_EQ(opener->opened.size(), 1u);
  opener->fail = true;
  EXPECT_EQ(fails("trello_open_url", {{"url", "https://trello.com/b/b1"}}),
            "open_failed: não foi possível abrir o navegador");
}

// ---- boards, labels ----

TEST_F(TrelloApi, BoardsAndOneBoardsSnapshot) {
  connect();
  EXPECT_EQ(ok("trello_boards").dump(),
            R"([{"id":"b1","name":"Produto","url":"https://trello.com/b/b1"},{"id":"b2","name":"Outro","url":""}])");
  imitation->clear_requests();
  Json snap = ok("trello_board", {{"boardId", "b1"}});
  // Sorted by pos, not in the order of the world. The closed list lx is absent, although its pos
  // of 0.5 would have put it first. Whole positions come out as 1.0 because the field is a
  // floating-point number.
  EXPECT_EQ(snap["lists"].dump(),
            R"([{"id":"l0","name":"Ideias","pos":1.0},{"id":"l1","name":"A fazer","pos":2.0},)"
            R"({"id":"l2","name":"Feito","pos":3.0}])");
  // Three cards exist, but c3 sits in the closed list and does not appear.
  ASSERT_EQ(snap["cards"].size(), 2u);
  // c2 has pos 100 and c1 has 200, so c2 leads although the world names it second.
  EXPECT_EQ(snap["cards"][0]["id"], "c2");
  EXPECT_EQ(snap["cards"][1].dump(),
            R"({"id":"c1","idList":"l1","name":"Primeiro","pos":200.0,"url":"https://trello.com/c/c1","due":null,)"
            R"("labels":[{"name":"bug","color":"red"}],)"
            R"("members":[{"id":"m1","fullName":"Bia Lima","initials":"BL"}],"attachmentCount":2})");
  // The order ignores case: by bytes "Bia" would come before "ana". The initials AS are made from
  // the full name, since the world gives none for that member.
  EXPECT_EQ(snap["members"].dump(), R"([{"id":"m2","fullName":"ana souza","initials":"AS"},)"
                                    R"({"id":"m1","fullName":"Bia Lima","initials":"BL"}])");
  // Records path and query together, so the comparison fixes the number of reads, their order and
  // the fields asked for.
  std::vector<std::string> asked;
  for (const auto& r : imitation->requests()) asked.push_back(r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
  EXPECT_EQ(asked, (std::vector<std::string>{"/1/boards/b1/lists?filter=open", "/1/boards/b1/cards?",
                                             "/1/boards/b1/members?fields=fullName,initials,username"}));

  // Here the labels keep their id, which the cards of the snapshot leave out. A null or missing
  // name becomes an empty string, while a missing color stays null.
  EXPECT_EQ(ok("trello_board_labels", {{"boardId", "b1"}}).dump(),
            R"([{"id":"g1","name":"bug","color":"red"},{"id":"g2","name":"","color":null},)"
            R"({"id":"g3","name":"","color":null}])");
}

TEST_F(TrelloApi, BoardIdsAreCheckedBeforeAnythingElse) {
  imitation->clear_requests();
  // Nothing is stored in this test, so the errors show the order of the checks: a bad id gives
  // invalid_id, and only a good one gets as far as no_api_key. The id becomes part of the request
  // path, where "../members" would change the address asked for.
  for (const char* cmd : {"trello_board", "trello_board_labels"}) {
    for (const std::string& bad : {std::string(""), std::string(65, 'a'), std::string("b-1"), std::string("b_1"),
                                  std::string("../members")})
      EXPECT_EQ(fails(cmd, {{"boardId", bad}}), "invalid_id: id do Trello inválido") << cmd << " " << bad;
    EXPECT_EQ(fails(cmd, {{"boardId", "b1"}}), "no_api_key: informe a API key do Trello em Configurações › Trello");
  }
  EXPECT_EQ(fails("trello_board_moves", {{"boardId", "b/1"}, {"since", 0}}), "invalid_id: id do Trello inválido");
  EXPECT_EQ(fails("trello_board", Json::object()),
            "invalid args `boardId` for command `trello_board`: command trello_board missing required key boardId");
  EXPECT_TRUE(imitation->requests().empty());
}

TEST_F(TrelloApi, ARefusedTokenOnTheLastReadDiscardsTheSnapshot) {
  connect();
  // The members are the third and last read, so lists and cards have already arrived when the 401
  // comes. The command returns the error and no partial board.
  script({{{"path", "/1/boards/b1/members"}, {"status", 401}}});
  EXPECT_EQ(fails("trello_board", {{"boardId", "b1"}}), "invalid_token: token do Trello inválido ou revogado");
  EXPECT_EQ(imitation->requests().size(), 3u);
  // The 401 removed the token, so later commands stop at not_connected and send nothing.
  EXPECT_EQ(fails("trello_boards"), "not_connected: Trello não conectado");
  EXPECT_EQ(fails("trello_board_labels", {{"boardId", "b1"}}), "not_connected: Trello não conectado");
}

// ---- card moves ----

TEST_F(TrelloApi, MoveCardSendsOnePutWithThePosition) {
  connect();
  // The position is a word or a number. A number is written in its shortest form, so 1024 goes out
  // without decimals and 0.5 stays 0.5.
  struct Case {
    Json pos;
    std::string query;
  } cases[] = {{"bottom", "idList=l2&pos=bottom"},
               {"top", "idList=l2&pos=top"},
               {1024, "idList=l2&pos=1024"},
               {0.5, "idList=l2&pos=0.5"}};
  for (auto& c : cases) {
    imitation->clear_requests();
    EXPECT_EQ(ok("trello_move_card", {{"cardId", "c1"}, {"listId", "l2"}, {"pos", c.pos}}), nullptr);
    auto reqs = imitation->requests();
    // This command sends the PUT directly, without reading the list or the card first as
    // move_card_to_list does.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "PUT");
    EXPECT_EQ(reqs[0]["path"], "/1/cards/c1");
    EXPECT_EQ(reqs[0]["query"], c.query);
    EXPECT_EQ(reqs[0]["auth"], auth_value());
    // Everything travels in the query string, and the body stays empty.
    EXPECT_EQ(reqs[0]["body"], "");
  }
  imitation->clear_requests();
  // Zero and negative numbers are well-formed arguments but not positions, so they get
  // invalid_pos. A word that is unknown or written with a capital fails earlier, while the
  // arguments are decoded.
  for (const Json& zero : {Json(0), Json(-3)})
    EXPECT_EQ(fails("trello_move_card", {{"cardId", "c1"}, {"listId", "l2"}, {"pos", zero}}),
              "invalid_pos: posição do card inválida");
  EXPECT_EQ(fails("trello_move_card", {{"cardId", "c1"}, {"listId", "l2"}, {"pos", "Top"}}),
            "invalid args `pos` for command `trello_move_card`: data did not match any variant of untagged enum "
            "CardPos");
  // A number in quotes is not taken as a number.
  EXPECT_EQ(fails("trello_move_card", {{"cardId", "c1"}, {"listId", "l2"}, {"pos", "12"}}).find("`pos`") !=
                std::string::npos,
            true);
  EXPECT_EQ(fails("trello_move_card", {{"cardId", "c-1"}, {"listId", "l2"}, {"pos", "top"}}),
            "invalid_id: id do Trello inválido");
  EXPECT_TRUE(imitation->requests().empty());
  // A list that no longer exists: Trello's own refusal.
  EXPECT_EQ(fails("trello_move_card", {{"cardId", "c1"}, {"listId", "sumiu"}, {"pos", "top"}}),
            "http_400: o Trello respondeu HTTP 400");
  // A write does not follow redirects: the 302 comes back as an error, whereas the reads in the
  // redirect tests go on to the new address.
  script({{{"method", "PUT"}, {"path", "/1/cards/c1"}, {"status", 302}, {"headers", {{"Location", "/1/x"}}}}});
  EXPECT_EQ(fails("trello_move_card", {{"cardId", "c1"}, {"listId", "l2"}, {"pos", "top"}}),
            "http_302: o Trello respondeu HTTP 302");
}

TEST_F(TrelloApi, AWriteRefusedStopsEveryWriteUntilConnectAgain) {
  connect();
  // Makes the imitation refuse writes while it still answers reads, as happens with a token that
  // was granted only read access.
  w["readonly"] = true;
  imitation->world(w);
  EXPECT_EQ(fails("trello_move_card", {{"cardId", "c1"}, {"listId", "l2"}, {"pos", "top"}}),
            "write_permission_required: o token do Trello não tem permissão de escrita");
  // A refused write sets this mark and keeps the token, which still works for reading.
  EXPECT_TRUE(state->write_refused);
  EXPECT_EQ(stored("trello-token"), kToken);
  imitation->clear_requests();
  // The card id is invalid too, yet the answer speaks of the permission: the mark is checked
  // before the ids.
  EXPECT_EQ(fails("trello_move_card", {{"cardId", "bad-id"}, {"listId", "l2"}, {"pos", "top"}}),
            "write_permission_required: o token do Trello não tem permissão de escrita");
  // The guarded move obeys the same mark, so a write refused in one path stops the other as well.
  EXPECT_EQ(move_card_to_list(*state, "c1", "b1", "l2").kind, MoveOutcome::WritePermissionRequired);
  EXPECT_TRUE(imitation->requests().empty());

  w["readonly"] = false;
  imitation->world(w);
  // Allowing writes in the world is not enough, because the mark lives in the state. It is the
  // successful connect that clears it, so it has to come before the move.
  ok("trello_connect", {{"token", kToken}});
  EXPECT_EQ(ok("trello_move_card", {{"cardId", "c1"}, {"listId", "l2"}, {"pos", "top"}}), nullptr);
}

TEST_F(TrelloApi, GuardedMoveChecksTheListAndTheCardFirst) {
  connect();
  // Adds the comparison's result, 0 or 1, for each logged request.
  auto count = [](const char* method) {
    int n = 0;
    for (const auto& r : imitation->requests()) n += r["method"] == method;
    return n;
  };
  // The number of GETs shows how far the move got: 0 when an id is bad, 1 when it ends at the
  // list, 2 when the card was read as well. Only a move that is really needed adds the PUT, so a
  // card already in the list gives Done with none. The list's name is in the outcome from the
  // moment the list has been accepted.
  struct Case {
    const char* what;
    std::string card, board, list;
    Json script;
    MoveOutcome::Kind kind;
    std::optional<std::string> list_name;
    std::string error;
    int gets, puts;
  } cases[] = {
      {"closed list", "c1", "b1", "lx", Json::array(), MoveOutcome::ListUnavailable, std::nullopt, "", 1, 0},
      {"list of another board", "c1", "b1", "lo", Json::array(), MoveOutcome::ListUnavailable, std::nullopt, "", 1, 0},
      {"list gone", "c1", "b1", "sumiu", Json::array(), MoveOutcome::ListUnavailable, std::nullopt, "", 1, 0},
      {"card gone", "cx", "b1", "l2", Json::array(), MoveOutcome::Failed, "Feito",
       "http_404: o Trello respondeu HTTP 404", 2, 0},
      {"already there", "c1", "b1", "l1", Json::array(), MoveOutcome::Done, "A fazer", "", 2, 0},
      {"list without name or board",
       "c1", "b1", "l2", {{{"path", "/1/lists/l2"}, {"body", "{\"closed\":false}"}}}, MoveOutcome::Failed,
       std::nullopt, "bad_response: resposta inesperada do Trello", 1, 0},
      {"rate limited on the card", "c1", "b1", "l2", {{{"path", "/1/cards/c1"}, {"status", 429}}},
       MoveOutcome::Failed, "Feito", "rate_limited: limite de requisições do Trello", 2, 0},
      {"moved", "c1", "b1", "l2", Json::array(), MoveOutcome::Done, "Feito", "", 2, 1},
      {"invalid id", "c1", "b-1", "l2", Json::array(), MoveOutcome::Failed, std::nullopt,
       "invalid_id: id do Trello inválido", 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The board itself is unchanged between the rows; they differ in the ids and in the scripted
    // answer for one path.
    script(c.script);
    imitation->clear_requests();
    MoveOutcome o = move_card_to_list(*state, c.card, c.board, c.list);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.list_name, c.list_name);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(count("GET"), c.gets);
    EXPECT_EQ(count("PUT"), c.puts);
    // The guarded move sends no position.
    for (const auto& r : imitation->requests())
      if (r["method"] == "PUT") {
        // The query is the list alone, compared whole, so an added pos would fail here.
        EXPECT_EQ(r["query"], "idList=" + c.list);
      }
  }
  // The PUT is refused: the list name goes with the outcome, and the next move asks
  // nobody.
  script(Json::array());
  // Set after script(), so the separate world() call is needed to send it.
  w["readonly"] = true;
  imitation->world(w);
  MoveOutcome refused = move_card_to_list(*state, "c2", "b1", "l2");
  EXPECT_EQ(refused.kind, MoveOutcome::WritePermissionRequired);
  // The list had been read before the PUT was refused, so its name is known. The second move ends
  // at the mark, before any read, and therefore has no name to give.
  EXPECT_EQ(refused.list_name, "Feito");
  imitation->clear_requests();
  MoveOutcome again = move_card_to_list(*state, "c2", "b1", "l2");
  EXPECT_EQ(again.kind, MoveOutcome::WritePermissionRequired);
  EXPECT_EQ(again.list_name, std::nullopt);
  EXPECT_TRUE(imitation->requests().empty());

  // A refused token on the list read is a read error: the token goes, the mark stays.
  state->write_refused = false;
  // A 401 while reading means the token is no longer valid, which is a different thing from
  // lacking write permission. Only a refused write may set the mark, or connecting would seem to
  // be about permissions.
  script({{{"path", "/1/lists/l2"}, {"status", 401}}});
  MoveOutcome gone = move_card_to_list(*state, "c2", "b1", "l2");
  EXPECT_EQ(gone.kind, MoveOutcome::Failed);
  EXPECT_EQ(gone.error, "invalid_token: token do Trello inválido ou revogado");
  EXPECT_EQ(stored("trello-token"), std::nullopt);
  EXPECT_FALSE(state->write_refused);

  std::vector<Json> events;
  post_move_notice([&](const Json& e) { events.push_back(e); }, "/p", "moved", "l2", std::string("Feito"),
                   std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  // The last argument was empty, and the event has no field for it instead of a null one.
  EXPECT_EQ(events[0].dump(), R"({"project":"/p","kind":"moved","listId":"l2","listName":"Feito"})");
}

// ---- the board's move history ----

Json action(const std::string& id, const std::string& type, std::int64_t date, const std::string& card,
            Json data = Json::object(), Json creator = nullptr) {
  // The action's card name, such as "nome de c1", differs from the board's "Primeiro", so a test
  // can tell which of the two sources a name came from.
  data["card"] = {{"id", card}, {"name", "nome de " + card}};
  Json a = {{"id", id}, {"type", type}, {"date", stamp(date)}, {"data", data}};
  // Without a creator the field is left out altogether, which has to give the same null memberName
  // as a blank name.
  if (!creator.is_null()) a["memberCreator"] = creator;
  return a;
}

TEST_F(TrelloApi, MovesHistoryOfABoard) {
  connect();
  const std::int64_t t0 = 1700000000;
  Json actions = Json::array({
      action("a6", "updateCard", t0 + 600, "c1", {{"listBefore", {{"id", "l1"}, {"name", "A fazer"}}},
                                                   {"listAfter", {{"id", "l2"}, {"name", "Feito"}}}},
             {{"fullName", "  Bia Lima "}}),
      action("a5", "updateCard", t0 + 500, "c9", {{"listAfter", {{"id", "l1"}, {"name", "Nome novo"}}}},
             {{"fullName", "   "}}),
      action("a4", "updateCard", t0 + 400, "c1", {{"listBefore", {{"id", "l1"}, {"name", "x"}}}}),
      action("a3", "createCard", t0 + 300, "c2"),
      action("a2", "createCard", t0 + 200, "c1", {{"list", {{"id", "l1"}, {"name", "A fazer antigo"}}}}),
      action("a1", "copyCard", t0 + 100, "c5", {{"list", {{"id", ""}, {"name", "sem id"}}}}),
  });
  w["boards"]["b1"]["actions"] = actions;
  imitation->world(w);
  // Six actions give four moves: a4 has no listAfter and a3 has no list, so neither says where its
  // card went. a1 names a list with an empty id and still counts as a move.
  Json got = ok("trello_board_moves", {{"boardId", "b1"}, {"since", t0}});
  // A creation has no origin, and neither has a5, which lacks listBefore, so fromListId is null.
  // The member's name is passed on with its blanks, but a name made only of blanks becomes null.
  EXPECT_EQ(got["moves"].dump(),
            R"([{"cardId":"c1","cardName":"nome de c1","fromListId":"l1","toListId":"l2","date":1700000600,)"
            R"("memberName":"  Bia Lima "},)"
            R"({"cardId":"c9","cardName":"nome de c9","fromListId":null,"toListId":"l1","date":1700000500,)"
            R"("memberName":null},)"
            R"({"cardId":"c1","cardName":"nome de c1","fromListId":null,"toListId":"l1","date":1700000200,)"
            R"("memberName":null},)"
            R"({"cardId":"c5","cardName":"nome de c5","fromListId":null,"toListId":"","date":1700000100,)"
            R"("memberName":null}])");
  // One entry per card, in the order of the moves. c1 takes its current name and labels from the
  // board; c9 and c5 are not on it, so they keep the name from the action and have no labels.
  EXPECT_EQ(got["cards"].dump(),
            R"([{"cardId":"c1","name":"Primeiro","labels":[{"id":"g1","name":"bug","color":"red"}]},)"
            R"({"cardId":"c9","name":"nome de c9","labels":[]},{"cardId":"c5","name":"nome de c5","labels":[]}])");
  // The actions give l1 three different names, and the newest one, from a6, wins over "Nome novo"
  // and "A fazer antigo". The empty list id of a1 gets no entry.
  EXPECT_EQ(got["lists"].dump(), R"([{"id":"l2","name":"Feito"},{"id":"l1","name":"A fazer"}])");
  std::vector<std::string> asked;
  for (const auto& r : imitation->requests()) asked.push_back(r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "/1/boards/b1/actions?filter=updateCard:idList,createCard,copyCard,moveCardToBoard,"
                       "convertToCardFromCheckItem&limit=1000&memberCreator_fields=fullName",
                       "/1/boards/b1/cards/all?fields=name,labels"}));

  // One date that does not parse spoils the whole history.
  actions[3]["date"] = "2023-02-29T00:00:00.000Z";
  // The spoilt date has the right form but names a day that 2023 did not have. It sits in a3,
  // which is not even one of the moves, so dates are checked before actions are sorted out.
  w["boards"]["b1"]["actions"] = actions;
  imitation->world(w);
  EXPECT_EQ(fails("trello_board_moves", {{"boardId", "b1"}, {"since", t0}}),
            "bad_response: resposta inesperada do Trello");
  // since must be a whole number, and a fraction is refused as an argument.
  EXPECT_EQ(fails("trello_board_moves", {{"boardId", "b1"}, {"since", 1.5}}).find("invalid args `since`"), 0u);

  w["boards"]["b1"]["actions"] = Json::array();
  imitation->world(w);
  // With no history the three fields are still there as empty arrays.
  EXPECT_EQ(ok("trello_board_moves", {{"boardId", "b1"}, {"since", 0}}).dump(),
            R"({"moves":[],"cards":[],"lists":[]})");
}

TEST_F(TrelloApi, MovesHistoryReadsPagesOfAThousandUpToTwenty) {
  connect();
  // This is about paging, not time: a loaded machine may take the imitation seconds to
  // read a world of 25,000 actions and serve a page of them, past the fixture's short limit.
  state->http = client(120);
  const std::int64_t t0 = 1700000000;
  // `total` actions, newest first, one minute apart, each a move: the newest moves
  // `late_card`, whose creation (when given) lies at `creation_index`.
  auto history = [&](int total, std::optional<int> creation_index, const std::string& late_card = "c1") {
    Json actions = Json::array();
    for (int i = 0; i < total; ++i) {
      // Ids fall as the actions get older, from a100000 for the newest, so each is unique and can
      // mark where a page ends.
      std::string id = "a" + std::to_string(100000 - i);
      if (creation_index && i == *creation_index)
        actions.push_back(action(id, "createCard", t0 - 60 * i, late_card, {{"list", {{"id", "l1"}, {"name", "A"}}}}));
      else if (i == 0)
        actions.push_back(action(id, "updateCard", t0, late_card, {{"listAfter", {{"id", "l2"}, {"name", "B"}}}}));
      else  // cards made and placed in one action: their creation is always seen
        actions.push_back(action(id, "createCard", t0 - 60 * i, "f" + std::to_string(i),
                                 {{"list", {{"id", "l2"}, {"name", "B"}}}}));
    }
    return actions;
  };
  // Gives the "before" mark of each page asked for, empty for the first. It reads to the end of
  // the query, so before has to be its last parameter; the 8 is the length of "&before=".
  auto pages_asked = [] {
    std::vector<std::string> befores;
    for (const auto& r : imitation->requests()) {
      if (r["path"] != "/1/boards/b1/actions") continue;
      std::string q = r["query"];
      auto at = q.find("&before=");
      befores.push_back(at == std::string::npos ? "" : q.substr(at + 8));
    }
    return befores;
  };
  // Paging ends at a page that is not full, at twenty pages, or at a page that reaches past since,
  // provided the creation of every card moved has been seen. With since ten minutes back, page one
  // already reaches 999 minutes back: a creation at index 500 lies on it and ends the reading, one
  // at 1500 costs a second page, and one at 21000 would be on page 22, so the limit decides.
  struct Case {
    const char* what;
    int total;
    std::optional<int> creation;
    std::int64_t since;
    std::size_t pages;
  } cases[] = {
      {"999 actions: one page", 999, std::nullopt, std::numeric_limits<std::int64_t>::min(), 1},
      {"all newer than since: twenty pages and no more", 25000, std::nullopt, t0 - 60 * 30000, 20},
      {"since 0 reads until a page is not full", 2500, std::nullopt, 0, 3},
      {"older page, creation seen on it: stop", 3000, 500, t0 - 60 * 10, 1},
      {"older page, creation on the next page: read it", 3000, 1500, t0 - 60 * 10, 2},
      {"creation older than twenty pages: stop at twenty", 21500, 21000, t0 - 60 * 10, 20},
      {"since later than everything: only the first page", 3000, std::nullopt, t0 + 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json actions = history(c.total, c.creation);
    w["boards"]["b1"]["actions"] = actions;
    imitation->world(w);
    imitation->clear_requests();
    Json got = ok("trello_board_moves", {{"boardId", "b1"}, {"since", c.since}});
    auto befores = pages_asked();
    ASSERT_EQ(befores.size(), c.pages);
    // Each page starts after the last action of the one before: page two asks for what precedes
    // actions[999], whose id is a99001.
    for (std::size_t p = 1; p < befores.size(); ++p)
      EXPECT_EQ(befores[p], actions[p * 1000 - 1]["id"].get<std::string>());
    // Every generated action is a move, so the moves count the actions read: three pages of 2500
    // give 2500, not 3000. The last row returns 1000 although all are older than since, which
    // therefore governs the paging and does not filter the answer.
    std::size_t read = std::min<std::size_t>(c.pages * 1000, actions.size());
    EXPECT_EQ(got["moves"].size(), read);
    // The cards are asked for once the paging is over.
    EXPECT_EQ(imitation->requests().back()["path"], "/1/boards/b1/cards/all");
  }
  Json actions = history(1500, std::nullopt);
  // The last action of a full page must be a Trello id to ask for the next one.
  actions[999]["id"] = "a-b";
  w["boards"]["b1"]["actions"] = actions;
  imitation->world(w);
  EXPECT_EQ(fails("trello_board_moves", {{"boardId", "b1"}, {"since", 0}}),
            "bad_response: resposta inesperada do Trello");
}

}  // namespace
