/*
 * Checks the reading of a card's JSON, the plan text made from it, the reading of automation rules
 * and the cutting of an error code out of a message. JSON literals go through card_of, which wraps
 * them in a 200 response, so the parser and record reader used on real answers run without a
 * network. Plan tests compare whole strings, so blank lines and section order count, while the
 * reader tests compare only the error text. The long plan is held against a golden file found
 * through NV_TEST_SOURCE_DIR.
 */
#include "src/trello/files.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "src/bus/dispatcher.h"
#include "src/trello/automation.h"
#include "src/trello/cards.h"

using namespace nv::trello;
using nv::Json;

namespace {

// body_state keeps its default, Complete, so trello_read_json goes straight to the strict parse. A
// body that fails there, or in the record reader, leaves as an exception.
ApiCardDetail card_of(const std::string& body) {
  TrelloResponse r;
  r.status = 200;
  r.body = body;
  return read_card_detail(trello_read_json(r));
}

// An empty string stands for success, so one comparison per table row covers both outcomes. Only
// CommandError is caught: another exception type escapes and fails the test.
std::string read_error(const std::string& body) {
  try {
    card_of(body);
    return "";
  } catch (const nv::app::CommandError& e) {
    return e.what();
  }
}

}  // namespace

// The whole plan of a card with every section, against the stored text.
TEST(CardPlan, MatchesTheGoldenText) {
  // Checklists and items arrive out of `pos` order, and "Terceiro" and "Quarto" share 30, so the
  // golden text also depends on how a tie is ordered.
  ApiCardDetail card = card_of(R"({
    "id": "c1", "name": "Exportar relatório *mensal*", "url": "https://trello.com/c/c1/7-exportar",
    "desc": "  Gerar o PDF do mês.\n\n- incluir gráficos\n- enviar por e-mail \n\n",
    "labels": [{"name": "backend", "color": "green"}, {"name": "  ", "color": "red"},
               {"color": null}, {"name": "", "color": null}, {"name": "urgente"}],
    "checklists": [
      {"name": "Depois", "pos": 2, "checkItems": [{"name": "Revisar", "pos": 1, "state": "complete"}]},
      {"name": "Antes", "pos": 1, "checkItems": [
        {"name": "Terceiro", "pos": 30, "state": "incomplete"},
        {"name": "Primeiro", "pos": 10, "state": "complete"},
        {"name": "Segundo", "pos": 20, "state": "Complete"},
        {"name": "Quarto", "pos": 30}]},
      {"name": "Vazia", "pos": 3}
    ],
    "attachments": [
      {"id": "a1", "name": "modelo.pdf", "url": "https://trello.com/1/cards/c1/attachments/a1/download/modelo.pdf", "isUpload": true},
      {"id": "a2", "name": "Especificação", "url": "https://docs.example.com/spec", "isUpload": false},
      {"id": "a3", "name": " ", "fileName": "video.mp4", "url": "https://trello.com/x/video.mp4", "isUpload": true, "bytes": 99999999},
      {"id": "a4", "name": "quebrado", "url": "ftp://trello.com/q", "isUpload": true}
    ]
  })");
  // The outcomes are written by hand, so nothing is downloaded. The downloaded file has a local
  // path and no URL; the other three have a URL and no path. "video.mp4" is the fileName of a3,
  // whose own name is blank.
  std::vector<PlanAttachment> outcomes = {
      {"modelo.pdf", "downloaded", "/tmp/norvane/trello/c1/modelo.pdf", std::nullopt},
      {"Especificação", "link", std::nullopt, "https://docs.example.com/spec"},
      {"video.mp4", "too_large", std::nullopt, "https://trello.com/x/video.mp4"},
      {"quebrado", "failed", std::nullopt, "ftp://trello.com/q"},
  };
  std::string plan = card_plan_text(card, "Produto", "A fazer", outcomes);
  auto golden = nv::read_file(std::string(NV_TEST_SOURCE_DIR) + "/tests/trello/golden/plan.md");
  // Must be an ASSERT: the next line dereferences the optional, which is undefined when the file
  // could not be read.
  ASSERT_TRUE(golden.has_value());
  EXPECT_EQ(plan, *golden);
}

TEST(CardPlan, SectionsOnlyWhenTheCardHasThem) {
  struct Case {
    const char* what;
    std::string card;
    // The first case has no url, so both blanks around it stay in "Card Trello:  (quadro". In the
    // third, the description ends at "b": the no-break space U+00A0 goes along with the ASCII
    // blanks, so an ASCII-only trim would fail here.
    std::string plan;
  } cases[] = {
      {"blank description, nothing else", R"({"id":"c","name":"Só título","desc":" \n\t "})",
       "# Só título\n\n## Origem\nCard Trello:  (quadro Q, lista L)"},
      {"labels without any text give no section",
       R"({"id":"c","name":"T","url":"u","labels":[{"name":" "},{"color":null}]})",
       "# T\n\n## Origem\nCard Trello: u (quadro Q, lista L)"},
      {"a description keeps its leading blanks and loses only its end",
       R"({"id":"c","name":"T","url":"u","desc":"  a\n b \u00a0\n\n"})",
       "# T\n\n  a\n b\n\n## Origem\nCard Trello: u (quadro Q, lista L)"},
      {"a checklist without items is its heading alone",
       R"({"id":"c","name":"T","url":"u","checklists":[{"name":"K","pos":1,"checkItems":[]}]})",
       "# T\n\n## Origem\nCard Trello: u (quadro Q, lista L)\n\n## Checklist\n### K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(card_plan_text(card_of(c.card), "Q", "L", {}), c.plan);
  }
}

// Null is refused for desc but taken for bytes. Bytes must be written as a plain unsigned 64-bit
// integer: 18446744073709551615 passes, one more is refused, and so is 1e3 although its value is
// whole.
TEST(CardDetailReader, RefusesWhatTheRecordDoesNotAllow) {
  // A refusal by the JSON parser and one by the record reader must give this same text.
  const std::string bad = "bad_response: resposta inesperada do Trello";
  struct Case {
    const char* what;
    std::string body;
    bool readable;
  } cases[] = {
      {"the least card", R"({"id":"c","name":"n"})", true},
      {"no name", R"({"id":"c"})", false},
      {"desc null", R"({"id":"c","name":"n","desc":null})", false},
      {"a key twice", R"({"id":"c","name":"n","name":"m"})", false},
      {"an array, not an object", R"(["c","n"])", false},
      {"bytes null", R"({"id":"c","name":"n","attachments":[{"id":"a","url":"u","bytes":null}]})", true},
      {"bytes at the top of 64 bits",
       R"({"id":"c","name":"n","attachments":[{"id":"a","url":"u","bytes":18446744073709551615}]})", true},
      {"bytes past 64 bits",
       R"({"id":"c","name":"n","attachments":[{"id":"a","url":"u","bytes":18446744073709551616}]})", false},
      {"bytes negative", R"({"id":"c","name":"n","attachments":[{"id":"a","url":"u","bytes":-1}]})", false},
      {"bytes with a fraction", R"({"id":"c","name":"n","attachments":[{"id":"a","url":"u","bytes":1.5}]})", false},
      {"bytes with an exponent", R"({"id":"c","name":"n","attachments":[{"id":"a","url":"u","bytes":1e3}]})", false},
      {"attachment without url", R"({"id":"c","name":"n","attachments":[{"id":"a"}]})", false},
      {"attachment without id", R"({"id":"c","name":"n","attachments":[{"url":"u"}]})", false},
      {"isUpload as text", R"({"id":"c","name":"n","attachments":[{"id":"a","url":"u","isUpload":"true"}]})", false},
      {"checklist without pos", R"({"id":"c","name":"n","checklists":[{"name":"k"}]})", false},
      {"item without name", R"({"id":"c","name":"n","checklists":[{"name":"k","pos":1,"checkItems":[{"pos":1}]}]})",
       false},
      {"idLabels holding a number", R"({"id":"c","name":"n","idLabels":[1]})", false},
      {"text after the value", R"({"id":"c","name":"n"} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.body), c.readable ? "" : bad) << c.what;
}

// Four of the thirteen entries survive. The first valid rule for a command and moment wins, so "B"
// loses to "A". An invalid entry does not take the place: planning/succeeded is refused with ""
// and "l-1", and "F" still gets in. An array is read by position, case matters ("Run" is dropped),
// and an unknown key is ignored.
TEST(AutomationRules, OneValidRulePerCommandAndMoment) {
  Json flow = Json::parse(R"({"rules": [
    {"command": "run", "moment": "started", "listId": "A"},
    {"command": "run", "moment": "started", "listId": "B"},
    ["chat", "failed", "C"],
    ["chat", "failed"],
    {"command": "Run", "moment": "succeeded", "listId": "D"},
    {"command": "run", "moment": "done", "listId": "E"},
    {"command": "planning", "moment": "succeeded", "listId": ""},
    {"command": "planning", "moment": "succeeded", "listId": "l-1"},
    {"command": "planning", "moment": "succeeded", "listId": "F", "extra": 1},
    {"command": "init", "moment": "started"},
    {"command": "init", "moment": "started", "listId": null},
    "run",
    {"command": "ai-context", "moment": "failed", "listId": "G"}
  ]})");
  // Comparing vectors also fixes the order: rules come out as they stood in the input.
  EXPECT_EQ(rules_from_json(flow), (std::vector<Rule>{{"run", "started", "A"},
                                                      {"chat", "failed", "C"},
                                                      {"planning", "succeeded", "F"},
                                                      {"ai-context", "failed", "G"}}));
  // Settings of the wrong shape mean no rules, not an exception.
  for (const char* none : {R"([])", R"({"rules": {}})", R"({})", R"("rules")", R"({"rules": null})"})
    EXPECT_TRUE(rules_from_json(Json::parse(none)).empty()) << none;
}

// The cut is at the first colon, so "  http_404 : x: y" gives "http_404", trimmed on both sides. A
// text without a colon is its own code.
TEST(CardDetailReader, ErrorCodeOfATextIsWhatComesBeforeItsColon) {
  EXPECT_EQ(error_code_of("rate_limited: limite de requisições do Trello"), "rate_limited");
  EXPECT_EQ(error_code_of("  http_404 : x: y"), "http_404");
  EXPECT_EQ(error_code_of("sem dois pontos "), "sem dois pontos");
}
