/*
 * Drives a PageLink through real Unix sockets on a single thread. Test peers write raw bytes, and
 * the link moves only when a test turns its private context. Incoming calls are stored with their
 * replies, so tests can answer later, in any order, or after the peer has gone. The cases cover
 * framing, rejected peers, answers larger than the socket buffer, byte answers and clean-up.
 */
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
    // Pushed before open, which attaches its sources to the thread-default context. TearDown pops
    // it only after the link is gone.
    g_main_context_push_thread_default(ctx_);
    std::string why;
    link_ = PageLink::open([this](std::uint64_t page, std::string_view m, PageLink::Reply r) {
      // The message is copied because the string_view is only borrowed for the call.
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
    // Connecting succeeds without turning the loop: the kernel queues the peer until accept_all
    // runs.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    peers_.push_back(fd);
    return fd;
  }
  void put(int fd, const std::string& bytes) { ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

  // Turns the link's loop until `done`; false if it never happens.
  bool turn_until(const std::function<bool()>& done) {
    // Sleeps only when nothing was dispatched, so a condition that never comes true gives up after
    // about two seconds of idle waiting (20000 times 100 µs).
    for (int i = 0; i < 20000 && !done(); ++i) {
      if (!g_main_context_iteration(ctx_, FALSE)) ::usleep(100);
    }
    return done();
  }
  // Reads one line from a peer while the link's loop turns; nullopt at the end of the stream.
  std::optional<std::string> read_line(int fd) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Bytes read past the wanted line stay here per descriptor, for the next read_line or
    // read_bytes.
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

  // Reads exactly `n` bytes (after what read_line kept) while the link's loop turns.
  std::string read_bytes(int fd, std::size_t n) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string& buf = pending_[fd];
    turn_until([&] {
      char b[65536];
      ssize_t got = ::read(fd, b, sizeof b);
      if (got > 0) buf.append(b, got);
      // Stops at `n` bytes or at the end of the stream, so a short result shows up in the caller's
      // size check.
      return buf.size() >= n || got == 0;
    });
    std::string out = buf.substr(0, n);
    buf.erase(0, out.size());
    return out;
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
  // Ten characters are only part of the 64-character token, so the peer is not counted yet.
  EXPECT_EQ(link_->connections(), 0);
  // This piece ends at offset 80. The token and its newline fill 65, so the cut falls 15
  // characters into the first call.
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
  // The wrong token has the right length, so it is refused on its content, not its size. The 4096
  // characters without a newline pass the 256 limit. In the last case page 1 is read, but "{}" is
  // not a number, so the id fails.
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
  // 8 MiB of text plus its two quotes.
  std::string big = "\"" + std::string(8 << 20, 'z') + "\"";
  // The peer reads nothing yet: the reply must return at once, keeping what the socket
  // did not take.
  calls_[0].reply(true, big);
  auto line = read_line(fd);
  ASSERT_TRUE(line);
  // The prefix "R 3 9 1 " adds eight characters; read_line has already removed the newline.
  EXPECT_EQ(line->size(), big.size() + 8);
  EXPECT_EQ(*line, "R 3 9 1 " + big);
}

TEST_F(PageLinkTest, BytesAnswersComeAsTheyAreBetweenTheLinesInTheirOrder) {
  struct BytesCall {
    std::uint64_t page;
    std::string message;
    nv::app::BytesResponder reply;
  };
  std::vector<BytesCall> bytes_calls;
  link_->set_bytes_handler([&](std::uint64_t page, std::string_view m, nv::app::BytesResponder r) {
    bytes_calls.push_back({page, std::string(m), std::move(r)});
  });
  int fd = connect_peer();
  // One C call sits among three D calls, so both handlers are used on the same connection.
  put(fd, link_->token() + "\nD 4 1 {\"cmd\":\"plugin:image|rgba\",\"args\":{\"rid\":1}}\nC 4 2 {}\nD 4 3 {}\nD 4 4 {}\n");
  ASSERT_TRUE(turn_until([&] { return bytes_calls.size() == 3 && calls_.size() == 1; }));
  EXPECT_EQ(bytes_calls[0].page, 4u);
  EXPECT_EQ(bytes_calls[0].message, "{\"cmd\":\"plugin:image|rgba\",\"args\":{\"rid\":1}}");

  // Pixels of every byte value, newlines included, more than the socket takes at once;
  // the caller lets go of them at once: the link keeps them until they are sent.
  std::string pixels(12 << 20, '\0');
  // Multiplying by 7 runs through all 256 values, but alone it would repeat identically in every
  // 4096-byte block. Adding i / 4096 starts block 0 at 0 and block 1 at 1, so a lost or swapped
  // block is noticed.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>((i * 7 + i / 4096) & 255);
  bool released = false;
  // The custom deleter records the moment the last reference is dropped.
  auto held = std::shared_ptr<const std::string>(new std::string(pixels), [&](const std::string* p) {
    released = true;
    delete p;
  });
  bytes_calls[0].reply(true, "", {held->data(), held->size(), held});
  held.reset();
  // Only the link's queue holds the pixels now, and 12 MiB does not fit in the socket at once, so
  // they must still be alive.
  EXPECT_FALSE(released);
  calls_[0].reply(true, "{\"depois\":true}");
  // A failed D call comes back as an R line, while the empty success after it comes back as a B
  // line with length 0 and no body.
  bytes_calls[1].reply(false, "imagem desconhecida", {});
  bytes_calls[2].reply(true, "", {});

  EXPECT_EQ(read_line(fd), "B 4 1 " + std::to_string(pixels.size()));
  std::string got = read_bytes(fd, pixels.size());
  EXPECT_EQ(got.size(), pixels.size());
  EXPECT_TRUE(got == pixels);
  // Answers arrive in the order they were given. This one was queued behind the pixels and must
  // not cut into them.
  EXPECT_EQ(read_line(fd), "R 4 2 1 {\"depois\":true}");
  EXPECT_EQ(read_line(fd), "R 4 3 0 \"imagem desconhecida\"");
  EXPECT_EQ(read_line(fd), "B 4 4 0");
  // Later lines can only be sent once the pixel piece has left the queue, so its owner has been
  // released by now.
  EXPECT_TRUE(released);
}

TEST_F(PageLinkTest, ABytesCallWithoutAHandlerIsAnsweredWithAnError) {
  int fd = connect_peer();
  put(fd, link_->token() + "\nD 2 5 {}\n");
  // No handler was set, so the link answers by itself and the connection stays open.
  EXPECT_EQ(read_line(fd), "R 2 5 0 \"sem resposta em bytes\"");
}

TEST_F(PageLinkTest, AnswersAfterThePeerOrTheLinkWentAwayAreDropped) {
  int fd = connect_peer();
  put(fd, link_->token() + "\nC 1 1 {}\nC 1 2 {}\n");
  ASSERT_TRUE(turn_until([&] { return calls_.size() == 2; }));
  ::close(fd);
  // The descriptor is already closed; forgetting it keeps TearDown from closing the same number
  // again.
  peers_.clear();
  // The link notices the closed peer only when its loop turns and recv reports the end.
  ASSERT_TRUE(turn_until([&] { return link_->connections() == 0; }));
  calls_[0].reply(true, "1");

  // Copied out now, because socket_path returns a reference into the link that is reset below.
  std::string dir = std::filesystem::path(link_->socket_path()).parent_path();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  link_.reset();
  // The link no longer exists, so this reply must stop at its expired weak pointer.
  calls_[1].reply(true, "2");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
