#include "src/app/first_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace nv::app;

TEST(PageReferences, NamesTheOwnFilesAPageAndItsStylesNeed) {
  struct Case {
    const char* mime;
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The page as the bundler writes it: script first, then the style sheet.
      {"text/html; charset=utf-8",
       "<script type=\"module\" crossorigin src=\"/assets/index-A.js\"></script>\n"
       "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-B.css\">",
       {"/assets/index-A.js", "/assets/index-B.css"}},
      // Single quotes, a query and a fragment; repeats once.
      {"text/html", "<link href='/a.css?v=2'><script src='/a.js#x'></script><link href=\"/a.css\">",
       {"/a.css", "/a.js"}},
      // Outside addresses, relative ones, data and protocol-relative ones are not ours.
      {"text/html",
       "<a href=\"https://norvane.app/\"></a><img src=\"data:image/png;base64,AA\"><script src=\"x.js\"></script>"
       "<link href=\"//cdn.example/x.css\"><link href=\"/\">",
       {}},
      // An attribute that only ends in the name is another attribute.
      {"text/html", "<div data-src=\"/not.js\"></div><img src=\"/yes.png\">", {"/yes.png"}},
      // An unterminated value ends the scan without reading past the text.
      {"text/html", "<script src=\"/cut.js", {}},
      {"text/css",
       "@font-face{src:url(/assets/G.woff2) format(\"woff2\")}"
       "a{background:url( '/i.png' )}b{background:url(\"/j.svg#k\")}c{background:url(data:image/png;base64,AA)}",
       {"/assets/G.woff2", "/i.png", "/j.svg"}},
      {"text/css", "a{background:url(/open", {}},
      // Scripts and fonts name nothing the page needs first.
      {"text/javascript", "import(\"/assets/x.js\"); const u = 'url(/y.png)';", {}},
      {"font/woff2", "url(/z.woff2)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(page_references(c.mime, c.text), c.want) << c.text;
}

namespace {

// A table of files, counting how often each is read.
struct FakeTable {
  std::map<std::string, FirstPageFiles::File> files;
  std::map<std::string, int> reads;
  FirstPageFiles::Reader reader() {
    return [this](const std::string& path) -> std::optional<FirstPageFiles::File> {
      ++reads[path];
      auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

}  // namespace

TEST(FirstPageFiles, ExpandsThePageAndWhatItNamesEachOnceAndHandsEachOutOnce) {
  FakeTable table;
  table.files["/index.html"] = {"<script src=\"/a.js\"></script><link href=\"/s.css\"><link href=\"/gone.css\">",
                                "text/html"};
  table.files["/a.js"] = {"console.log(1)", "text/javascript"};
  // The style sheet names a font and, in a loop, the page itself.
  table.files["/s.css"] = {"@font-face{src:url(/f.woff2)} x{background:url(/index.html)}", "text/css"};
  table.files["/f.woff2"] = {"wOF2", "font/woff2"};
  table.files["/later.js"] = {"x", "text/javascript"};

  FirstPageFiles files;
  files.expand("/index.html", table.reader());
  for (const char* path : {"/index.html", "/a.js", "/s.css", "/f.woff2", "/gone.css"})
    EXPECT_EQ(table.reads[path], 1) << path;
  EXPECT_EQ(table.reads.count("/later.js"), 0u);

  auto js = files.take("/a.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->bytes, "console.log(1)");
  EXPECT_EQ(js->mime, "text/javascript");
  EXPECT_EQ(files.take("/f.woff2")->bytes, "wOF2");
  // Taken once: a reload reads the table again. Missing and unnamed files are not held.
  EXPECT_FALSE(files.take("/a.js"));
  EXPECT_FALSE(files.take("/gone.css"));
  EXPECT_FALSE(files.take("/later.js"));
}

TEST(FirstPageFiles, ATakeDuringTheExpansionWaitsForIt) {
  std::mutex gate;
  gate.lock();
  std::atomic<bool> reading{false};
  FirstPageFiles files;
  files.start("/index.html", [&](const std::string& path) -> std::optional<FirstPageFiles::File> {
    reading = true;
    std::lock_guard lk(gate);  // held until the taker is waiting
    if (path != "/index.html") return std::nullopt;
    return FirstPageFiles::File{"<p>", "text/html"};
  });
  while (!reading) std::this_thread::yield();
  // The expansion is held inside its read: a take now finds nothing expanded yet and
  // must wait for it rather than answer that the page is not among the files.
  std::optional<FirstPageFiles::File> got;
  std::atomic<bool> taking{false};
  std::thread taker([&] {
    taking = true;
    got = files.take("/index.html");
  });
  while (!taking) std::this_thread::yield();
  gate.unlock();
  taker.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "<p>");
}
