#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "src/app/dispatcher.h"
#include "src/files/commands.h"
#include "src/files/read.h"

using namespace nv;
using namespace nv::app;

namespace {

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/nv-files-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    ::chmod(dir.c_str(), 0755);
    remove_tree(dir);
  }
  std::string put(const std::string& name, const std::string& bytes, unsigned mode = 0644) {
    std::string p = dir + "/" + name;
    EXPECT_EQ(write_file_atomic(p, bytes, 0644), "");
    ::chmod(p.c_str(), mode);
    return p;
  }
};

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
  Json read(const std::string& path) {
    std::string r = call(Json{{"path", path}});
    EXPECT_EQ(r.substr(0, 3), "ok ") << r;
    return r.size() > 3 ? Json::parse(r.substr(3)) : Json();
  }
};

}  // namespace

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
  for (const auto& c : cases) {
    auto d = nv::files::text_decode(c.bytes);
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.encoding, c.encoding) << c.name;
    EXPECT_EQ(d.eol, c.eol) << c.name;
    EXPECT_EQ(d.final_newline, c.final_newline) << c.name;
  }
}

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
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "encoding", "eol", "finalNewline", "mtime", "readonly"})) << c.name;
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(j["mtime"].get<std::uint64_t>(), static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000) << c.name;
    j.erase("mtime");
    EXPECT_EQ(json_dump(j), c.answer_without_mtime) << c.name;
  }
}

TEST(FileRead, FollowsLinksAndReadsLargeFilesWhole) {
  Scratch s;
  Reader r;
  std::string big(3 * 1024 * 1024 + 7, 'x');
  std::string target = s.put("big.txt", big);
  std::string link = s.dir + "/link.txt";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Json j = r.read(link);
  EXPECT_EQ(j["text"].get<std::string>().size(), big.size());
  EXPECT_EQ(j["encoding"], "utf8");
}

TEST(FileRead, ModificationBeforeTheEpochReadsAsZero) {
  Scratch s;
  Reader r;
  std::string p = s.put("old.md", "velho");
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(r.read(p)["mtime"], 0);
  struct timespec later[2] = {{1700000000, 987654321}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
  EXPECT_EQ(r.read(p)["mtime"], 1700000000987ULL);
}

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
  if (::geteuid() != 0) {
    std::string secret = s.put("secreto.md", "x", 0000);
    EXPECT_EQ(r.call(Json{{"path", secret}}), "err não foi possível ler `" + secret + "`: Permission denied");
  }
}
