/*
 * Serves calls from local peer processes over a Unix socket without blocking the main loop.
 * PageLink::open makes the token, the folder and the listening socket; accept_all then gives each
 * peer a Conn and a read watch. Incoming bytes go through read, which cuts them into lines, to
 * line, which checks the token and hands calls to the handlers. Answers return through write,
 * which queues Pieces that flush finishes sending. The conns list owns the connections, while
 * watches and replies hold weak pointers, so late answers find nothing and are dropped.
 */
#include "src/app/page_link.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <list>
#include <utility>

#include "base/json.h"
#include "base/lines.h"

namespace nv::app {

namespace {

// A peer that has not yet given the token gets this much room for it.
constexpr std::size_t kTokenLineMax = 256;

// Gives 32 random bytes as 64 hex digits. getrandom may be interrupted or return fewer bytes than
// asked, hence the loop; an empty result means failure, with errno left for open to report.
std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa3 becomes "a3".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Looks at every byte even after a difference, so the time taken does not tell how much of a guess
// was right. Only a wrong length returns early.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// GLib's descriptor sources take their callback through the generic source type.
GSourceFunc as_source_func(GUnixFDSourceFunc f) {
  return reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(f));
}

// Reads "<number> " from the front of `s`, advancing it.
bool take_number(std::string_view& s, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // "7 1 {}" yields 7 and leaves "1 {}". A missing number, one too large for 64 bits, or one
  // without a following space fails and leaves `s` as it was.
  if (ec != std::errc() || end == s.data() || end == s.data() + s.size() || *end != ' ') return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()) + 1);
  return true;
}

}  // namespace

// Something to send: a line of its own, or bytes kept by their owner.
struct Piece {
  std::string text;
  SharedBytes bytes;
  // Bytes already taken by the socket. If 60 of 100 are accepted, the next send starts at offset
  // 60 with 40 to go.
  std::size_t sent = 0;
  // The owner, not the size, selects the source, so a bytes piece must carry a non-null owner to
  // be sent.
  const char* data() const { return bytes.owner ? bytes.data : text.data(); }
  std::size_t size() const { return bytes.owner ? bytes.size : text.size(); }
};

// State of one peer. A watch id of 0 means no source, and fd turns to -1 on closing, which holders
// of a late reference must check.
struct Conn {
  int fd = -1;
  guint in_watch = 0;
  guint out_watch = 0;
  bool authenticated = false;
  LineFramer framer;
  std::deque<Piece> out;  // what the socket has not taken yet, in order
};

struct PageLink::Impl {
  OnCall on_call;
  OnBytesCall on_bytes;
  std::string dir;
  std::string path;
  std::string token;
  int listen_fd = -1;
  guint listen_watch = 0;
  std::list<std::shared_ptr<Conn>> conns;
  GMainContext* context = nullptr;

  guint watch(int fd, GIOCondition cond, GUnixFDSourceFunc fn, gpointer data) {
    GSource* src = g_unix_fd_source_new(fd, cond);
    g_source_set_callback(src, as_source_func(fn), data, nullptr);
    // The context keeps its own reference to the attached source, so ours is dropped right after.
    guint id = g_source_attach(src, context);
    g_source_unref(src);
    return id;
  }
  void unwatch(guint& id) {
    if (!id) return;
    // The id is looked up in this link's own context, since g_source_remove searches only the
    // default one. Zeroing it makes a second call do nothing.
    if (GSource* s = g_main_context_find_source_by_id(context, id)) g_source_destroy(s);
    id = 0;
  }

  // Watches go before the descriptor, so no source is left polling a number the system may reuse.
  // Removal from the list comes last because `c` may refer to the list's own element, as in ~Impl;
  // nothing may use `c` after it.
  void close(const std::shared_ptr<Conn>& c) {
    unwatch(c->in_watch);
    unwatch(c->out_watch);
    if (c->fd >= 0) ::close(c->fd);
    c->fd = -1;
    conns.remove(c);
  }

  void write(const std::shared_ptr<Conn>& c, std::string line) { write(c, Piece{std::move(line), {}, 0}); }

  // Straight to the socket when nothing waits before it; only the rest is kept, and sent
  // as the socket takes it.
  void write(const std::shared_ptr<Conn>& c, Piece piece) {
    if (c->fd < 0) return;
    bool idle = c->out.empty();
    c->out.push_back(std::move(piece));
    // A non-empty queue already has a watch that will send it. Sending directly here would put
    // this piece ahead of older ones.
    if (!idle || c->out_watch) return;
    if (!send_waiting(c)) return;
    if (c->out.empty()) return;
    // The source owns this pair and deletes it through the destroy callback. The weak pointer
    // keeps a waiting source from holding a closed connection alive.
    auto* pair = new std::pair<Impl*, std::weak_ptr<Conn>>(this, c);
    GSource* src = g_unix_fd_source_new(c->fd, G_IO_OUT);
    g_source_set_callback(
        src, as_source_func(+[](gint, GIOCondition, gpointer p) -> gboolean {
          auto* pr = static_cast<std::pair<Impl*, std::weak_ptr<Conn>>*>(p);
          auto conn = pr->second.lock();
          if (!conn) return G_SOURCE_REMOVE;
          return pr->first->flush(conn) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }),
        pair, [](gpointer p) { delete static_cast<std::pair<Impl*, std::weak_ptr<Conn>>*>(p); });
    c->out_watch = g_source_attach(src, context);
    g_source_unref(src);
  }

  // Sends what waits until the socket is full; false when the connection ended.
  bool send_waiting(const std::shared_ptr<Conn>& c) {
    while (!c->out.empty()) {
      Piece& p = c->out.front();
      // Finished pieces are dropped here, which also releases the owner of their bytes. Empty
      // pieces leave the same way without a send.
      if (p.sent == p.size()) {
        c->out.pop_front();
        continue;
      }
      ssize_t n = ::send(c->fd, p.data() + p.sent, p.size() - p.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A full socket is not a failure: the rest stays queued and the caller arranges a watch.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        close(c);
        return false;
      }
      p.sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The socket can take more; false once nothing is left (or the connection ended).
  bool flush(const std::shared_ptr<Conn>& c) {
    // Cleared first so that, if send_waiting closes the connection, close does not destroy the
    // source now running. Returning false ends it instead.
    guint watch = std::exchange(c->out_watch, 0);  // this source ends unless more waits
    bool more = send_waiting(c) && !c->out.empty();
    if (more) c->out_watch = watch;
    return more;
  }

  // One complete line from a peer; false when the peer must be dropped.
  bool line(const std::shared_ptr<Conn>& c, std::string_view text) {
    if (!c->authenticated) {
      if (!same_secret(text, token)) return false;
      c->authenticated = true;
      return true;
    }
    if (text.size() < 2 || (text.substr(0, 2) != "C " && text.substr(0, 2) != "D ")) return false;
    bool bytes = text[0] == 'D';
    text.remove_prefix(2);
    std::uint64_t page = 0, id = 0;
    // For "C 7 1 {...}" this takes page 7 and id 1, leaving the JSON text, which is passed on
    // unparsed.
    if (!take_number(text, page) || !take_number(text, id)) return false;
    // Replies may outlive both the connection and the link. They capture `this` as a raw pointer,
    // so the weak pointer must be locked before `this` is used: ~Impl releases the connections,
    // which makes the lock fail.
    std::weak_ptr<Conn> weak = c;
    if (bytes) {
      BytesResponder reply = [this, weak, page, id](bool ok, const std::string& error, SharedBytes answer) {
        auto conn = weak.lock();
        if (!conn || conn->fd < 0) return;
        std::string head = "R " + std::to_string(page) + " " + std::to_string(id);
        if (!ok) return write(conn, head + " 0 " + json_dump(Json(error)) + "\n");
        // Only the first letter differs from the error form: "R 4 1" becomes "B 4 1", followed by
        // the length.
        head[0] = 'B';
        std::size_t size = answer.size;
        write(conn, head + " " + std::to_string(size) + "\n");
        // The owner moves into the queue, keeping the bytes alive until they are sent. With size 0
        // the header line is the whole answer.
        if (size > 0) write(conn, Piece{{}, std::move(answer), 0});
      };
      if (on_bytes) on_bytes(page, text, std::move(reply));
      else reply(false, "sem resposta em bytes", {});
      return true;
    }
    Reply reply = [this, weak, page, id](bool ok, const std::string& answer) {
      auto conn = weak.lock();
      if (!conn || conn->fd < 0) return;
      std::string out = "R " + std::to_string(page) + " " + std::to_string(id) + (ok ? " 1 " : " 0 ");
      // A successful answer goes out as given, so it must be JSON without a raw newline; an error
      // is plain text and is quoted here.
      out += ok ? answer : json_dump(Json(answer));
      out += '\n';
      write(conn, std::move(out));
    };
    if (on_call) on_call(page, text, std::move(reply));
    return true;
  }

  // Reads what the socket holds; false when the connection ended.
  bool read(const std::shared_ptr<Conn>& c) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        // Having nothing more to read for now keeps the connection; any other error ends it.
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      for (auto& l : c->framer.push(std::string_view(buf, static_cast<std::size_t>(n)))) {
        if (!line(c, l)) return false;
        if (c->fd < 0) return false;  // a reply's write found it gone
      }
      // The token has 64 characters, so an unfinished first line beyond the limit cannot be it.
      // This bounds what an unauthenticated peer can make the framer hold.
      if (!c->authenticated && c->framer.pending() > kTokenLineMax) return false;
    }
  }

  void accept_all() {
    // Takes every waiting peer in one go. The listening socket is non-blocking, so the loop ends
    // with an error once none is left.
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Only this user's processes; the token then tells ours apart.
      struct ucred cred {};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ::close(fd);
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      conns.push_back(c);
      auto* pair = new std::pair<Impl*, std::weak_ptr<Conn>>(this, c);
      GSource* src = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
      g_source_set_callback(
          src, as_source_func(+[](gint, GIOCondition, gpointer p) -> gboolean {
            auto* pr = static_cast<std::pair<Impl*, std::weak_ptr<Conn>>*>(p);
            auto conn = pr->second.lock();
            if (!conn) return G_SOURCE_REMOVE;
            if (pr->first->read(conn)) return G_SOURCE_CONTINUE;
            // Cleared so close does not destroy the source being dispatched. If a reply's write
            // already closed the connection, the second close finds zero ids and fd -1 and changes
            // nothing.
            conn->in_watch = 0;  // this source ends with the return below
            pr->first->close(conn);
            return G_SOURCE_REMOVE;
          }),
          pair, [](gpointer p) { delete static_cast<std::pair<Impl*, std::weak_ptr<Conn>>*>(p); });
      c->in_watch = g_source_attach(src, context);
      g_source_unref(src);
    }
  }

  // Also cleans up after an open that failed halfway, so each step tests whether its resource
  // exists. The socket file goes before the folder, because rmdir needs it empty, and the context
  // goes last because unwatch searches it.
  ~Impl() {
    while (!conns.empty()) close(conns.front());
    unwatch(listen_watch);
    if (listen_fd >= 0) ::close(listen_fd);
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
    if (context) g_main_context_unref(context);
  }
};

PageLink::PageLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
PageLink::~PageLink() = default;

std::unique_ptr<PageLink> PageLink::open(OnCall on_call, std::string* error, const std::string& parent) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<PageLink> {
    if (error) *error = why;
    return nullptr;
  };
  auto impl = std::make_unique<Impl>();
  impl->on_call = std::move(on_call);
  // Takes a reference to the caller's context, given back in ~Impl. A caller wanting a private
  // context must push it before calling open.
  impl->context = g_main_context_ref_thread_default();
  impl->token = random_token();
  if (impl->token.empty()) return fail(std::string("sem bytes aleatórios: ") + std::strerror(errno));

  std::string base = parent;
  if (base.empty()) {
    const char* runtime = g_get_user_runtime_dir();  // falls back to the cache folder
    base = runtime && *runtime && g_file_test(runtime, G_FILE_TEST_IS_DIR) ? runtime : g_get_tmp_dir();
  }
  std::string tmpl = base + "/norvane-ponte-XXXXXX";
  // The XXXXXX is replaced in place, so tmpl then holds the real folder name. dir is set only on
  // success, so ~Impl never removes a folder that was not made.
  if (!g_mkdtemp_full(tmpl.data(), 0700)) return fail("pasta da ponte (" + base + "): " + std::strerror(errno));
  impl->dir = tmpl;
  std::string path = impl->dir + "/s";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters is the
  // longest path accepted.
  if (path.size() >= sizeof addr.sun_path) return fail("caminho da ponte longo demais: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listen_fd < 0) return fail(std::string("socket da ponte: ") + std::strerror(errno));
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("socket da ponte (" + path + "): " + std::strerror(errno));
  // Recorded only after bind has created the file, so a failed bind leaves ~Impl nothing to
  // unlink.
  impl->path = path;
  if (::listen(impl->listen_fd, 16) != 0) return fail(std::string("socket da ponte: ") + std::strerror(errno));

  // Moving the unique_ptr into PageLink does not move the Impl itself, so this pointer holds until
  // ~Impl removes the watch.
  Impl* raw = impl.get();
  impl->listen_watch = impl->watch(
      impl->listen_fd, G_IO_IN,
      [](gint, GIOCondition, gpointer p) -> gboolean {
        static_cast<Impl*>(p)->accept_all();
        return G_SOURCE_CONTINUE;
      },
      raw);
  return std::unique_ptr<PageLink>(new PageLink(std::move(impl)));
}

void PageLink::set_bytes_handler(OnBytesCall on_bytes) { impl_->on_bytes = std::move(on_bytes); }

const std::string& PageLink::socket_path() const { return impl_->path; }
const std::string& PageLink::token() const { return impl_->token; }

int PageLink::connections() const {
  int n = 0;
  for (auto& c : impl_->conns) n += c->authenticated ? 1 : 0;
  return n;
}

}  // namespace nv::app
