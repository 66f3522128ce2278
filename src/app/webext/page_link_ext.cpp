// Loaded by WebKit into each of the window's web processes: gives the application's
// pages `window.__norvane_link`, whose `send(id, message)` writes the command message
// straight to the application over its private socket, and calls the page's
// `onreply(id, ok, text)` with each answer (and `onclosed()` if the socket ends);
// `sendBytes(id, message)` asks for a command whose answer is bytes, which reach the
// page's `onbytes(id, buffer)` as an ArrayBuffer made over them, never as text (its
// failure comes to `onreply`). Pages of any other origin get nothing. Kept free of the application's own code: it lives
// in WebKit's process.
#include <errno.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr const char* kOrigin = "norvane://app/";

int sock = -1;
std::string in;
// A "B" answer whose bytes are still arriving: they go straight into a typed array the
// page's own JavaScript heap holds (memory from outside it cannot back an ArrayBuffer in
// WebKit's process), which no script sees until it is whole. Without the page, they are
// read and dropped.
struct Frame {
  bool active = false;
  guint64 page = 0, id = 0;
  JSCContext* ctx = nullptr;
  JSCValue* array = nullptr;
  std::size_t size = 0, have = 0;
  // Where the next byte goes; asked again each time, as JavaScriptCore may move it.
  char* next() const {
    return array ? static_cast<char*>(jsc_value_typed_array_get_data(array, nullptr)) + have : nullptr;
  }
};
Frame frame;
std::string out;
guint out_watch = 0;
guint in_watch = 0;
// Each of the application's pages in this process, by WebKit's page id.
std::map<guint64, JSCContext*> pages;

void page_call(guint64 page, const char* fn, JSCValue* a = nullptr, JSCValue* b = nullptr, JSCValue* c = nullptr) {
  auto it = pages.find(page);
  if (it == pages.end()) return;
  JSCValue* link = jsc_context_get_value(it->second, "__norvane_link");
  if (jsc_value_is_object(link)) {
    JSCValue* f = jsc_value_object_get_property(link, fn);
    if (jsc_value_is_function(f)) {
      JSCValue* r = c   ? jsc_value_function_call(f, JSC_TYPE_VALUE, a, JSC_TYPE_VALUE, b, JSC_TYPE_VALUE, c, G_TYPE_NONE)
                    : b ? jsc_value_function_call(f, JSC_TYPE_VALUE, a, JSC_TYPE_VALUE, b, G_TYPE_NONE)
                    : a ? jsc_value_function_call(f, JSC_TYPE_VALUE, a, G_TYPE_NONE)
                        : jsc_value_function_call(f, G_TYPE_NONE);
      if (r) g_object_unref(r);
    }
    g_object_unref(f);
  }
  g_object_unref(link);
}

void drop_frame() {
  if (frame.array) g_object_unref(frame.array);
  frame = Frame{};
}

void closed() {
  drop_frame();
  if (sock >= 0) ::close(sock);
  sock = -1;
  if (out_watch) g_source_remove(out_watch);
  out_watch = 0;
  if (in_watch) g_source_remove(in_watch);
  in_watch = 0;
  out.clear();
  std::map<guint64, JSCContext*> copy = pages;
  for (auto& [id, ctx] : copy) page_call(id, "onclosed");
}

gboolean flush(gint, GIOCondition, gpointer) {
  while (!out.empty()) {
    ssize_t n = ::send(sock, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
      out_watch = 0;
      closed();
      return G_SOURCE_REMOVE;
    }
    out.erase(0, static_cast<std::size_t>(n));
  }
  out_watch = 0;
  return G_SOURCE_REMOVE;
}

bool write_line(std::string line) {
  if (sock < 0) return false;
  if (out.empty()) {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::send(sock, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        closed();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (done == line.size()) return true;
    out.assign(line, done, std::string::npos);
  } else {
    out += line;
  }
  if (!out_watch) out_watch = g_unix_fd_add(sock, G_IO_OUT, flush, nullptr);
  return true;
}

// "R <page> <id> <0|1> <text>"
void answer(const char* p, std::size_t n) {
  std::string line(p, n);
  guint64 page = 0, id = 0;
  int ok = 0, used = 0;
  if (std::sscanf(line.c_str(), "R %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %d %n", &page, &id, &ok, &used) < 3 ||
      used == 0)
    return;
  auto it = pages.find(page);
  if (it == pages.end()) return;
  JSCContext* ctx = it->second;
  JSCValue* a = jsc_value_new_number(ctx, static_cast<double>(id));
  JSCValue* b = jsc_value_new_boolean(ctx, ok != 0);
  GBytes* bytes = g_bytes_new(line.data() + used, line.size() - static_cast<std::size_t>(used));
  JSCValue* c = jsc_value_new_string_from_bytes(ctx, bytes);
  g_bytes_unref(bytes);
  page_call(page, "onreply", a, b, c);
  g_object_unref(a);
  g_object_unref(b);
  g_object_unref(c);
}

// The page gets its bytes, a Uint8Array, if it is still the page that asked.
void bytes_answer() {
  Frame done = frame;
  frame = Frame{};
  auto it = pages.find(done.page);
  if (done.array && it != pages.end() && it->second == done.ctx) {
    JSCValue* id = jsc_value_new_number(done.ctx, static_cast<double>(done.id));
    page_call(done.page, "onbytes", id, done.array);
    g_object_unref(id);
  }
  if (done.array) g_object_unref(done.array);
}

// "B <page> <id> <length>": the bytes follow.
void bytes_begin(const char* p, std::size_t n) {
  std::string line(p, n);
  guint64 page = 0, id = 0, length = 0;
  int used = 0;
  if (std::sscanf(line.c_str(), "B %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT "%n", &page, &id,
                  &length, &used) < 3 || static_cast<std::size_t>(used) != line.size())
    return;
  frame.active = true;
  frame.page = page;
  frame.id = id;
  frame.size = static_cast<std::size_t>(length);
  auto it = pages.find(page);
  if (it != pages.end()) {
    frame.ctx = it->second;
    frame.array = jsc_value_new_typed_array(frame.ctx, JSC_TYPED_ARRAY_UINT8, frame.size);
  }
}

// Whole answers in `in`, in order; a frame's bytes leave `in` for the frame.
void take_answers() {
  std::size_t start = 0;
  for (;;) {
    if (frame.active) {
      std::size_t take = std::min(frame.size - frame.have, in.size() - start);
      if (char* to = frame.next(); to && take) std::memcpy(to, in.data() + start, take);
      frame.have += take;
      start += take;
      if (frame.have < frame.size) break;
      bytes_answer();
      continue;
    }
    auto nl = in.find('\n', start);
    if (nl == std::string::npos) break;
    if (in[start] == 'B') bytes_begin(in.data() + start, nl - start);
    else answer(in.data() + start, nl - start);
    start = nl + 1;
  }
  in.erase(0, start);
}

gboolean readable(gint fd, GIOCondition, gpointer) {
  char buf[64 * 1024];
  bool ended = false;
  for (;;) {
    // The rest of a frame's bytes go straight where they belong.
    char* direct = frame.active && in.empty() ? frame.next() : nullptr;
    ssize_t n = direct ? ::recv(fd, direct, frame.size - frame.have, 0) : ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (direct) {
        frame.have += static_cast<std::size_t>(n);
        if (frame.have == frame.size) bytes_answer();
      } else {
        in.append(buf, static_cast<std::size_t>(n));
        take_answers();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  // Answers that came with the end still reached their pages above.
  if (!ended || sock < 0) return sock < 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  closed();
  return G_SOURCE_REMOVE;
}

// send(id, message): false when the application's socket is gone, so the page takes
// WebKit's road instead.
gboolean send_line(char kind, JSCValue* id, JSCValue* message, gpointer page_ptr) {
  if (sock < 0 || !jsc_value_is_number(id) || !jsc_value_is_string(message)) return FALSE;
  guint64 page = GPOINTER_TO_SIZE(page_ptr);
  char* text = jsc_value_to_string(message);
  std::string line = std::string(1, kind) + " " + std::to_string(page) + " " + std::to_string(static_cast<guint64>(jsc_value_to_double(id))) +
                     " " + text + "\n";
  g_free(text);
  return write_line(std::move(line)) ? TRUE : FALSE;
}
gboolean send_call(JSCValue* id, JSCValue* message, gpointer page) { return send_line('C', id, message, page); }
gboolean send_bytes_call(JSCValue* id, JSCValue* message, gpointer page) { return send_line('D', id, message, page); }

void page_gone(gpointer page_ptr, GObject*) {
  auto it = pages.find(GPOINTER_TO_SIZE(page_ptr));
  if (it == pages.end()) return;
  g_object_unref(it->second);
  pages.erase(it);
}

void window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  guint64 id = webkit_web_page_get_id(page);
  auto it = pages.find(id);
  if (it != pages.end()) {
    g_object_unref(it->second);
    pages.erase(it);
  } else {
    g_object_weak_ref(G_OBJECT(page), page_gone, GSIZE_TO_POINTER(id));
  }
  const char* uri = webkit_frame_get_uri(frame);
  if (sock < 0 || !uri || !g_str_has_prefix(uri, kOrigin)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  pages[id] = ctx;
  JSCValue* link = jsc_value_new_object(ctx, nullptr, nullptr);
  JSCValue* send = jsc_value_new_function(ctx, "send", G_CALLBACK(send_call), GSIZE_TO_POINTER(id), nullptr,
                                          G_TYPE_BOOLEAN, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_value_object_set_property(link, "send", send);
  JSCValue* send_bytes = jsc_value_new_function(ctx, "sendBytes", G_CALLBACK(send_bytes_call), GSIZE_TO_POINTER(id),
                                                nullptr, G_TYPE_BOOLEAN, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_value_object_set_property(link, "sendBytes", send_bytes);
  jsc_context_set_value(ctx, "__norvane_link", link);
  g_object_unref(send_bytes);
  g_object_unref(send);
  g_object_unref(link);
}

}  // namespace

// The application hands over "(ss)": the socket's path and the token it expects first.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*, GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) return;
  const char* path = nullptr;
  const char* token = nullptr;
  g_variant_get(data, "(&s&s)", &path, &token);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return;
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
  sock = fd;
  write_line(std::string(token) + "\n");
  in_watch = g_unix_fd_add(sock, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_cleared), nullptr);
}
