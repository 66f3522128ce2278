// Loaded by WebKit into each of the window's web processes: gives the application's
// pages `window.__norvane_link`, whose `send(id, message)` writes the command message
// straight to the application over its private socket, and calls the page's
// `onreply(id, ok, text)` with each answer (and `onclosed()` if the socket ends). Pages
// of any other origin get nothing. Kept free of the application's own code: it lives
// in WebKit's process.
#include <errno.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <map>
#include <string>

namespace {

constexpr const char* kOrigin = "norvane://app/";

int sock = -1;
std::string in;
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
                    : a ? jsc_value_function_call(f, JSC_TYPE_VALUE, a, G_TYPE_NONE)
                        : jsc_value_function_call(f, G_TYPE_NONE);
      if (r) g_object_unref(r);
    }
    g_object_unref(f);
  }
  g_object_unref(link);
}

void closed() {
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

gboolean readable(gint fd, GIOCondition, gpointer) {
  char buf[64 * 1024];
  bool ended = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  // Answers that came with the end still reach their pages.
  std::size_t start = 0;
  for (;;) {
    auto nl = in.find('\n', start);
    if (nl == std::string::npos) break;
    answer(in.data() + start, nl - start);
    start = nl + 1;
  }
  in.erase(0, start);
  if (!ended || sock < 0) return sock < 0 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  closed();
  return G_SOURCE_REMOVE;
}

// send(id, message): false when the application's socket is gone, so the page takes
// WebKit's road instead.
gboolean send_call(JSCValue* id, JSCValue* message, gpointer page_ptr) {
  if (sock < 0 || !jsc_value_is_number(id) || !jsc_value_is_string(message)) return FALSE;
  guint64 page = GPOINTER_TO_SIZE(page_ptr);
  char* text = jsc_value_to_string(message);
  std::string line = "C " + std::to_string(page) + " " + std::to_string(static_cast<guint64>(jsc_value_to_double(id))) +
                     " " + text + "\n";
  g_free(text);
  return write_line(std::move(line)) ? TRUE : FALSE;
}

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
  jsc_context_set_value(ctx, "__norvane_link", link);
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
