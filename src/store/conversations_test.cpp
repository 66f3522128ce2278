/*
 * Exercises append, read and delete of conversation files against a real store in a temporary
 * directory. The tests look at the results from outside as well, through raw SQL rows, file modes
 * and file text, so a mistake shared by the writer and the reader still shows. Several tests write
 * damaged files by hand, and the last one kills a forked writer to get a real cut. Each test, or
 * each table case, builds its own fixture, so no state passes between them.
 */
#include "src/store/conversations.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/store/test_support.h"

using namespace nv;
using namespace nv::store;
using namespace nv::store::testing;

namespace {

struct ConvFixture {
  TempDir dir;
  // The store opens inside dir, so dir has to be declared before it; members are initialised in
  // order and destroyed in reverse.
  std::shared_ptr<Store> store = store_open(dir.path);
  std::string folder() const { return dir.path + "/conversations"; }
  std::string file(const std::string& id) const { return folder() + "/" + id + ".jsonl"; }
  // The placeholder keeps a missing file distinct from an empty one in a failed comparison.
  std::string read_text(const std::string& id) { return read_file(file(id)).value_or("<missing>"); }
  std::string read(const std::string& id) { return json_dump(conversation_read(*store, id)); }
  // Lists every key in app_state, not just gap markers, so the tests that expect an empty list
  // also rely on nothing else being stored there.
  std::vector<std::string> markers() { return raw_rows(dir.db(), "SELECT key FROM app_state ORDER BY key"); }
  // An empty string means that nothing was thrown, so one comparison checks both success and the
  // exact error text.
  template <class F>
  std::string error_of(F&& fn) {
    try {
      fn();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

bool exists(const std::string& p) {
  struct stat st{};
  // lstat does not follow links, so even a dangling link would count as existing.
  return ::lstat(p.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

const std::string kId = "conv-0001";

}  // namespace

TEST(Conversations, IdsAreCheckedBeforeAnyFileOrRow) {
  // The lengths sit on both sides of the limits: 7 and 65 bytes fail, 8 and 64 pass. The other
  // non-empty bad ids have an allowed length, so their characters alone must reject them;
  // "conversação-1" is 15 bytes in UTF-8 and fails on its accented letters.
  struct Case {
    std::string id;
    bool ok;
    std::string quoted;
  } cases[] = {
      {"abcdefg", false, "\"abcdefg\""},
      {std::string(65, 'a'), false, "\"" + std::string(65, 'a') + "\""},
      {"abcd_efgh", false, "\"abcd_efgh\""},
      {"abcd.efgh", false, "\"abcd.efgh\""},
      {"../../../../etc/passwd", false, "\"../../../../etc/passwd\""},
      {"aaaa/../../bbbb", false, "\"aaaa/../../bbbb\""},
      {"", false, "\"\""},
      {"quo\"te\\back\nline\x01x", false, "\"quo\\\"te\\\\back\\nline\\u{1}x\""},
      {"conversação-1", false, "\"conversação-1\""},
      {"aB3-zZ9-", true, ""},
      {std::string(64, 'Z'), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ConvFixture f;
    EXPECT_EQ(conversation_id_valid(c.id), c.ok);
    std::string expected = c.ok ? "" : "identificação de conversa inválida: " + c.quoted;
    // The gap flag is true, so an append that checked the id too late would leave a marker behind
    // and the check for no markers below would catch it.
    EXPECT_EQ(f.error_of([&] { conversation_append(*f.store, c.id, Json::array({1}), true); }), expected);
    if (!c.ok) {
      EXPECT_EQ(f.error_of([&] { conversation_read(*f.store, c.id); }), expected);
      EXPECT_EQ(f.error_of([&] { conversation_delete(*f.store, c.id, 0); }), expected);
      EXPECT_FALSE(exists(f.folder()));
      EXPECT_TRUE(f.markers().empty());
    }
  }
}

TEST(Conversations, EmptyAppendsCreateNothingButTheMarker) {
  ConvFixture f;
  conversation_append(*f.store, kId, Json::array(), false);
  EXPECT_FALSE(exists(f.folder()));
  EXPECT_TRUE(f.markers().empty());
  conversation_append(*f.store, kId, Json::array(), true);
  EXPECT_FALSE(exists(f.folder()));
  EXPECT_EQ(f.markers(), std::vector<std::string>{"conversation.gap:" + kId});
  EXPECT_EQ(f.read(kId), R"({"items":[],"incomplete":true})");
}

TEST(Conversations, AppendWritesPrivateJsonLines) {
  ConvFixture f;
  conversation_append(*f.store, kId, Json::parse(R"([{"type":"a","text":"linha\num"},2,"três",null])"), false);
  conversation_append(*f.store, kId, Json::parse(R"([{"b":[1,{"c":true}]}])"), false);
  // The line break inside the first text must stay escaped in the file; a raw one would split the
  // record into two lines.
  EXPECT_EQ(f.read_text(kId), "{\"type\":\"a\",\"text\":\"linha\\num\"}\n2\n\"três\"\nnull\n{\"b\":[1,{\"c\":true}]}\n");
  EXPECT_EQ(mode_of(f.folder()), 0700u);
  EXPECT_EQ(mode_of(f.file(kId)), 0600u);
  EXPECT_EQ(f.read(kId), R"({"items":[{"type":"a","text":"linha\num"},2,"três",null,{"b":[1,{"c":true}]}],"incomplete":false})");
  EXPECT_TRUE(f.markers().empty());
}

TEST(Conversations, AnExistingFolderIsUsedAsItIs) {
  ConvFixture f;
  ::mkdir(f.folder().c_str(), 0755);
  ::chmod(f.folder().c_str(), 0755);
  conversation_append(*f.store, kId, Json::array({1}), false);
  // ensure_folder returns as soon as stat finds a directory, so its chmod to 0700 must not touch
  // this one.
  EXPECT_EQ(mode_of(f.folder()), 0755u);
}

TEST(Conversations, ReadingFilesLeftByEarlierWrites) {
  std::string six_thousand;
  // The numbers and their newlines take 28890 bytes, more than three 8192-byte reads, so lines
  // also cross buffer borders. Of 6000 records the window keeps 5000, which makes 1000 the first
  // one expected.
  for (int i = 0; i < 6000; ++i) six_thousand += std::to_string(i) + "\n";
  std::string last_5000 = "[";
  for (int i = 1000; i < 6000; ++i) last_5000 += (i > 1000 ? "," : "") + std::to_string(i);
  last_5000 += "]";
  struct Case {
    const char* name;
    std::string content;
    bool marker;
    std::string expected;
  } cases[] = {
      {"unterminated last line is left for later", "{\"a\":1}\n{\"b\":2}", false, R"({"items":[{"a":1}],"incomplete":false})"},
      {"blank lines are skipped", "\n  \t\r\n1\n\f\n2\n", false, R"({"items":[1,2],"incomplete":false})"},
      {"bad last line alone is not a gap", "1\n{oops\n", false, R"({"items":[1],"incomplete":false})"},
      {"bad line followed by a blank line only", "1\n{oops\n \n", false, R"({"items":[1],"incomplete":false})"},
      {"bad line followed by more is a gap", "1\n{oops\n2\n", false, R"({"items":[1,2],"incomplete":true})"},
      {"two bad lines in a row", "{x\n{y\n", false, R"({"items":[],"incomplete":true})"},
      {"marker alone makes it incomplete", "1\n", true, R"({"items":[1],"incomplete":true})"},
      {"window keeps the last 5000", six_thousand, false, "{\"items\":" + last_5000 + ",\"incomplete\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConvFixture f;
    nv::make_dirs(f.folder(), 0700);
    nv::write_file_atomic(f.file(kId), c.content, 0600);
    // An empty append with the gap flag sets the marker without touching the file prepared above.
    if (c.marker) conversation_append(*f.store, kId, Json::array(), true);
    EXPECT_EQ(f.read(kId), c.expected);
  }
}

TEST(Conversations, MarkerWithoutFile) {
  ConvFixture f;
  // The row is inserted by hand to pin the key's exact text. The second id shows that a marker
  // affects its own conversation only.
  f.store->with([](Db& db) { db.exec("INSERT INTO app_state (key, value) VALUES ('conversation.gap:conv-0001', '5')"); });
  EXPECT_EQ(f.read(kId), R"({"items":[],"incomplete":true})");
  EXPECT_EQ(f.read("conv-0002"), R"({"items":[],"incomplete":false})");
}

TEST(Conversations, AppendAfterACutLineStartsOnItsOwnLine) {
  ConvFixture f;
  nv::make_dirs(f.folder(), 0700);
  nv::write_file_atomic(f.file(kId), "{\"a\":1}\n{\"b\":[1,", 0600);
  conversation_append(*f.store, kId, Json::parse(R"([{"c":3}])"), false);
  EXPECT_EQ(f.read_text(kId), "{\"a\":1}\n{\"b\":[1,\n{\"c\":3}\n");
  // No marker was set here; the history is incomplete because a valid record follows the cut line.
  EXPECT_EQ(f.read(kId), R"({"items":[{"a":1},{"c":3}],"incomplete":true})");
}

TEST(Conversations, FailedAppendReportsAndLeavesTheMarker) {
  ConvFixture f;
  // A plain file in the folder's place makes the append fail before it opens anything.
  nv::write_file_atomic(f.folder(), "not a folder");
  EXPECT_EQ(f.error_of([&] { conversation_append(*f.store, kId, Json::array({1}), false); }),
            "não foi possível gravar o histórico da conversa " + kId + ": Not a directory");
  EXPECT_EQ(f.markers(), std::vector<std::string>{"conversation.gap:" + kId});
  // The marker keeps the time of the first gap.
  std::string first = raw_one(f.dir.db(), "SELECT value FROM app_state");
  // The value is replaced by 1, which the current time cannot equal, so a second gap that
  // overwrote it would be noticed.
  f.store->with([](Db& db) { db.exec("UPDATE app_state SET value = '1'"); });
  conversation_append(*f.store, kId, Json::array(), true);
  EXPECT_EQ(raw_one(f.dir.db(), "SELECT value FROM app_state"), "1");
  EXPECT_FALSE(first.empty());
}

TEST(Conversations, DeleteTakesFileMarkerAndRows) {
  ConvFixture f;
  conversation_append(*f.store, kId, Json::array({1}), true);
  // Rows 1 and 2 share the conversation to be deleted, row 3 belongs to another and row 4 has
  // none, so each delete below has a row it must spare.
  f.store->with([](Db& db) {
    db.exec(
        "INSERT INTO sessions (id, project_path, command, started_at, conversation_id) VALUES "
        "(1, '/p', 'chat', 1, 'conv-0001'), (2, '/p', 'chat', 2, 'conv-0001'), (3, '/p', 'chat', 3, 'conv-0002'), "
        "(4, '/p', 'chat', 4, NULL)");
  });
  // A row id alone never removes a session that has a conversation.
  conversation_delete(*f.store, std::nullopt, 3);
  EXPECT_EQ(raw_rows(f.dir.db(), "SELECT id FROM sessions ORDER BY id"), (std::vector<std::string>{"1", "2", "3", "4"}));
  conversation_delete(*f.store, std::nullopt, 4);
  EXPECT_EQ(raw_rows(f.dir.db(), "SELECT id FROM sessions ORDER BY id"), (std::vector<std::string>{"1", "2", "3"}));
  // With an id, the row id is ignored.
  conversation_delete(*f.store, kId, 3);
  EXPECT_FALSE(exists(f.file(kId)));
  EXPECT_TRUE(f.markers().empty());
  EXPECT_EQ(raw_rows(f.dir.db(), "SELECT id FROM sessions ORDER BY id"), (std::vector<std::string>{"3"}));
  // Deleting what is not there succeeds.
  EXPECT_EQ(f.error_of([&] { conversation_delete(*f.store, kId, 0); }), "");
  EXPECT_EQ(f.error_of([&] { conversation_delete(*f.store, std::nullopt, 99); }), "");
}

TEST(Conversations, PoisonedLockIsReportedAsItIs) {
  ConvFixture f;
  // An exception of another type escaping the callback poisons the store, and the later calls must
  // then report that text without their own prefix.
  EXPECT_THROW(f.store->with([](Db&) -> int { throw std::logic_error("boom"); }), std::logic_error);
  EXPECT_EQ(f.error_of([&] { conversation_read(*f.store, kId); }), kPoisonedText);
  EXPECT_EQ(f.error_of([&] { conversation_delete(*f.store, std::nullopt, 1); }), kPoisonedText);
  // The file write itself needs no lock; the marker is skipped silently.
  EXPECT_EQ(f.error_of([&] { conversation_append(*f.store, kId, Json::array({1}), true); }), "");
}

TEST(Conversations, AWriterKilledMidAppendNeverBreaksReading) {
  ConvFixture f;
  std::string big(3000, 'x');
  pid_t pid = ::fork();
  // The child catches everything and leaves through _exit, so it neither continues into the test
  // framework nor runs the destructors of the fixture it shares with the parent.
  if (pid == 0) {
    try {
      for (int i = 0;; ++i) conversation_append(*f.store, kId, Json::array({Json{{"n", i}, {"pad", big}}}), false);
    } catch (...) {
    }
    ::_exit(1);
  }
  // Let it write a while, then kill it wherever it is.
  int status = 0;
  for (;;) {
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the writer stopped by itself";
    struct stat st{};
    // A record takes about 3019 bytes, so this size means over 660 records: well above the 100
    // required below and far from the 5000 at which the read window would drop the first ones.
    if (::stat(f.file(kId).c_str(), &st) == 0 && st.st_size > 2'000'000) break;
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);

  Json before = conversation_read(*f.store, kId);
  ASSERT_GT(before["items"].size(), 100u);
  // Each number must equal its position, which shows that no record was lost, repeated or
  // reordered before the cut.
  for (std::size_t i = 0; i < before["items"].size(); ++i) ASSERT_EQ(before["items"][i]["n"], i);
  conversation_append(*f.store, kId, Json::array({"after"}), false);
  Json after = conversation_read(*f.store, kId);
  EXPECT_EQ(after["items"].back(), "after");
  // Whatever was cut is skipped; every complete record before it is still there.
  EXPECT_GE(after["items"].size(), before["items"].size() + 1);
  auto text = f.read_text(kId);
  EXPECT_EQ(text.back(), '\n');
}
