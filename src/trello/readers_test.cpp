/*
 * Checks how strictly Trello answers are read and how a board snapshot is built from them. Record
 * cases go in as raw body text through read_error, so JSON parsing, the array reader and the
 * record reader are tested together. Time stamps and the position order are tested by direct
 * calls. The snapshot test parses lists, cards and members with the same readers and hands them to
 * board_snapshot, so it depends on the readers working.
 */
#include "src/trello/readers.h"

#include <gtest/gtest.h>

#include "src/bus/dispatcher.h"
#include "src/trello/boards.h"
#include "src/trello/history.h"
#include "src/trello/http.h"

using namespace nv::trello;
using nv::Json;

namespace {

// Reads one body the way a command does: the whole text as one JSON value, then the
// array reader. Answers the error text, or "" when the body is readable.
template <class F>
std::string read_error(const std::string& body, F reader) {
  try {
    TrelloResponse r;
    // A success status makes the body alone decide the result.
    r.status = 200;
    r.body = body;
    // The reader runs once per array element, and the first failure ends the whole read. The
    // records are dropped, since only the error matters here.
    read_array(trello_read_json(r), reader);
    return "";
  } catch (const nv::app::CommandError& e) {
    // Only CommandError is turned into text; an exception of another type would escape and fail
    // the test.
    return e.what();
  }
}

const std::string kBad = "bad_response: resposta inesperada do Trello";

}  // namespace

// The tables pair each accepted form with near misses, which shows for each member whether
// absence, null or a wrong type is allowed. Only readable or not is compared; the full error text
// is checked once, at the end.
TEST(TrelloReaders, EachRecordRefusesMissingAndMistypedMembers) {
  struct Case {
    const char* what;
    std::string body;
    bool readable;
  };
  // Puts extra in before the closing brace of a card that has just its four required members. A
  // non-empty extra must therefore begin with a comma.
  auto card = [](const std::string& extra) {
    return R"([{"id":"c1","name":"n","idList":"l1","pos":1)" + extra + "}]";
  };
  // The url may be absent but not null. The array form may leave out url at its end, so ["b","B"]
  // is readable, while ["b"] lacks the required name. Text after the array and a repeated key are
  // refused while the body is parsed, before read_board sees a record.
  Case boards[] = {
      {"full board", R"([{"id":"b","name":"B","url":"u","extra":{"x":[1]}}])", true},
      {"without url", R"([{"id":"b","name":"B"}])", true},
      {"without name", R"([{"id":"b"}])", false},
      {"url null", R"([{"id":"b","name":"B","url":null}])", false},
      {"id a number", R"([{"id":5,"name":"B"}])", false},
      {"as values in order", R"([["b","B"]])", true},
      {"values one too many", R"([["b","B","u","x"]])", false},
      {"values missing a required one", R"([["b"]])", false},
      {"an object, not an array", R"({"id":"b","name":"B"})", false},
      {"text after the array", R"([] x)", false},
      {"white space around", " \n[]\t ", true},
      {"a key twice", R"([{"id":"b","name":"B","name":"C"}])", false},
      {"not JSON", "<html>", false},
  };
  for (const auto& c : boards) EXPECT_EQ(read_error(c.body, read_board).empty(), c.readable) << c.what;

  // The position must be a JSON number, so "1" in quotes fails. closed defaults to false only when
  // absent; null is refused.
  Case lists[] = {
      {"fraction pos", R"([{"id":"l","name":"L","pos":16384.5}])", true},
      {"closed given", R"([{"id":"l","name":"L","pos":1,"closed":true}])", true},
      {"closed null", R"([{"id":"l","name":"L","pos":1,"closed":null}])", false},
      {"pos as text", R"([{"id":"l","name":"L","pos":"1"}])", false},
      {"without pos", R"([{"id":"l","name":"L"}])", false},
  };
  for (const auto& c : lists) EXPECT_EQ(read_error(c.body, read_list).empty(), c.readable) << c.what;

  // due may be null, but a label's name may not. The attachment rows lie on both sides of the
  // 32-bit limit: 4294967295 fits, 4294967296 does not. Absent badges or an absent count are fine,
  // but badges given as null are not.
  Case cards[] = {
      {"bare card", card(""), true},
      {"due null", card(R"(,"due":null)"), true},
      {"due a number", card(R"(,"due":5)"), false},
      {"label without name", card(R"(,"labels":[{"color":"red"}])"), true},
      {"label name null", card(R"(,"labels":[{"name":null}])"), false},
      {"idMembers with a number", card(R"(,"idMembers":["m",1])"), false},
      {"badges without attachments", card(R"(,"badges":{"votes":3})"), true},
      {"attachments at the 32-bit top", card(R"(,"badges":{"attachments":4294967295})"), true},
      {"attachments over 32 bits", card(R"(,"badges":{"attachments":4294967296})"), false},
      {"attachments negative", card(R"(,"badges":{"attachments":-1})"), false},
      {"attachments a fraction", card(R"(,"badges":{"attachments":1.5})"), false},
      {"badges null", card(R"(,"badges":null)"), false},
      {"without idList", R"([{"id":"c1","name":"n","pos":1}])", false},
  };
  for (const auto& c : cards) EXPECT_EQ(read_error(c.body, read_card).empty(), c.readable) << c.what;

  // Only the id is required. initials and username accept null, while fullName has to be text when
  // it is given.
  Case members[] = {
      {"only id", R"([{"id":"m"}])", true},
      {"initials null", R"([{"id":"m","initials":null,"username":null}])", true},
      {"fullName null", R"([{"id":"m","fullName":null}])", false},
      {"without id", R"([{"fullName":"Ana"}])", false},
  };
  for (const auto& c : members) EXPECT_EQ(read_error(c.body, read_member).empty(), c.readable) << c.what;

  // Unlike a label inside a card, a board label may have a null name, and it needs an id.
  Case labels[] = {
      {"name and color null", R"([{"id":"a","name":null,"color":null}])", true},
      {"only id", R"([{"id":"a"}])", true},
      {"without id", R"([{"name":"x"}])", false},
      {"color a number", R"([{"id":"a","color":1}])", false},
  };
  for (const auto& c : labels) EXPECT_EQ(read_error(c.body, read_board_label).empty(), c.readable) << c.what;

  // Null is accepted for card, list and memberCreator but not for data itself. A card that is
  // given needs its id, and a creator's initials cannot be null, although read_member allows that
  // for a board member.
  Case actions[] = {
      {"bare action", R"([{"id":"a","date":"2024-01-02T03:04:05.678Z"}])", true},
      {"without date", R"([{"id":"a"}])", false},
      {"data null", R"([{"id":"a","date":"2024-01-02T03:04:05Z","data":null}])", false},
      {"refs null", R"([{"id":"a","date":"2024-01-02T03:04:05Z","data":{"card":null,"list":null}}])", true},
      {"card without id", R"([{"id":"a","date":"2024-01-02T03:04:05Z","data":{"card":{"name":"x"}}}])", false},
      {"creator null", R"([{"id":"a","date":"2024-01-02T03:04:05Z","memberCreator":null}])", true},
      {"creator initials null", R"([{"id":"a","date":"2024-01-02T03:04:05Z","memberCreator":{"initials":null}}])",
       false},
  };
  // read_actions_page takes a whole page, while read_error hands over single elements, so each
  // action is wrapped in an array of its own again.
  for (const auto& c : actions)
    EXPECT_EQ(read_error(c.body, [](const Json& v) { return read_actions_page(Json::array({v})); }).empty(),
              c.readable)
        << c.what;

  // The status is 200 and "[" is not valid JSON, yet the expected error is offline: an incomplete
  // body has to be noticed before parsing, or it would be reported as a bad response.
  TrelloResponse cut;
  cut.status = 200;
  cut.body = "[";
  cut.body_state = BodyState::Incomplete;
  EXPECT_THROW(
      {
        try {
          trello_read_json(cut);
        } catch (const nv::app::CommandError& e) {
          EXPECT_STREQ(e.what(), "offline: sem rede (corpo incompleto)");
          // Rethrown so that EXPECT_THROW also sees it. Without the outer check, a call that does
          // not throw would pass unnoticed.
          throw;
        }
      },
      nv::app::CommandError);
  // The array before the stray text is readable by itself, so the error comes from what follows
  // it.
  EXPECT_EQ(read_error("[{\"id\":\"b\",\"name\":\"B\"}] \"x\"", read_board), kBad);
}

// Covers the leap rules (2000 has a February 29, 1900 and 2023 do not), a time before the epoch,
// and second 60, which equals the following midnight. An offset of +00:00 is refused even though
// it means the same as Z. Content after the dot is ignored, so the garbage row still gives a time.
TEST(TrelloReaders, TimeStamps) {
  struct Case {
    const char* stamp;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:00:00.123Z", 1709208000},
      {"2024-03-01T00:00:00Z", 1709251200},
      {"1969-12-31T23:59:59Z", -1},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-01-02T03:04Z", std::nullopt},
      {"2024-01-02 03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05+00:00", std::nullopt},
      {"2024-01-02T03:04:05", std::nullopt},
      {"2024-13-02T03:04:05Z", std::nullopt},
      {"2024-01-02T24:00:00Z", std::nullopt},
      {"+024-01-02T03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05.garbage!Z", 1704164645},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trello_time_parse(c.stamp), c.seconds) << c.stamp;
}

TEST(TrelloBoard, SnapshotFiltersSortsAndResolvesMembers) {
  // Given out of order on purpose, with one closed list whose position would put it first if it
  // were kept.
  auto lists = read_array(Json::parse(R"([
    {"id":"l3","name":"Feito","pos":3},
    {"id":"lx","name":"Arquivada","pos":0.5,"closed":true},
    {"id":"l1","name":"A fazer","pos":1},
    {"id":"l2b","name":"Meio B","pos":2},
    {"id":"l15","name":"Entre","pos":1.5},
    {"id":"l2a","name":"Meio A","pos":2}
  ])"),
                          read_list);
  // Same pos for l2b and l2a: Trello's order is kept.
  auto cards = read_array(Json::parse(R"([
    {"id":"c1","name":"Um","idList":"l1","pos":20,"idMembers":["m2","fora","m1","m2"],
     "labels":[{"name":"","color":"red"},{"name":"bug"}],"badges":{"attachments":3}},
    {"id":"c2","name":"Dois","idList":"lx","pos":1},
    {"id":"c3","name":"Tres","idList":"l3","pos":5,"closed":true},
    {"id":"c4","name":"Quatro","idList":"l3","pos":10,"due":"2024-05-01T00:00:00.000Z"}
  ])"),
                          read_card);
  // The names cover each source of initials: given ones are trimmed ("  zz " gives "zz"), and
  // empty or absent ones come from the name. "Ana Maria Souza" gives AS from the first and last
  // word, a single word gives one letter, ß becomes SS in upper case, and a blank name gives "?".
  auto members = read_array(Json::parse(R"([
    {"id":"m1","fullName":"zoe","initials":"  zz "},
    {"id":"m2","fullName":"Ana Maria Souza","initials":""},
    {"id":"m3","fullName":"Élio"},
    {"id":"m4","fullName":"  "},
    {"id":"m5","fullName":"ßtefan"},
    {"id":"m6","fullName":"ANA"}
  ])"),
                            read_member);
  Json s = board_snapshot(lists, cards, members);
  std::vector<std::string> list_ids, card_ids, member_names;
  for (const auto& l : s["lists"]) list_ids.push_back(l["id"]);
  for (const auto& c : s["cards"]) card_ids.push_back(c["id"]);
  // Joins name and initials so that one comparison checks both, together with the order.
  for (const auto& m : s["members"]) member_names.push_back(m["fullName"].get<std::string>() + "=" +
                                                            m["initials"].get<std::string>());
  EXPECT_EQ(list_ids, (std::vector<std::string>{"l1", "l15", "l2b", "l2a", "l3"}));
  // c2 drops out because its list is closed, and c3 because it is closed itself. The rest are
  // sorted by position alone, not by list: c4 at 10 comes before c1 at 20.
  EXPECT_EQ(card_ids, (std::vector<std::string>{"c4", "c1"}));
  // Lower-case bytes: "ana" < "ana maria souza" < "zoe" < "ßtefan" < "élio" < "  ".
  EXPECT_EQ(member_names, (std::vector<std::string>{"  =?", "ANA=A", "Ana Maria Souza=AS", "zoe=zz", "ßtefan=SS",
                                                    "Élio=É"}));
  const Json& c1 = s["cards"][1];
  // Comparing the dumped text also fixes the order of the keys. The unknown member "fora" is left
  // out, while the order given by the card and the repeated m2 are kept. The position prints as
  // 20.0 because it is held as a double.
  EXPECT_EQ(c1.dump(),
            R"({"id":"c1","idList":"l1","name":"Um","pos":20.0,"url":"","due":null,)"
            R"("labels":[{"name":"","color":"red"},{"name":"bug","color":null}],)"
            R"("members":[{"id":"m2","fullName":"Ana Maria Souza","initials":"AS"},)"
            R"({"id":"m1","fullName":"zoe","initials":"zz"},)"
            R"({"id":"m2","fullName":"Ana Maria Souza","initials":"AS"}],"attachmentCount":3})");
  // The due date is passed on as the text Trello sent, fraction included.
  EXPECT_EQ(s["cards"][0]["due"], "2024-05-01T00:00:00.000Z");
  EXPECT_EQ(s["cards"][0]["attachmentCount"], 0);

  // Without lists no card has a list to belong to, so all are dropped. Members do not depend on
  // lists, and the six stay.
  Json none = board_snapshot({}, cards, members);
  EXPECT_TRUE(none["lists"].empty());
  EXPECT_TRUE(none["cards"].empty());
  EXPECT_EQ(none["members"].size(), 6u);
}

// The zeros are compared both ways because a plain < would answer false for both. Equal values
// must give false, as sorting needs a strict order and a stable sort then keeps ties in place.
TEST(TrelloBoard, PosOrderIsTotal) {
  EXPECT_TRUE(pos_less(-0.0, 0.0));
  EXPECT_FALSE(pos_less(0.0, -0.0));
  EXPECT_TRUE(pos_less(-2.0, -1.0));
  EXPECT_TRUE(pos_less(1.0, 1.5));
  EXPECT_FALSE(pos_less(2.0, 2.0));
}
