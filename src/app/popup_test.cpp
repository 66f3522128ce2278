// Run by tests/notify/popup.sh, which provides the session bus and the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "src/app/desktop.h"

using nv::app::PopupSender;

namespace {
// Reads the file named by NV_NOTIFY_RECORD as one JSON value per line, oldest first, and gives an
// empty list when the file can't be read. Each record has to end in a newline, because the next
// one is looked for at nl + 1.
std::vector<nv::Json> recorded() {
  std::vector<nv::Json> out;
  auto text = nv::read_file(std::getenv("NV_NOTIFY_RECORD"));
  if (!text) return out;
  size_t at = 0;
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    out.push_back(nv::Json::parse(text->substr(at, nl - at)));
    at = nl + 1;
  }
  return out;
}
}  // namespace

// An empty string from send means success. The exact count of two holds only if the record is
// empty when this test starts.
TEST(Popup, SendsTheNotifyCallAndKeepsItsConnection) {
  PopupSender p;
  EXPECT_EQ(p.send("Pergunta do agente", "meu-projeto"), "");
  EXPECT_TRUE(p.has_connection());
  EXPECT_EQ(p.send("Execução concluída", "meu-projeto — todas as fases concluídas"), "");
  auto calls = recorded();
  ASSERT_EQ(calls.size(), 2u);
  // Both sides are dumps of parsed JSON, so the line breaks and indentation in the literal don't
  // affect the comparison.
  EXPECT_EQ(calls[0].dump(), nv::Json::parse(R"({"app":"norvane","replaces":0,"icon":"norvane",
      "summary":"Pergunta do agente","body":"meu-projeto","actions":[],"hints":{"desktop-entry":"norvane"},
      "timeout":-1})").dump());
  EXPECT_EQ(calls[1]["summary"], "Execução concluída");
}

// The body is a reply's or a project's text: a server that reads markup shows it as
// written, never as tags of its own; one that reads none gets it untouched.
const char* const kMarkupBody = "a < b & c > d <b>x</b> <a href=\"https://x.example\">y</a> &amp;";

TEST(Popup, TheBodyIsEscapedForAServerThatReadsMarkup) {
  PopupSender p;
  ASSERT_EQ(p.send("Resposta <pronta>", kMarkupBody), "");
  // Looks at the last record, so calls recorded earlier don't matter here.
  auto calls = recorded();
  ASSERT_FALSE(calls.empty());
  // An entity already in the text is escaped again, so "&amp;" arrives as "&amp;amp;" and is
  // displayed as typed. Double quotes stay as they are.
  EXPECT_EQ(calls.back()["body"],
            "a &lt; b &amp; c &gt; d &lt;b&gt;x&lt;/b&gt; &lt;a href=\"https://x.example\"&gt;y&lt;/a&gt; &amp;amp;");
  EXPECT_EQ(calls.back()["summary"], "Resposta <pronta>");  // the summary is plain text for every server
}

TEST(PopupPlain, TheBodyIsUntouchedForAServerWithoutMarkup) {
  PopupSender p;
  ASSERT_EQ(p.send("Resposta", kMarkupBody), "");
  auto calls = recorded();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["body"], kMarkupBody);
}

TEST(Popup, ABrokenConnectionIsReplacedOnce) {
  PopupSender p;
  ASSERT_EQ(p.send("um", "a"), "");
  // Counting first lets the check below prove that the retried popup was delivered exactly once,
  // not lost and not doubled.
  size_t before = recorded().size();
  p.break_connection_for_test();
  EXPECT_EQ(p.send("dois", "b"), "");
  EXPECT_TRUE(p.has_connection());
  auto calls = recorded();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back()["summary"], "dois");
}

TEST(PopupRefused, TheServersErrorIsTheAnswerAndTheConnectionStays) {
  PopupSender p;
  std::string err = p.send("t", "b");
  // rfind with position 0 matches only at the start, so this tests for the prefix.
  EXPECT_EQ(err.rfind("popup: ", 0), 0u) << err;
  EXPECT_NE(err.find("recusado pelo servidor"), std::string::npos) << err;
  EXPECT_TRUE(p.has_connection());
}

TEST(PopupNoBus, NoSessionBusIsAPopupError) {
  PopupSender p;
  std::string err = p.send("t", "b");
  EXPECT_EQ(err.rfind("popup: ", 0), 0u) << err;
  // Unlike a refusal by the server, a failure to reach the bus leaves no connection behind.
  EXPECT_FALSE(p.has_connection());
}
