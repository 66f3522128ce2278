#include "src/app/page_link.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <functional>
#include <string>
#include <vector>

using nv::app::PageLink;

namespace {

struct Call {
  std::uint64_t page;
  std::string message;
  PageLink::Reply reply;
};

// A link on a private main context, and a peer standing for a web process.
class PageLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    std::string why;
    link_ = PageLink::open([this](std::uint64_t page, std::string_view m, PageLink::Reply r) {
      calls_.push_back({page, std::string(m), std::move(r)});
    }, &why, ::testing::TempDir());
    ASSERT_TRUE(link_) << why;
  }
  void TearDown() override {
    for (int fd : peers_) ::close(fd);
    link_.reset();
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  int connect_peer() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, link_->socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    peers_.push_back(fd);
    return fd;
  }
  void put(int fd, const std::string& bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

  // Turns the link's loop until `done`; false if it never happens.
  bool turn_until(const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      if (!g_main_context_iteration(ctx_, FALSE)) ::usleep(100);
    }
    return done();
  }
  // Reads one line from a peer while the link's loop turns; nullopt at the end of the stream.
  std::optional<std::string> read_line(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string& buf = pending_[fd];
    bool ended = false;
    bool whole = buf.find('\n') != std::string::npos;
    turn_until([&] {
      char b[65536];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n > 0) {
        whole = std::memchr(b, '\n', n) != nullptr;
        buf.append(b, n);
      }
      if (n == 0) ended = true;
      return ended || whole;
    });
    auto nl = buf.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    return line;
  }

  GMainContext* ctx_ = nullptr;
  std::unique_ptr<PageLink> link_;
  std::vector<Call> calls_;
  std::vector<int> peers_;
  std::map<int, std::string> pending_;
};

TEST_F(PageLinkTest, CallsReachTheDispatcherAndAnswersGoBackFramed) {
  int fd = connect_peer();
  // The token and two calls, cut at awkward places.
  std::string all = link_->token() + "\nC 7 1 {\"cmd\":\"fs_read\",\"args\":{}}\nC 7 2 {\"cmd\":\"x\",\"args\":{\"a\":\"b c\"}}\n";
  put(fd, all.substr(0, 10));
  for (int i = 0; i < 5; ++i) g_main_context_iteration(ctx_, FALSE);
  EXPECT_EQ(link_->connections(), 0);
  put(fd, all.substr(10, 70));
  put(fd, all.substr(80));
  ASSERT_TRUE(turn_until([&] { return calls_.size() == 2; }));
  EXPECT_EQ(link_->connections(), 1);
  EXPECT_EQ(calls_[0].page, 7u);
  EXPECT_EQ(calls_[0].message, "{\"cmd\":\"fs_read\",\"args\":{}}");
  EXPECT_EQ(calls_[1].message, "{\"cmd\":\"x\",\"args\":{\"a\":\"b c\"}}");

  // Answers in any order; an error is its text as a JSON string, newlines escaped.
  calls_[1].reply(false, "linha 1\nlinha \"2\"");
  calls_[0].reply(true, "{\"text\":\"olá\"}");
  EXPECT_EQ(read_line(fd), "R 7 2 0 \"linha 1\\nlinha \\\"2\\\"\"");
  EXPECT_EQ(read_line(fd), "R 7 1 1 {\"text\":\"olá\"}");
}

TEST_F(PageLinkTest, PeersWithoutTheTokenOrWithBadLinesAreDropped) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& token)> bytes;
  };
  const std::vector<Case> cases = {
      {"wrong token", [](const std::string& t) { return std::string(t.size(), 'a') + "\nC 1 1 {}\n"; }},
      {"token's prefix", [](const std::string& t) { return t.substr(0, 10) + "\nC 1 1 {}\n"; }},
      {"no token, a call", [](const std::string&) { return std::string("C 1 1 {}\n"); }},
      {"endless first line", [](const std::string&) { return std::string(4096, 'x'); }},
      {"unknown line after the token", [](const std::string& t) { return t + "\nZ 1 1 {}\n"; }},
      {"call without an id", [](const std::string& t) { return t + "\nC 1 {}\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_peer();
    put(fd, c.bytes(link_->token()));
    EXPECT_EQ(read_line(fd), std::nullopt);  // the link closed it
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(link_->connections(), 0);
  }
}

TEST_F(PageLinkTest, ALargeAnswerNeverBlocksTheLoopAndArrivesWhole) {
  int fd = connect_peer();
  put(fd, link_->token() + "\nC 3 9 {}\n");
  ASSERT_TRUE(turn_until([&] { return calls_.size() == 1; }));
  std::string big = "\"" + std::string(8 << 20, 'z') + "\"";
  // The peer reads nothing yet: the reply must return at once, keeping what the socket
  // did not take.
  calls_[0].reply(true, big);
  auto line = read_line(fd);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), big.size() + 8);
  EXPECT_EQ(*line, "R 3 9 1 " + big);
}

TEST_F(PageLinkTest, AnswersAfterThePeerOrTheLinkWentAwayAreDropped) {
  int fd = connect_peer();
  put(fd, link_->token() + "\nC 1 1 {}\nC 1 2 {}\n");
  ASSERT_TRUE(turn_until([&] { return calls_.size() == 2; }));
  ::close(fd);
  peers_.clear();
  ASSERT_TRUE(turn_until([&] { return link_->connections() == 0; }));
  calls_[0].reply(true, "1");

  std::string dir = std::filesystem::path(link_->socket_path()).parent_path();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  link_.reset();
  calls_[1].reply(true, "2");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
