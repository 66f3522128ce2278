/*
 * Exercises reading and writing files through the same dispatcher calls the page uses, against
 * real files in a temporary folder. Reader and Writer each own a dispatcher with their commands
 * registered and turn an outcome into one string, so a test can compare success and failure alike.
 * Scratch supplies the folder and the files with exact modes. The write tests reuse the reader to
 * prove that what it takes off a file is put back, then check inodes, owners and modes to tell a
 * replaced file from one rewritten in place. Permission cases run as an unprivileged user, because
 * root passes the mode checks.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "src/bus/dispatcher.h"
#include "src/files/commands.h"
#include "src/files/read.h"
#include "src/files/ops.h"
#include "src/files/watch.h"
#include "src/files/write.h"
#include "tests/support/unprivileged_user.h"

#include <filesystem>

#include "tests/support/temp_dir.h"

using namespace nv;
using namespace nv::app;

namespace {

// The folder must be declared before dir, which is initialized from it. The destructor body runs
// before the members are destroyed, so the mode is restored while the folder still exists and can
// be emptied.
struct Scratch {
  nv::testing::TempDir folder{"nv-files"};
  std::string dir = folder.str();
  // A test may have closed the folder itself.
  ~Scratch() { ::chmod(dir.c_str(), 0755); }
  // Writes the bytes under an ordinary mode and sets the wanted one afterwards. The separate chmod
  // is not filtered by the umask, so a mode such as 0464 arrives exactly as given.
  std::string put(const std::string& name, const std::string& bytes, unsigned mode = 0644) {
    std::string p = dir + "/" + name;
    EXPECT_EQ(write_file_atomic(p, bytes, 0644), "");
    ::chmod(p.c_str(), mode);
    return p;
  }
};

// Drives file_read through a dispatcher, so argument checks and error texts are tested along with
// the reading.
struct Reader {
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};
  Reader() { nv::files::register_read_commands(d); }
  // "ok <json>" or "err <text>".
  std::string call(const Json& payload) {
    Invocation inv;
    inv.name = "file_read";
    inv.payload = payload;
    auto [ok, text] = d.call_now(inv);
    return (ok ? "ok " : "err ") + text;
  }
  // For calls expected to succeed. The prefix check does not stop the test, since a fatal
  // assertion cannot be used in a function that returns a value; an "ok " with nothing after it
  // gives a null Json.
  Json read(const std::string& path) {
    std::string r = call(Json{{"path", path}});
    EXPECT_EQ(r.substr(0, 3), "ok ") << r;
    return r.size() > 3 ? Json::parse(r.substr(3)) : Json();
  }
};

}  // namespace

// Calls the decoder directly, without files. The surrogate case shows how marks are counted: after
// ED the second byte may be at most 9F, so A0 ends the sequence and ED gives one mark; A0 and 80
// cannot start a character and give one each, three in all.
TEST(FileRead, DecodesLineEndsMarksAndBinaryContent) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text, encoding, eol;
    bool final_newline;
  } cases[] = {
      {"empty", "", "", "utf8", "lf", false},
      {"only the mark", "\xEF\xBB\xBF", "", "utf8-bom", "lf", false},
      {"mark and text", "\xEF\xBB\xBFol\xC3\xA1\n", "ol\xC3\xA1", "utf8-bom", "lf", true},
      {"crlf", "a\r\nb\r\n", "a\nb", "utf8", "crlf", true},
      {"crlf without final", "a\r\nb", "a\nb", "utf8", "crlf", false},
      {"mixed stays as read", "a\r\nb\nc", "a\r\nb\nc", "utf8", "lf", false},
      {"two final line ends keep one", "a\n\n", "a\n", "utf8", "lf", true},
      {"two final crlf keep one", "a\r\n\r\n", "a\n", "utf8", "crlf", true},
      {"carriage returns alone", "a\rb", "a\rb", "utf8", "lf", false},
      {"cr before the final lf only", "a\r\n", "a", "utf8", "crlf", true},
      {"zero byte", std::string("a\0b\n", 4), std::string("a\0b\n", 4), "binary", "lf", false},
      {"invalid sequence", "\xC3\x28", "\xEF\xBF\xBD(", "binary", "lf", false},
      {"cut character is one mark", "x\xE2\x82", "x\xEF\xBF\xBD", "binary", "lf", false},
      {"mark then invalid does not report the mark", "\xEF\xBB\xBF\xFF\r\n", "\xEF\xBF\xBD\r\n", "binary", "lf", false},
      {"surrogate is invalid", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "binary", "lf", false},
  };
  // The case name goes with each check, because the loop continues after a mismatch and the values
  // alone would not tell which row failed.
  for (const auto& c : cases) {
    auto d = nv::files::text_decode(c.bytes);
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.encoding, c.encoding) << c.name;
    EXPECT_EQ(d.eol, c.eol) << c.name;
    EXPECT_EQ(d.final_newline, c.final_newline) << c.name;
  }
}

// The modes cover both reasons for readonly: 0444 has no write bit, while 0464 keeps the group's
// (0464 & 0222 is 0020) and counts as writable. The binary row is readonly in spite of its 0644.
TEST(FileRead, AnswersTheContentWithReadonlyAndTime) {
  Scratch s;
  Reader r;
  struct Case {
    const char* name;
    std::string bytes;
    unsigned mode;
    std::string answer_without_mtime;
  } cases[] = {
      {"crlf.md", "# T\r\nlinha\r\n", 0644, R"({"text":"# T\nlinha","encoding":"utf8","eol":"crlf","finalNewline":true,"readonly":false})"},
      {"empty.txt", "", 0644, R"({"text":"","encoding":"utf8","eol":"lf","finalNewline":false,"readonly":false})"},
      {"locked.md", "a\n", 0444, R"({"text":"a","encoding":"utf8","eol":"lf","finalNewline":true,"readonly":true})"},
      {"group-writable.md", "a", 0464, R"({"text":"a","encoding":"utf8","eol":"lf","finalNewline":false,"readonly":false})"},
      {"image.bin", std::string("\x89PNG\0", 5), 0644,
       "{\"text\":\"\xEF\xBF\xBDPNG\\u0000\",\"encoding\":\"binary\",\"eol\":\"lf\",\"finalNewline\":false,\"readonly\":true}"},
  };
  for (const auto& c : cases) {
    std::string p = s.put(c.name, c.bytes, c.mode);
    Json j = r.read(p);
    ASSERT_TRUE(j.is_object()) << c.name;
    // Compared as a list, so the order of the keys in the answer is checked as well as their
    // names.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "encoding", "eol", "finalNewline", "mtime", "readonly"})) << c.name;
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The time differs on each run, so it is checked against a fresh stat and then erased; the
    // rest of the answer can be compared as fixed text.
    EXPECT_EQ(j["mtime"].get<std::uint64_t>(), static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000) << c.name;
    j.erase("mtime");
    EXPECT_EQ(json_dump(j), c.answer_without_mtime) << c.name;
  }
}

// Reading through a link works because stat and open both follow it, so the regular-file test sees
// the target.
TEST(FileRead, FollowsLinksAndReadsLargeFilesWhole) {
  Scratch s;
  Reader r;
  // 48 blocks of 65536 bytes and 7 more, so the reading loop must join several blocks and keep the
  // short last one.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  std::string target = s.put("big.txt", big);
  std::string link = s.dir + "/link.txt";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Json j = r.read(link);
  EXPECT_EQ(j["text"].get<std::string>().size(), big.size());
  EXPECT_EQ(j["encoding"], "utf8");
}

// What the editor cannot show is refused with its size before it is read: a 100 MB
// binary once made a six-times bigger answer.
TEST(FileRead, RefusesFilesAboveWhatTheEditorShows) {
  Scratch s;
  Reader r;
  struct Case {
    std::uint64_t size;
    std::string answer;  // "" for a file that is read
  } cases[] = {
      {nv::files::kMaxReadBytes, ""},
      {nv::files::kMaxReadBytes + 1, "tem 10.485.761 bytes (10,0 MB); o editor abre arquivos de até 10 MB"},
      {104857600, "tem 104.857.600 bytes (100,0 MB); o editor abre arquivos de até 10 MB"},
  };
  for (const auto& c : cases) {
    std::string p = s.dir + "/grande-" + std::to_string(c.size) + ".bin";
    {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      // The extended file reads as zero bytes, so the one at the limit is answered as binary
      // content.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);  // sparse: no disk spent
      ::close(fd);
    }
    std::string answer = r.call(Json{{"path", p}});
    // Only the prefix is checked for the file that is read; its text holds more than ten million
    // NUL characters.
    if (c.answer.empty()) {
      EXPECT_EQ(answer.substr(0, 3), "ok ") << c.size;
    } else {
      EXPECT_EQ(answer, "err `" + p + "` " + c.answer);
    }
    ::unlink(p.c_str());
  }
}

// The first half covers the clamp to zero, the second the cut to whole milliseconds.
TEST(FileRead, ModificationBeforeTheEpochReadsAsZero) {
  Scratch s;
  Reader r;
  std::string p = s.put("old.md", "velho");
  // One day before the epoch. The two entries are the access time and the modification time, in
  // that order.
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(r.read(p)["mtime"], 0);
  // 987654321 nanoseconds are cut to 987 milliseconds, not rounded to 988.
  struct timespec later[2] = {{1700000000, 987654321}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
  EXPECT_EQ(r.read(p)["mtime"], 1700000000987ULL);
}

// Paths with ".." in them must come back in the message unchanged, not in a resolved form. The
// last row has no path at all and is refused while the argument is taken, before any file is
// touched.
TEST(FileRead, FailsWithThePathAsPassed) {
  Scratch s;
  Reader r;
  std::string sub = s.dir + "/pasta";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  struct Case {
    Json payload;
    std::string answer;
  } cases[] = {
      {Json{{"path", s.dir + "/falta.md"}}, "err não foi possível ler `" + s.dir + "/falta.md`: No such file or directory"},
      {Json{{"path", s.dir + "/pasta/../pasta"}}, "err `" + s.dir + "/pasta/../pasta` não é um arquivo"},
      {Json{{"path", s.dir + "/falta/../x"}}, "err não foi possível ler `" + s.dir + "/falta/../x`: No such file or directory"},
      {Json::object(), "err invalid args `path` for command `file_read`: command file_read missing required key path"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.call(c.payload), c.answer) << json_dump(c.payload);
  // Mode 0000 shuts out even the owner, but not root, so the read has to be made as another user
  // when the tests run as root.
  std::string secret = s.put("secreto.md", "x", 0000);
  nv::testing::give_to_unprivileged_user(s.dir);
  nv::testing::as_unprivileged_user([&] {
    Reader r;
    EXPECT_EQ(r.call(Json{{"path", secret}}), "err não foi possível ler `" + secret + "`: Permission denied");
  });
}

namespace {

// These tests are about the bytes written: every folder counts as shown by a window
// (tests/page_commands checks what the page may not create).
struct AnywhereScope : nv::files::PageScope {
  bool may_change_under(const std::string&, bool) override { return true; }
};

// Counterpart of Reader for file_write. The write commands work with shared states, so the
// constructor supplies the watchers and a scope that allows every folder.
struct Writer {
  Dispatcher d{std::make_shared<StateRegistry>(), make_inline_executor()};
  Writer() {
    d.states().manage(std::make_shared<nv::files::Watchers>(std::nullopt, nullptr));
    // The explicit template argument hands the object over as a PageScope and not under its own
    // derived type.
    d.states().manage<nv::files::PageScope>(std::make_shared<AnywhereScope>());
    nv::files::register_write_commands(d);
  }
  std::string call(const Json& payload) {
    Invocation inv;
    inv.name = "file_write";
    inv.payload = payload;
    auto [ok, text] = d.call_now(inv);
    return (ok ? "ok " : "err ") + text;
  }
};

// The fallback text keeps an unreadable or absent file apart from an empty one, which a plain
// empty string would not.
std::string bytes_of(const std::string& path) { return read_file(path).value_or("<ausente>"); }

}  // namespace

// The round trip works only if the decoder and the encoder agree on each convention. The rows
// include texts made of nothing but a mark or a line end, where removing and restoring are easiest
// to get wrong.
TEST(FileWrite, ReadThenWrittenBackIsByteIdentical) {
  Scratch s;
  Reader r;
  Writer w;
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF" "ol\xC3\xA1\r\nmundo\r\n",
      "\xEF\xBB\xBF" "sem final",
      "a\r\nb\r\n",
      "a\r\nb",
      "a\nb\n",
      "a\nb",
      "a\n\n",
      "a\r\n\r\n",
      "a\r\nb\nc",        // mixed line ends stay as they were
      "a\rb\r",           // carriage returns alone
      "a\r\r\nb\n",       // CR CR LF among LF
      "\n",
      "\r\n",
      "emoji \xF0\x9F\x98\x80 e acentua\xC3\xA7\xC3\xA3o\n",
  };
  int i = 0;
  for (const auto& bytes : cases) {
    std::string p = s.put("f" + std::to_string(i++) + ".txt", bytes);
    Json c = r.read(p);
    // The three facts reported by the read go back unchanged as the write options, as a page that
    // edits nothing would send them.
    Json opts{{"encoding", c["encoding"]}, {"eol", c["eol"]}, {"finalNewline", c["finalNewline"]}};
    std::string answer = w.call(Json{{"path", p}, {"text", c["text"]}, {"options", opts}});
    ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
    EXPECT_EQ(bytes_of(p), bytes) << json_dump(Json(bytes));
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The write answers with the new modification time in milliseconds, by the same conversion the
    // read uses.
    EXPECT_EQ(answer, "ok " + std::to_string(nv::files::mtime_millis(st)));
  }
  // Text edited in the page gets the file's conventions back.
  std::string p = s.put("novo.txt", "");
  // Both line feeds, the one inside the text and the one added for finalNewline, become CRLF, and
  // the mark goes in front.
  ASSERT_EQ(w.call(Json{{"path", p}, {"text", "x\ny"}, {"options", {{"encoding", "utf8-bom"}, {"eol", "crlf"}, {"finalNewline", true}}}}).substr(0, 3), "ok ");
  EXPECT_EQ(bytes_of(p), "\xEF\xBB\xBFx\r\ny\r\n");
  // Each LF gains a CR even where one already stands before it. That is what restores CR CR LF,
  // which the reader turns into CR LF when every LF in the file has its CR.
  EXPECT_EQ(nv::files::text_encode("a\r\nb", {"utf8", "crlf", false}), "a\r\r\nb");
}

// The inode tells the way of saving: a new number means another file took the name, the same
// number means the old file was rewritten.
TEST(FileWrite, SavesAtomicallyKeepingModeAndLinks) {
  Scratch s;
  Writer w;
  Json lf{{"encoding", "utf8"}, {"eol", "lf"}, {"finalNewline", false}};
  // An executable mode that a newly created file would not get by itself, so the check below
  // proves that it was copied from the old file.
  std::string p = s.put("script.sh", "velho", 0750);
  struct stat before {};
  ::stat(p.c_str(), &before);
  ASSERT_EQ(w.call(Json{{"path", p}, {"text", "novo"}, {"options", lf}}).substr(0, 3), "ok ");
  struct stat after {};
  ::stat(p.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced whole, never truncated in place
  EXPECT_EQ(bytes_of(p), "novo");

  // A link is written through and stays a link.
  std::string target = s.put("alvo.md", "a");
  std::string link = s.dir + "/atalho.md";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(w.call(Json{{"path", link}, {"text", "b"}, {"options", lf}}).substr(0, 3), "ok ");
  // lstat looks at the link itself; stat would follow it and report the target's type.
  struct stat lst {};
  ::lstat(link.c_str(), &lst);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(bytes_of(target), "b");

  // A new file gets 0666 less the umask; no temporary file is left behind.
  std::string fresh = s.dir + "/novo.md";
  ASSERT_EQ(w.call(Json{{"path", fresh}, {"text", "c"}, {"options", lf}}).substr(0, 3), "ok ");
  // The umask can only be read by setting it, so a throwaway value is set and the old one put back
  // at once.
  mode_t mask = ::umask(022);
  ::umask(mask);
  ::stat(fresh.c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0666u & ~mask);
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(s.dir)) (void)e, ++entries;
  // The script, the link's target, the link and the new file; a temporary file left by any of the
  // saves would make five.
  EXPECT_EQ(entries, 4u);
}

// Refusals must name the path as given. The rows mix errors of the file system with options
// rejected while the arguments are decoded.
TEST(FileWrite, RefusesWithThePartsTexts) {
  Scratch s;
  Writer w;
  Json lf{{"encoding", "utf8"}, {"eol", "lf"}, {"finalNewline", false}};
  std::string file = s.put("a.md", "x");
  std::string sub = s.dir + "/pasta";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  struct Case {
    Json payload;
    std::string answer;
  } cases[] = {
      {Json{{"path", file}, {"text", "x"}, {"options", {{"encoding", "binary"}, {"eol", "lf"}, {"finalNewline", false}}}},
       "err `" + file + "` é binário e abriu somente leitura"},
      // A file replaced by a folder between the read and the save.
      {Json{{"path", sub}, {"text", "x"}, {"options", lf}}, "err não foi possível gravar `" + sub + "`: Is a directory"},
      {Json{{"path", s.dir + "/falta/x.md"}, {"text", "x"}, {"options", lf}},
       "err não foi possível gravar `" + s.dir + "/falta/x.md`: No such file or directory"},
      {Json{{"path", file}, {"text", "x"}, {"options", {{"encoding", "latin1"}, {"eol", "lf"}, {"finalNewline", false}}}},
       "err invalid args `options` for command `file_write`: unknown variant `latin1`, expected one of `utf8`, `utf8-bom`, `binary`"},
      {Json{{"path", file}, {"text", "x"}, {"options", {{"encoding", "utf8"}, {"eol", "lf"}}}},
       "err invalid args `options` for command `file_write`: missing field `finalNewline`"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.call(c.payload), c.answer) << json_dump(c.payload);
  // Three of the refused writes aimed at this file with the same text "x", so this shows that it
  // is still there with nothing added, such as a line end.
  EXPECT_EQ(bytes_of(file), "x");
}

// What a save may do to a file depends on who may write what: it replaces the file only
// when nothing of it is lost, rewrites it in place when replacing would lose its owner,
// group or other links, and never touches a file the user may not write.
TEST(FileWrite, TheSaveTableAsAnUnprivilegedUser) {
  // Each row builds one file with its owner, links and folder mode, then saves it as the
  // unprivileged user and compares the state before and after.
  auto user = nv::testing::unprivileged_user();
  ASSERT_TRUE(user);
  Scratch s;
  nv::testing::give_to_unprivileged_user(s.dir);
  enum class How { Replaced, InPlace, Refused, Created };
  // The rows are filled by position, so the order of these fields matters. A mode of 0 means that
  // no file exists before the save.
  struct Case {
    std::string name;
    unsigned mode;
    bool root_owned = false;  // owner root: only a test run as root can make it
    bool root_group = false;  // the user's file in root's group
    bool hard_link = false;   // a second name for the file
    bool folder_read_only = false;
    How how = How::Replaced;
  };
  // In "de-root.txt" the user owns the folder and could put another file under that name; the
  // refusal follows from the file's own mode. In "pasta-fechada.txt" the file is writable but its
  // folder takes no new entry, which leaves rewriting in place.
  const Case cases[] = {
      {"proprio.txt", 0640},
      {"executavel.sh", 0750},
      {"somente-leitura.txt", 0444, false, false, false, false, How::Refused},
      {"de-root.txt", 0644, true, false, false, false, How::Refused},
      {"de-root-aberto.txt", 0666, true, false, false, false, How::InPlace},
      {"grupo-root.txt", 0664, false, true, false, false, How::InPlace},
      {"com-vinculo.txt", 0644, false, false, true, false, How::InPlace},
      {"pasta-fechada.txt", 0644, false, false, false, true, How::InPlace},
      {"novo.txt", 0, false, false, false, false, How::Created},
      {"novo-na-pasta-fechada.txt", 0, false, false, false, true, How::Refused},
  };
  struct Before {
    std::string path, link;
    struct stat st{};
  };
  std::vector<Before> before;
  for (const auto& c : cases) {
    if ((c.root_owned || c.root_group) && !user->other) {
      // An empty entry keeps before and cases at the same indexes; the loop below skips it by its
      // empty path.
      before.push_back({});
      continue;
    }
    // A folder for each row, so closing one does not affect the others and the leftover count sees
    // only that row's files.
    std::string dir = s.dir + "/" + c.name + ".d";
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
    nv::testing::give_to_unprivileged_user(dir);
    Before b{dir + "/" + c.name, "", {}};
    if (c.how != How::Created && !(c.folder_read_only && c.mode == 0)) {
      EXPECT_EQ(write_file_atomic(b.path, "antigo\n", c.mode), "");
      ::chmod(b.path.c_str(), c.mode);
      // Ownership is set after the content and mode, and the stat comes last, so the recorded
      // inode, owner and group are those the save will meet.
      if (!c.root_owned) nv::testing::give_to_unprivileged_user(b.path);
      if (c.root_group) {
        EXPECT_EQ(::chown(b.path.c_str(), user->uid, 0), 0);
      }
      if (c.hard_link) {
        b.link = dir + "/outro-nome.txt";
        EXPECT_EQ(::link(b.path.c_str(), b.link.c_str()), 0);
      }
      ::stat(b.path.c_str(), &b.st);
    }
    // Closed only now, since the file and its second name could not be created in it otherwise.
    if (c.folder_read_only) ::chmod(dir.c_str(), 0555);
    before.push_back(b);
  }
  nv::testing::as_unprivileged_user([&] {
    Writer w;
    Json lf{{"encoding", "utf8"}, {"eol", "lf"}, {"finalNewline", true}};
    mode_t mask = ::umask(022);
    ::umask(mask);
    for (std::size_t i = 0; i < before.size(); ++i) {
      const Case& c = cases[i];
      const Before& b = before[i];
      if (b.path.empty()) continue;
      SCOPED_TRACE(c.name);
      std::string answer = w.call(Json{{"path", b.path}, {"text", "novo"}, {"options", lf}});
      struct stat st{};
      bool exists = ::stat(b.path.c_str(), &st) == 0;
      switch (c.how) {
        case How::Refused:
          EXPECT_EQ(answer, "err não foi possível gravar `" + b.path + "`: Permission denied");
          // A refused save of an existing file must leave content, inode and owner as they were; a
          // refused new file must not appear at all.
          if (c.mode) {
            EXPECT_EQ(bytes_of(b.path), "antigo\n");
            EXPECT_EQ(st.st_ino, b.st.st_ino);
            EXPECT_EQ(st.st_uid, b.st.st_uid);
          } else {
            EXPECT_FALSE(exists);
          }
          break;
        case How::Created:
          EXPECT_EQ(answer.substr(0, 3), "ok ") << answer;
          EXPECT_EQ(bytes_of(b.path), "novo\n");
          EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
          break;
        case How::Replaced:
        case How::InPlace:
          EXPECT_EQ(answer.substr(0, 3), "ok ") << answer;
          EXPECT_EQ(bytes_of(b.path), "novo\n");
          EXPECT_EQ(st.st_mode & 07777, c.mode);
          EXPECT_EQ(st.st_uid, b.st.st_uid);
          EXPECT_EQ(st.st_gid, b.st.st_gid);
          // Replaced whole where nothing is lost, so a reader never sees half a file.
          EXPECT_EQ(st.st_ino != b.st.st_ino, c.how == How::Replaced);
          if (!b.link.empty()) {
            // The second name shares the inode, so it shows the new text only if the file was
            // rewritten in place; after a replacement it would still hold the old one.
            EXPECT_EQ(bytes_of(b.link), "novo\n");
          }
          break;
      }
      // No temporary file is left beside it.
      std::size_t entries = 0;
      for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(b.path).parent_path())) (void)e, ++entries;
      // The file itself if it exists, plus its second name: 2 for the hard-link row, 0 for the new
      // file refused in a closed folder.
      EXPECT_EQ(entries, (exists ? 1u : 0u) + (b.link.empty() ? 0u : 1u));
    }
  });
  // Closed folders are opened again so that their entries can be removed with the scratch folder,
  // whose destructor restores only the top level.
  for (const auto& b : before)
    if (!b.path.empty()) ::chmod(std::filesystem::path(b.path).parent_path().c_str(), 0755);
}
