// One card through the page's commands: its detail, its plan with the downloads of
// its files, and the writes that create and update cards, all against the imitation.
#include <sys/stat.h>

#include "base/fs.h"
#include "tests/trello/fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged_user.h"

using namespace nv_trello_test;

namespace {

// "METHOD host path?query body" of every request the imitation received.
std::vector<std::string> asked() {
  // The lines keep the order of requests(), so comparing the whole vector checks the order and
  // number of requests as well as their content. An empty query or body adds no "?" or trailing
  // space.
  std::vector<std::string> out;
  for (const auto& r : imitation->requests()) {
    std::string line = r["method"].get<std::string>() + " " + r["host"].get<std::string>() +
                       r["path"].get<std::string>();
    if (!r["query"].get<std::string>().empty()) line += "?" + r["query"].get<std::string>();
    if (!r["body"].get<std::string>().empty()) line += " " + r["body"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

// The two requests behind a card detail, in the order they are sent. The plan sends only the first
// of them, since it has no use for comments.
const std::string kDetailPath = "GET api.trello.com/1/cards/c1?attachments=true&checklists=all";
const std::string kCommentsPath = "GET api.trello.com/1/cards/c1/actions?filter=commentCard&limit=20";

// Adds a temporary directory of its own to each test and points the state at it, so the folders
// that a plan creates or removes stay inside the scratch directory.
class TrelloCards : public TrelloApi {
 protected:
  // Must stay declared before tmp: members are initialized in declaration order, and tmp is read
  // from this one.
  nv::testing::TempDir scratch{"nv-trello-tmp"};
  std::string tmp = scratch.str();

  void SetUp() override {
    // The base set-up runs first, so nothing it does to the state can undo the temp_dir assigned
    // next.
    TrelloApi::SetUp();
    state->temp_dir = tmp;
  }
  // A test may have left the folder closed to its writes.
  void TearDown() override { ::chmod(tmp.c_str(), 0700); }
  // Gives card c1 of board b1 these members (on top of its board fields).
  void card(const Json& members) {
    // Members with the same key are replaced whole and the others stay. The change is made in w
    // itself, so a second call within one test builds on the first.
    for (auto& c : w["boards"]["b1"]["cards"])
      if (c["id"] == "c1")
        for (auto it = members.begin(); it != members.end(); ++it) c[it.key()] = it.value();
    // Editing w alone is not enough: the changed world has to be handed to the imitation before
    // the next command.
    imitation->world(w);
  }
  // The folder name carries the effective user id, so each user has a separate one: for user 1000
  // the card folder is tmp/norvane-1000/trello/c1.
  std::string own() const { return tmp + "/norvane-" + std::to_string(::geteuid()); }
  std::string folder() const { return own() + "/trello/c1"; }
};

// ---- card detail ----

TEST_F(TrelloCards, DetailOfACard) {
  connect();
  // The lists are given out of order on purpose. Checklists and items are sorted by pos, and the
  // two checklists at 8192.5 keep their given order. "COMPLETE" does not count as complete,
  // because the state is matched with its case. A blank attachment name falls back to fileName, or
  // to an empty string when there is none, and a blank mimeType becomes null.
  card(Json::parse(R"({
    "desc": "Texto *markdown*", "idLabels": ["g1"],
    "checklists": [
      {"name": "Segunda", "pos": 16384, "checkItems": []},
      {"name": "Primeira A", "pos": 8192.5, "checkItems": [
        {"name": "b", "pos": 2, "state": "complete"}, {"name": "a", "pos": 1, "state": "COMPLETE"},
        {"name": "c", "pos": 3}]},
      {"name": "Primeira B", "pos": 8192.5}
    ],
    "attachments": [
      {"id": "a1", "name": "  ", "fileName": "foto.png", "url": "https://x/1", "isUpload": true, "mimeType": "image/png", "bytes": 10},
      {"id": "a2", "name": " ", "url": "https://x/2", "mimeType": " "},
      {"id": "a3", "name": "Site", "url": "https://x/3", "isUpload": false, "mimeType": null, "fileName": null}
    ],
    "comments": [
      {"date": "2024-05-01T10:00:00.000Z", "memberCreator": {"fullName": "Ana", "initials": "A"}, "data": {"text": "um"}},
      {"date": "2024-05-02T10:00:00.000Z", "memberCreator": {"fullName": "  ", "initials": "BB"}, "data": {"text": "dois"}},
      {"date": "2024-05-01T10:00:00.000Z", "data": {"text": "sem autor"}},
      {"date": "2024-05-01T10:00:00.000Zz", "memberCreator": null},
      {"memberCreator": {"fullName": "Sem data"}, "data": {}}
    ]
  })"));
  Json got = ok("trello_card_detail", {{"cardId", "c1"}});
  // Comparing the dumped text pins the order of the keys too. Comments come newest first by
  // comparing the dates as strings: "...000Zz" sorts ahead of "...000Z", equal dates keep their
  // given order (Ana before "sem autor"), and a missing date becomes "" and goes last. A missing
  // or blank author name is reported as "?", while its initials are kept.
  EXPECT_EQ(got.dump(),
            R"({"id":"c1","name":"Primeiro","desc":"Texto *markdown*","url":"https://trello.com/c/c1",)"
            R"("labels":[{"name":"bug","color":"red"}],"labelIds":["g1"],"memberIds":["m1"],)"
            R"("checklists":[{"name":"Primeira A","items":[{"name":"a","complete":false},{"name":"b","complete":true},)"
            R"({"name":"c","complete":false}]},{"name":"Primeira B","items":[]},{"name":"Segunda","items":[]}],)"
            R"("attachments":[{"name":"foto.png","kind":"upload","mimeType":"image/png"},)"
            R"({"name":"","kind":"link","mimeType":null},{"name":"Site","kind":"link","mimeType":null}],)"
            R"("comments":[{"authorName":"?","authorInitials":"BB","text":"dois","date":"2024-05-02T10:00:00.000Z"},)"
            R"({"authorName":"?","authorInitials":"","text":"","date":"2024-05-01T10:00:00.000Zz"},)"
            R"({"authorName":"Ana","authorInitials":"A","text":"um","date":"2024-05-01T10:00:00.000Z"},)"
            R"({"authorName":"?","authorInitials":"","text":"sem autor","date":"2024-05-01T10:00:00.000Z"},)"
            R"({"authorName":"Sem data","authorInitials":"","text":"","date":""}],"commentsError":null})");
  EXPECT_EQ(asked(), (std::vector<std::string>{kDetailPath, kCommentsPath}));
  for (const auto& r : imitation->requests()) EXPECT_EQ(r["auth"], auth_value());
}

TEST_F(TrelloCards, DetailKeepsOnlyTheTwentyNewestComments) {
  connect();
  // Stored oldest first, so taking the first twenty as they come would give 1 to 20. The right
  // answer sorts before cutting: 25 at index 0 down to 6 at index 19, with 1 to 5 dropped.
  Json comments = Json::array();
  for (int i = 0; i < 25; ++i) {
    char date[32];
    // The day runs from 01 to 25, so the date is valid in each round, and its 24 characters plus
    // the terminator fit the buffer.
    std::snprintf(date, sizeof date, "2024-01-%02dT00:00:00.000Z", i + 1);
    comments.push_back({{"date", date}, {"data", {{"text", std::to_string(i + 1)}}}});
  }
  card({{"comments", comments}});
  Json got = ok("trello_card_detail", {{"cardId", "c1"}});
  ASSERT_EQ(got["comments"].size(), 20u);
  EXPECT_EQ(got["comments"][0]["text"], "25");
  EXPECT_EQ(got["comments"][19]["text"], "6");
}

TEST_F(TrelloCards, DetailWhenTheCommentsOrTheCardFail) {
  connect();
  // A failure on the comments is tolerated: the card is still returned, with an empty list and a
  // bare code in commentsError. A failure on the card fails the command, with code and message.
  // The request count tells them apart: 2 when the card was read and the comments were asked for,
  // 1 when it stopped at the card. The padded body would be a valid empty array if it arrived
  // whole, so its "offline" comes from the transfer and not from parsing.
  struct Case {
    const char* what;
    Json script;
    bool ok;
    std::string text;  // commentsError, or the command's error
    std::size_t requests;
  } cases[] = {
      {"comments rate limited", {{{"path", "/1/cards/c1/actions"}, {"status", 429}}}, true, "rate_limited", 2},
      {"comments not an array", {{{"path", "/1/cards/c1/actions"}, {"body", "{}"}}}, true, "bad_response", 2},
      {"comments gone", {{{"path", "/1/cards/c1/actions"}, {"status", 404}}}, true, "http_404", 2},
      {"comments cut short", {{{"path", "/1/cards/c1/actions"}, {"body", std::string(3000, ' ') + "[]"}, {"stall", true}}},
       true, "offline", 2},
      {"card gone: no comments asked", {{{"path", "/1/cards/c1"}, {"status", 404}}}, false,
       "http_404: o Trello respondeu HTTP 404", 1},
      {"card unreadable", {{{"path", "/1/cards/c1"}, {"body", R"({"id":"c1"})"}}}, false,
       "bad_response: resposta inesperada do Trello", 1},
      {"card with a negative size", {{{"path", "/1/cards/c1"},
                                      {"body", R"({"id":"c1","name":"n","attachments":[{"id":"a","url":"u","bytes":-1}]})"}}},
       false, "bad_response: resposta inesperada do Trello", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.script);
    // Forgets the requests of the previous case, so the count below covers this one alone.
    imitation->clear_requests();
    if (c.ok) {
      Json got = ok("trello_card_detail", {{"cardId", "c1"}});
      EXPECT_EQ(got["comments"], Json::array());
      EXPECT_EQ(got["commentsError"], c.text);
      EXPECT_EQ(got["name"], "Primeiro");
    } else {
      EXPECT_EQ(fails("trello_card_detail", {{"cardId", "c1"}}), c.text);
    }
    EXPECT_EQ(imitation->requests().size(), c.requests);
  }
  // A refused token on the comments fails the whole detail and disconnects.
  script({{{"path", "/1/cards/c1/actions"}, {"status", 401}}});
  // The same request failing with 404 or 429 only fills commentsError. 401 is different because it
  // says the token itself no longer works, so the stored token is dropped as well.
  EXPECT_EQ(fails("trello_card_detail", {{"cardId", "c1"}}), "invalid_token: token do Trello inválido ou revogado");
  EXPECT_EQ(stored("trello-token"), std::nullopt);

  imitation->clear_requests();
  // An empty id, one of 65 characters and one with a hyphen. The token was removed just above, yet
  // the error is still invalid_id, so a bad id is reported ahead of the missing connection.
  for (const std::string& bad : {std::string(""), std::string(65, 'c'), std::string("c-1")}) {
    EXPECT_EQ(fails("trello_card_detail", {{"cardId", bad}}), "invalid_id: id do Trello inválido");
    EXPECT_EQ(fails("trello_card_plan", {{"cardId", bad}, {"boardName", "B"}, {"listName", "L"}}),
              "invalid_id: id do Trello inválido");
  }
  EXPECT_TRUE(imitation->requests().empty());
}

// ---- card plan and its downloads ----

const std::string kApi = "https://api.trello.com/1/cards/c1/attachments/";
// A host other than Trello's: files are fetched from it without the credentials, and its refusals
// say nothing about the token.
const std::string kOther = "https://outra.example/arquivos/";
// The largest file a plan downloads, 20971520 bytes. The limit is inclusive: kCap itself is saved
// and kCap + 1 is too large.
constexpr std::uint64_t kCap = 20u * 1024 * 1024;

// An attachment marked as an uploaded file, which is what makes the plan try to download it;
// without the mark it is reported as a link. The extra members are applied last, so they can
// replace the defaults.
Json upload(const std::string& id, const std::string& name, const std::string& url, Json extra = Json::object()) {
  Json a = {{"id", id}, {"name", name}, {"url", url}, {"isUpload", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
  return a;
}

TEST_F(TrelloCards, PlanDownloadsTheUploadsIntoThePrivateCardFolder) {
  connect();
  // Each attachment takes one path through the plan. a3 declares kCap + 1 bytes and is rejected
  // without a request, while a4 declares no size, so its excess shows only during the download. a5
  // sits exactly on the limit. a1 and a2 have names that differ only in case, which counts as a
  // collision. a12 has a blank name, so its fileName, with a path in it, is used.
  Json attachments = Json::array({
      upload("a1", "relatorio.pdf", kApi + "a1/download/relatorio.pdf", {{"fileName", "relatorio.pdf"}}),
      upload("a2", "Relatorio.PDF", kOther + "segundo"),
      upload("a3", "enorme.bin", kApi + "a3", {{"bytes", kCap + 1}}),
      upload("a4", "sem tamanho.bin", kApi + "a4"),
      upload("a5", "no limite.bin", kApi + "a5", {{"bytes", kCap}}),
      upload("a6", "desvio.txt", kApi + "a6"),
      upload("a7", "inseguro.txt", "http://outra.example/inseguro.txt"),
      upload("a8", "nada", "isto não é endereço"),
      upload("a9", "sumiu.txt", kApi + "a9"),
      upload("a10", "negado.txt", kOther + "negado"),
      {{"id", "a11"}, {"name", "Site"}, {"url", "https://docs.example.com/x"}},
      upload("a12", "  ", kOther + "nome", {{"fileName", "../../fuga.txt"}}),
  });
  card({{"attachments", attachments}});
  // a3, a7, a8 and a11 have no answer here because they are not expected to be requested. For a5
  // the size member makes the answer kCap bytes long although the body given is 16 characters. The
  // redirect of a6 leads to plain http and must not be followed.
  script({
      {{"path", "/1/cards/c1/attachments/a1/download/relatorio.pdf"}, {"body", "PDF-1"}},
      {{"host", "outra.example"}, {"path", "/arquivos/segundo"}, {"body", "PDF-2"}},
      {{"path", "/1/cards/c1/attachments/a4"}, {"size", kCap + 1}},
      {{"path", "/1/cards/c1/attachments/a5"}, {"body", "0123456789abcdef"}, {"size", kCap}},
      {{"path", "/1/cards/c1/attachments/a6"}, {"status", 302}, {"headers", {{"Location", "http://outra.example/claro"}}}},
      {{"path", "/1/cards/c1/attachments/a9"}, {"status", 404}},
      {{"host", "outra.example"}, {"path", "/arquivos/negado"}, {"status", 401}},
      {{"host", "outra.example"}, {"path", "/arquivos/nome"}, {"body", "fuga"}},
  });
  // Whatever an earlier plan left goes.
  ASSERT_EQ(nv::make_dirs(folder(), 0700), "");
  // This file must be missing from the directory listing checked further down.
  ASSERT_EQ(nv::write_file_atomic(folder() + "/velho.txt", "x"), "");

  Json got = ok("trello_card_plan", {{"cardId", "c1"}, {"boardName", "Produto"}, {"listName", "A fazer"}});
  const std::string f = folder();
  // The results follow the order of the attachments. A downloaded file has a path and a null url;
  // the other kinds have a null path and keep the url, so the reader can still reach them. The
  // second name gets " (2)" before its extension. a12 is reported under its full given name but
  // saved as fuga.txt, inside the folder. A 401 from the other host is just a failed file and does
  // not end the plan.
  Json expected = Json::array({
      {{"name", "relatorio.pdf"}, {"kind", "downloaded"}, {"path", f + "/relatorio.pdf"}, {"url", nullptr}},
      {{"name", "Relatorio.PDF"}, {"kind", "downloaded"}, {"path", f + "/Relatorio (2).PDF"}, {"url", nullptr}},
      {{"name", "enorme.bin"}, {"kind", "too_large"}, {"path", nullptr}, {"url", kApi + "a3"}},
      {{"name", "sem tamanho.bin"}, {"kind", "too_large"}, {"path", nullptr}, {"url", kApi + "a4"}},
      {{"name", "no limite.bin"}, {"kind", "downloaded"}, {"path", f + "/no limite.bin"}, {"url", nullptr}},
      {{"name", "desvio.txt"}, {"kind", "failed"}, {"path", nullptr}, {"url", kApi + "a6"}},
      {{"name", "inseguro.txt"}, {"kind", "failed"}, {"path", nullptr}, {"url", "http://outra.example/inseguro.txt"}},
      {{"name", "nada"}, {"kind", "failed"}, {"path", nullptr}, {"url", "isto não é endereço"}},
      {{"name", "sumiu.txt"}, {"kind", "failed"}, {"path", nullptr}, {"url", kApi + "a9"}},
      {{"name", "negado.txt"}, {"kind", "failed"}, {"path", nullptr}, {"url", kOther + "negado"}},
      {{"name", "Site"}, {"kind", "link"}, {"path", nullptr}, {"url", "https://docs.example.com/x"}},
      {{"name", "../../fuga.txt"}, {"kind", "downloaded"}, {"path", f + "/fuga.txt"}, {"url", nullptr}},
  });
  EXPECT_EQ(got["attachments"], expected);

  // What lies in the folder is exactly what the plan reports as downloaded.
  std::vector<std::string> files;
  // Directory iteration has no defined order, hence the sort. A leftover partial file, the half of
  // a4 or the old velho.txt would show up here.
  for (const auto& e : nv::fs::directory_iterator(f)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Relatorio (2).PDF", "fuga.txt", "no limite.bin", "relatorio.pdf"}));
  EXPECT_EQ(nv::read_file(f + "/relatorio.pdf"), "PDF-1");
  EXPECT_EQ(nv::read_file(f + "/Relatorio (2).PDF"), "PDF-2");
  EXPECT_EQ(nv::read_file(f + "/no limite.bin")->size(), kCap);
  // Each level the plan creates is checked, not just the last, since whoever can write in a parent
  // can swap the child.
  for (const std::string& dir : {own(), own() + "/trello", f}) {
    struct stat st{};
    // lstat reads the entry itself, so a link in the place of a folder would not pass for the
    // folder it points to.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    EXPECT_EQ(st.st_uid, ::geteuid());
  }

  // Credentials went to Trello only; the declared oversize and the unsafe addresses
  // were never asked for.
  std::map<std::string, bool> with_auth;
  // Maps host and path to whether the request carried credentials. Looking an entry up with at()
  // also proves that the request was made, because a missing key throws.
  for (const auto& r : imitation->requests())
    with_auth[r["host"].get<std::string>() + r["path"].get<std::string>()] = !r["auth"].is_null();
  EXPECT_TRUE(with_auth.at("api.trello.com/1/cards/c1/attachments/a1/download/relatorio.pdf"));
  EXPECT_FALSE(with_auth.at("outra.example/arquivos/segundo"));
  EXPECT_FALSE(with_auth.at("outra.example/arquivos/negado"));
  EXPECT_EQ(with_auth.count("api.trello.com/1/cards/c1/attachments/a3"), 0u);
  EXPECT_EQ(with_auth.count("outra.example/claro"), 0u);
  EXPECT_EQ(with_auth.count("outra.example/inseguro.txt"), 0u);

  // In the text a downloaded file is listed with its local path, a link with its address, and a
  // file that was not saved with its address plus the reason in parentheses.
  const std::string plan = got["description"];
  EXPECT_NE(plan.find("## Origem\nCard Trello: https://trello.com/c/c1 (quadro Produto, lista A fazer)"),
            std::string::npos);
  EXPECT_NE(plan.find("- relatorio.pdf \u2014 " + f + "/relatorio.pdf\n"), std::string::npos);
  EXPECT_NE(plan.find("- sumiu.txt \u2014 " + kApi + "a9 (não baixado: falha no download)\n"), std::string::npos);
  EXPECT_NE(plan.find("- enorme.bin \u2014 " + kApi + "a3 (não baixado: maior que 20 MB)\n"), std::string::npos);
  EXPECT_NE(plan.find("- Site \u2014 https://docs.example.com/x\n"), std::string::npos);
}

TEST_F(TrelloCards, APartialFileNeverReplacesASavedOne) {
  connect();
  // The first name is what a partial download of x.bin could be called if it were simply given the
  // suffix ".part". Fetching a2 must then not overwrite the finished a1. X.BIN adds a collision
  // that differs only in case.
  card({{"attachments", Json::array({upload("a1", "x.bin.part", kApi + "a1"), upload("a2", "x.bin", kApi + "a2"),
                                     upload("a3", "X.BIN", kApi + "a3")})}});
  script({{{"path", "/1/cards/c1/attachments/a1"}, {"body", "primeiro"}},
          {{"path", "/1/cards/c1/attachments/a2"}, {"body", "segundo"}},
          {{"path", "/1/cards/c1/attachments/a3"}, {"body", "terceiro"}}});
  Json got = ok("trello_card_plan", {{"cardId", "c1"}, {"boardName", "B"}, {"listName", "L"}});
  // Keyed by path, so two attachments reported at the same path would collapse into one entry and
  // the size check below would find fewer than three.
  std::map<std::string, std::string> saved;
  for (const auto& a : got["attachments"]) {
    ASSERT_EQ(a["kind"], "downloaded") << a.dump();
    saved[a["path"]] = *nv::read_file(a["path"].get<std::string>());
  }
  EXPECT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved.at(folder() + "/x.bin.part"), "primeiro");
  // Only the first file's path is pinned exactly. For the others it is enough that each content
  // survived under some path.
  std::vector<std::string> contents;
  for (auto& [path, text] : saved) contents.push_back(text);
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"primeiro", "segundo", "terceiro"}));
}

TEST_F(TrelloCards, PlanEndsOnTrellosOwnRefusalOfAFile) {
  connect();
  card({{"attachments", Json::array({upload("a1", "um.txt", kApi + "a1"), upload("a2", "dois.txt", kApi + "a2"),
                                     upload("a3", "tres.txt", kApi + "a3")})}});
  // Both statuses come from Trello's own host, where they concern the whole account and not one
  // file, so the command fails instead of marking the file as failed. Only 401 also removes the
  // token.
  struct Case {
    int status;
    std::string text;
    bool token_kept;
  } cases[] = {{429, "rate_limited: limite de requisições do Trello", true},
               {401, "invalid_token: token do Trello inválido ou revogado", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Puts the token back, so each case starts connected whatever the previous one did to it.
    store("trello-token", kToken);
    script({{{"path", "/1/cards/c1/attachments/a1"}, {"body", "um"}},
            {{"path", "/1/cards/c1/attachments/a2"}, {"status", c.status}}});
    imitation->clear_requests();
    EXPECT_EQ(fails("trello_card_plan", {{"cardId", "c1"}, {"boardName", "B"}, {"listName", "L"}}), c.text);
    EXPECT_EQ(stored("trello-token").has_value(), c.token_kept);
    // The file saved before stays; the third was never asked for.
    EXPECT_EQ(nv::read_file(folder() + "/um.txt"), "um");
    // The plan downloads in order and stops at the refusal, so the second file is the last
    // request.
    EXPECT_EQ(asked().back(), "GET api.trello.com/1/cards/c1/attachments/a2");
  }
}

TEST_F(TrelloCards, PlanRefusesACardFolderItCannotTrust) {
  connect();
  card({{"attachments", Json::array({upload("a1", "um.txt", kApi + "a1")})}});
  script({{{"path", "/1/cards/c1/attachments/a1"}, {"body", "um"}}});
  const Json args = {{"cardId", "c1"}, {"boardName", "B"}, {"listName", "L"}};
  const std::string refused = "io_error: não foi possível preparar o diretório do card no tmp";

  // A link in the card folder's place is removed, never followed.
  std::string elsewhere = tmp + "/alheio";
  // The target of the links below. Its file must survive both attempts, which shows that clearing
  // the card folder does not reach through a link.
  ASSERT_EQ(nv::make_dirs(elsewhere, 0700), "");
  ASSERT_EQ(nv::write_file_atomic(elsewhere + "/precioso.txt", "manter"), "");
  ASSERT_EQ(nv::make_dirs(own() + "/trello", 0700), "");
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder().c_str()), 0);
  // The link sits at the last level, which the plan replaces anyway, so the command succeeds with
  // a fresh folder.
  EXPECT_EQ(ok("trello_card_plan", args)["attachments"][0]["kind"], "downloaded");
  EXPECT_EQ(nv::read_file(elsewhere + "/precioso.txt"), "manter");
  struct stat st{};
  // stat would follow a surviving link and report the directory behind it, so only lstat can tell
  // that the link is gone.
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A link in place of a folder above it is refused after the card was read.
  nv::remove_tree(own() + "/trello");
  // One level higher, the link would lead both the clearing and the saving of files into the other
  // folder, so here the plan stops instead of replacing it.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (own() + "/trello").c_str()), 0);
  imitation->clear_requests();
  EXPECT_EQ(fails("trello_card_plan", args), refused);
  // Only the card was read: the folder is prepared before the first download, so no attachment was
  // requested.
  EXPECT_EQ(asked(), std::vector<std::string>{kDetailPath});
  EXPECT_EQ(nv::read_file(elsewhere + "/precioso.txt"), "manter");

  // A temporary directory nobody may write in.
  nv::remove_tree(own());
  // The user's folder was removed first, so the plan has to create it again in a directory that
  // now refuses writes.
  ASSERT_EQ(::chmod(tmp.c_str(), 0500), 0);
  // Root can write in spite of the mode, so the refusal is expected only where the mode really
  // takes effect.
  if (::access(tmp.c_str(), W_OK) != 0) {
    EXPECT_EQ(fails("trello_card_plan", args), refused);
  }
}

// The temporary folder is everyone's: another user's folder there, under the old
// shared name or this user's own, neither receives the card's files nor stops the plan.
TEST_F(TrelloCards, PlanPassesOverAnotherUsersFolder) {
  // Giving a folder to another user takes root, so the test is skipped when no such user is
  // available to it.
  auto other = nv::testing::unprivileged_user();
  if (!other || !other->other) GTEST_SKIP() << "só root cria pastas de outro usuário";
  connect();
  card({{"attachments", Json::array({upload("a1", "um.txt", kApi + "a1")})}});
  script({{{"path", "/1/cards/c1/attachments/a1"}, {"body", "um"}}});
  // mkdir creates one level at a time, so the parent has to come before its child.
  for (const std::string& d : {tmp + "/norvane", tmp + "/norvane/trello", own()}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
    ASSERT_EQ(::chown(d.c_str(), other->uid, other->gid), 0);
  }
  Json plan = ok("trello_card_plan", {{"cardId", "c1"}, {"boardName", "B"}, {"listName", "L"}});
  // With its usual name taken by another user, the plan moves on to the same name with "-2" and
  // builds the normal layout below it.
  EXPECT_EQ(plan["attachments"][0]["path"], own() + "-2/trello/c1/um.txt");
  EXPECT_EQ(nv::read_file(own() + "-2/trello/c1/um.txt"), "um");
  // Success alone would not show that the foreign folders were left untouched; both must still be
  // empty.
  EXPECT_TRUE(nv::fs::is_empty(own()));
  EXPECT_TRUE(nv::fs::is_empty(tmp + "/norvane/trello"));
}

// ---- card creation and update ----

Json create_input(Json extra = Json::object()) {
  // The blanks are deliberate: the title is trimmed to "Novo card" and the description is sent
  // exactly as given. Of the checklist items, the blank ones are dropped, while " com brancos "
  // keeps its spaces.
  Json in = {{"boardId", "b1"}, {"listId", "l1"}, {"name", "  Novo card \t"}, {"desc", "  desc *md* "},
             {"labelIds", {"g1", "g2"}}, {"checklist", {"Primeiro", "   ", " com brancos ", ""}}};
  // A key in extra replaces the whole value, so an array given here is not merged with the default
  // one.
  for (auto it = extra.begin(); it != extra.end(); ++it) in[it.key()] = it.value();
  return in;
}

TEST_F(TrelloCards, CreateACardWithItsChecklist) {
  connect();
  Json got = ok("trello_create_card", {{"input", create_input({{"memberIds", {"m1"}}})}});
  EXPECT_EQ(got.dump(), R"({"card":{"cardId":"n1","name":"Novo card","boardId":"b1","url":"https://trello.com/c/n1",)"
                        R"("listId":"l1"},"checklist":"created"})");
  // The order matters because each step needs the id from the answer before it: card n1, then its
  // checklist k2, then the items one at a time. In the form encoding a space becomes "+" and the
  // comma between ids becomes %2C.
  EXPECT_EQ(asked(), (std::vector<std::string>{
                         "POST api.trello.com/1/cards idList=l1&name=Novo+card&desc=++desc+*md*+&idLabels=g1%2Cg2"
                         "&idMembers=m1",
                         "POST api.trello.com/1/cards/n1/checklists name=Checklist",
                         "POST api.trello.com/1/checklists/k2/checkItems name=Primeiro",
                         "POST api.trello.com/1/checklists/k2/checkItems name=+com+brancos+"}));
  for (const auto& r : imitation->requests()) {
    EXPECT_EQ(r["auth"], auth_value());
    EXPECT_EQ(r["contentType"], "application/x-www-form-urlencoded");
  }

  // No members, no labels, no items: only the card, and no field for what is empty.
  imitation->clear_requests();
  // memberIds is missing here altogether, which creation accepts. With only blank items left there
  // is no checklist to make, so the result is "none" rather than "created" with nothing in it.
  got = ok("trello_create_card", {{"input", create_input({{"labelIds", Json::array()}, {"checklist", {" ", ""}}})}});
  EXPECT_EQ(got["checklist"], "none");
  EXPECT_FALSE(got.contains("checklistError"));
  EXPECT_EQ(asked(), std::vector<std::string>{"POST api.trello.com/1/cards idList=l1&name=Novo+card&desc=++desc+*md*+"});
}

TEST_F(TrelloCards, CreateFillsWhatTheAnswerLeavesOut) {
  connect();
  // A missing or null field, or an empty name, is filled from the input, with the title already
  // trimmed; a missing url becomes "". Other values are reported unchanged, even an empty board or
  // a list id with a hyphen. Only the card's own id is strict, since it goes into the paths of
  // later requests.
  struct Case {
    const char* what;
    std::string answer;
    std::string card;  // the reported card, or the error
  } cases[] = {
      {"no board, list or name", R"({"id":"z9","name":""})",
       R"({"cardId":"z9","name":"Novo card","boardId":"b1","url":"","listId":"l1"})"},
      {"nulls", R"({"id":"z9","idList":null,"idBoard":null,"url":"u"})",
       R"({"cardId":"z9","name":"Novo card","boardId":"b1","url":"u","listId":"l1"})"},
      {"taken as they come", R"({"id":"z9","name":"Outro","idList":"x-y","idBoard":""})",
       R"({"cardId":"z9","name":"Outro","boardId":"","url":"","listId":"x-y"})"},
      {"an id with a hyphen", R"({"id":"z-9"})", "bad_response: resposta inesperada do Trello"},
      {"an id too long", R"({"id":")" + std::string(65, 'z') + R"("})", "bad_response: resposta inesperada do Trello"},
      {"no id", R"({"name":"x"})", "bad_response: resposta inesperada do Trello"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    script({{{"method", "POST"}, {"path", "/1/cards"}, {"body", c.answer}}});
    // call reports success or failure without asserting either, so one loop can compare the card
    // or the error with the same field.
    auto [good, text] = call("trello_create_card", {{"input", create_input({{"checklist", Json::array()}})}});
    if (good) EXPECT_EQ(Json::parse(text)["card"].dump(), c.card);
    else EXPECT_EQ(text, c.card);
  }
}

TEST_F(TrelloCards, AFailingChecklistNeverFailsTheCreatedCard) {
  connect();
  const std::string items = "/1/checklists/k2/checkItems";
  // The first failure ends the checklist. In the first case, skip lets "um" through, the 429 hits
  // "dois", and "tres" is not sent, so two items were sent and one is kept. A 201 without an id
  // counts as a failure as well, reported as http_201, because items cannot be added to an unknown
  // checklist.
  struct Case {
    const char* what;
    Json script;
    std::string code;
    std::size_t items_sent;
    std::vector<std::string> kept;  // the items the card holds afterwards
  } cases[] = {
      {"second item rate limited: the third is not sent",
       {{{"method", "POST"}, {"path", items}, {"status", 429}, {"skip", 1}}}, "rate_limited", 2, {"um"}},
      {"first item gone", {{{"method", "POST"}, {"path", items}, {"status", 404}}}, "http_404", 1, {}},
      {"checklist refused", {{{"method", "POST"}, {"path", "/1/cards/n1/checklists"}, {"status", 500}}}, "http_500", 0,
       {}},
      {"checklist answer without id", {{{"method", "POST"}, {"path", "/1/cards/n1/checklists"}, {"status", 201},
                                        {"body", "{\"name\":\"Checklist\"}"}}}, "http_201", 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.script);
    imitation->clear_requests();
    Json got = ok("trello_create_card", {{"input", create_input({{"checklist", {"um", "dois", "tres"}}})}});
    EXPECT_EQ(got["card"]["cardId"], "n1");
    EXPECT_EQ(got["checklist"], "failed");
    EXPECT_EQ(got["checklistError"], c.code);
    std::size_t items_sent = 0;
    // The comparison yields a bool, so each matching line adds one.
    for (const auto& line : asked()) items_sent += line.find("/checkItems") != std::string::npos;
    EXPECT_EQ(items_sent, c.items_sent);
    // What the card holds in Trello afterwards: nothing is taken back.
    std::vector<std::string> held;
    // Reads the card back through the detail command, so the check covers what the card holds and
    // not just what was sent.
    Json detail = ok("trello_card_detail", {{"cardId", "n1"}});
    for (const auto& k : detail["checklists"])
      for (const auto& i : k["items"]) held.push_back(i["name"]);
    EXPECT_EQ(held, c.kept);
  }

  // A checklist refused for write permission marks the token: the card stands, and
  // the next write is refused without a request.
  script({{{"method", "POST"}, {"path", "/1/cards/n1/checklists"}, {"status", 401}}});
  // The command still succeeds, because the card exists by then. An error would invite a retry and
  // a duplicate card.
  Json made = ok("trello_create_card", {{"input", create_input()}});
  EXPECT_EQ(made["checklistError"], "write_permission_required");
  EXPECT_TRUE(state->write_refused);
  imitation->clear_requests();
  const std::string refused = "write_permission_required: o token do Trello não tem permissão de escrita";
  // The mark covers both write commands, not just the one that was refused.
  EXPECT_EQ(fails("trello_create_card", {{"input", create_input()}}), refused);
  EXPECT_EQ(fails("trello_update_card", {{"input", {{"cardId", "c1"}, {"name", "x"}, {"desc", ""},
                                                    {"labelIds", Json::array()}, {"memberIds", Json::array()}}}}),
            refused);
  EXPECT_TRUE(imitation->requests().empty());
  // A 401 on a write says only that this token may not write, so it stays stored, unlike after a
  // 401 on a read.
  EXPECT_EQ(stored("trello-token"), kToken);
}

TEST_F(TrelloCards, CreateAndUpdateRefuseBadInputBeforeAnyRequest) {
  connect();
  // A valid update; the cases below each spoil one member of it, so the error can have only one
  // cause.
  Json update = {{"cardId", "c1"}, {"name", "Título"}, {"desc", ""}, {"labelIds", Json::array()},
                 {"memberIds", Json::array()}};
  // Takes base by value, so the shared update is not altered from one case to the next.
  auto with = [](Json base, const char* key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  // The blank titles include a line break and the wide space U+3000, so blank means more than
  // ASCII spaces. One bad id inside a list is enough to refuse the whole input.
  struct Case {
    const char* command;
    Json input;
    std::string text;
  } cases[] = {
      {"trello_create_card", create_input({{"boardId", "b-1"}}), "invalid_id: id do Trello inválido"},
      {"trello_create_card", create_input({{"listId", ""}}), "invalid_id: id do Trello inválido"},
      {"trello_create_card", create_input({{"labelIds", {"g1", "g_2"}}}), "invalid_id: id do Trello inválido"},
      {"trello_create_card", create_input({{"memberIds", {std::string(65, 'm')}}}), "invalid_id: id do Trello inválido"},
      {"trello_create_card", create_input({{"name", " \n\u3000"}}), "invalid_card: o título do card está em branco"},
      {"trello_update_card", with(update, "cardId", "c/1"), "invalid_id: id do Trello inválido"},
      {"trello_update_card", with(update, "memberIds", {"m-1"}), "invalid_id: id do Trello inválido"},
      {"trello_update_card", with(update, "name", "   "), "invalid_card: o título do card está em branco"},
  };
  for (auto& c : cases) EXPECT_EQ(fails(c.command, {{"input", c.input}}), c.text) << c.input.dump();
  // An update requires memberIds, because it replaces the whole set and a missing list must not be
  // taken for an empty one. Only the mention of `input` is checked, not the full wording.
  Json no_members = update;
  no_members.erase("memberIds");
  EXPECT_NE(fails("trello_update_card", {{"input", no_members}}).find("`input`"), std::string::npos);
  Json no_checklist = create_input();
  no_checklist.erase("checklist");
  EXPECT_NE(fails("trello_create_card", {{"input", no_checklist}}).find("`input`"), std::string::npos);
  // One check covers the whole test, as the requests were not cleared in between.
  EXPECT_TRUE(imitation->requests().empty());
}

TEST_F(TrelloCards, UpdateReplacesTitleDescriptionLabelsAndMembers) {
  connect();
  Json input = {{"cardId", "c1"}, {"name", " Título novo "}, {"desc", "é"}, {"labelIds", Json::array()},
                {"memberIds", {"m1", "m2"}}};
  EXPECT_EQ(ok("trello_update_card", {{"input", input}}), nullptr);
  // An empty list is sent as "idLabels=", which is what removes the labels; creation leaves the
  // field out instead. The title is trimmed, and accented letters are encoded as their UTF-8
  // bytes, so í becomes %C3%AD.
  EXPECT_EQ(asked(), std::vector<std::string>{
                         "PUT api.trello.com/1/cards/c1 name=T%C3%ADtulo+novo&desc=%C3%A9&idLabels=&idMembers=m1%2Cm2"});

  // An empty text means success: the answer's body is not needed, so a 204 or an unreadable 200
  // passes. A redirect is reported rather than followed. The 401 has to stay last, because it
  // marks writes as refused and later updates would then fail without a request.
  struct Case {
    Json answer;
    std::string text;
  } cases[] = {{{{"status", 204}}, ""},
               {{{"status", 200}, {"body", "não é JSON"}}, ""},
               {{{"status", 429}}, "rate_limited: limite de requisições do Trello"},
               {{{"status", 404}}, "http_404: o Trello respondeu HTTP 404"},
               {{{"status", 301}, {"headers", {{"Location", "/1/x"}}}}, "http_301: o Trello respondeu HTTP 301"},
               {{{"status", 401}}, "write_permission_required: o token do Trello não tem permissão de escrita"}};
  for (auto& c : cases) {
    // The method and path are the same for each case, so they are added here to a copy of the
    // answer.
    Json entry = c.answer;
    entry["method"] = "PUT";
    entry["path"] = "/1/cards/c1";
    script({entry});
    auto [good, text] = call("trello_update_card", {{"input", input}});
    EXPECT_EQ(good, c.text.empty()) << text;
    if (!good) {
      EXPECT_EQ(text, c.text);
    }
  }
  // As with creation, a refused write sets the mark and leaves the token in place.
  EXPECT_TRUE(state->write_refused);
  EXPECT_EQ(stored("trello-token"), kToken);
}

}  // namespace
