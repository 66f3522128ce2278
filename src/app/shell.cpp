/*
 * Puts the application's pages in GTK windows and answers what they ask for. A page's command
 * comes as a script message, over the page link or as a request to the custom scheme; plug-in
 * commands go to handlers kept here, the others to the dispatcher. Answers may come from any
 * thread and return through `run_on_main`, since GTK, WebKit and the window list belong to the
 * main thread. Events go the other way: they are queued per window and drained in batches into the
 * page's script. `init` has to succeed before `create_window`, and `run` then holds the main
 * thread until `quit`.
 */
#include "src/app/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "src/desktop/applog.h"
#include "src/app/first_page.h"
#include "src/app/launch.h"
#include "src/app/links.h"
#include "src/app/page_link.h"
#include "src/app/startup_marks.h"
#include "src/context/app_context.h"
#include "src/context/capability.h"
#include "src/context/embedded_assets.h"

namespace nv::app {

namespace {
// `kOrigin` is this scheme plus the host that `scheme_cb` serves pages for. The navigation rule,
// the page link checks and the cross-origin header all compare against or send it, so the scheme,
// the origin and that host have to change together.
constexpr const char* kScheme = "norvane";
constexpr const char* kOrigin = "norvane://app";
}  // namespace

// The callbacks receive a raw pointer to this object as their user data. That holds because
// `Shell::instance` never destroys the shell, so no signal or queued closure can outlive it.
struct Shell::Impl {
  bool initialised = false;
  std::shared_ptr<Dispatcher> dispatcher;
  std::map<std::string, PluginHandler> plugins;
  std::map<std::string, BytesHandler> byte_plugins;  // answers bytes; also in `plugins`, as JSON
  WebKitWebContext* context = nullptr;
  std::string page_link_dir;          // the web-process module's folder; empty: beside the executable
  std::unique_ptr<PageLink> page_link;  // null: the pages use WebKit's message road alone
  bool automation = false;  // a test drives the windows through WebKitWebDriver

  struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    bool loaded = false;
    std::string path;   // the page the window shows, reloaded after a crash
    int crashes = 0;    // web-process ends since the page last finished loading
  };
  std::vector<Window> windows;  // registration order; main thread only

  FirstPageFiles first_page;  // expanded while the window starts, served once
  bool holding = false;                   // main thread only
  std::vector<std::function<void()>> held;  // commands that came while holding
  EventQueues events;  // also the thread-safe list of open windows
  std::mutex template_mu;
  WindowSpec window_template;
  // Taken when the object is built, so the first call of `Shell::instance` has to come from the
  // thread that will run the GTK loop; `on_main_thread` compares against this value from then on.
  std::thread::id main_thread = std::this_thread::get_id();
  int exit_code = 0;

  // The pointer leads into the `windows` vector: opening a window can move its elements and
  // `on_destroy` erases one. Use it at once, and copy the label before calling anything that may
  // open or close windows. Null means that no such window is registered.
  Window* find(const std::string& label) {
    for (auto& w : windows)
      if (w.label == label) return &w;
    return nullptr;
  }
  Window* find_by_ucm(WebKitUserContentManager* ucm) {
    for (auto& w : windows)
      if (w.ucm == ucm) return &w;
    return nullptr;
  }
  // The page link knows a page only by WebKit's number for it, so the match asks each view for its
  // current number instead of storing one.
  Window* find_by_page(guint64 page) {
    for (auto& w : windows)
      if (w.view && webkit_web_view_get_page_id(w.view) == page) return &w;
    return nullptr;
  }
  Window* find_by_view(WebKitWebView* v) {
    for (auto& w : windows)
      if (w.view == v) return &w;
    return nullptr;
  }
};

Shell& Shell::instance() {
  // Allocated and left alone on purpose: a static object would be destroyed at exit while
  // background threads or GTK callbacks could still reach it.
  static Shell* s = new Shell();  // lives for the whole process
  return *s;
}

Shell::Shell() : impl_(std::make_unique<Impl>()) {}

bool Shell::initialised() const { return impl_->initialised; }

void Shell::set_dispatcher(std::shared_ptr<Dispatcher> d) { impl_->dispatcher = std::move(d); }
std::shared_ptr<Dispatcher> Shell::dispatcher() const { return impl_->dispatcher; }
void Shell::hold_commands() { impl_->holding = true; }

// Runs on the main thread, like the code that fills the list. Commands run in the order they
// arrived.
void Shell::release_commands() {
  impl_->holding = false;
  // The list is taken out before anything runs, and holding is already off: a held command that
  // leads to another one finds it dispatched directly, and nothing is appended to the vector being
  // walked.
  auto held = std::move(impl_->held);
  impl_->held.clear();
  for (auto& run : held) run();
}

void Shell::set_plugin_handler(const std::string& key, PluginHandler h) { impl_->plugins[key] = std::move(h); }

// Registers the handler twice, so the same command works on the roads that carry raw bytes and on
// the one that carries JSON. A later `set_plugin_handler` with the same key replaces the JSON form
// alone.
void Shell::set_plugin_bytes_handler(const std::string& key, BytesHandler h) {
  impl_->byte_plugins[key] = h;
  // The message road carries JSON only: the bytes as a list of their values.
  impl_->plugins[key] = [h](const std::string& window, const Json& args, Responder respond) {
    h(window, args, [respond](bool ok, const std::string& error, SharedBytes bytes) {
      if (!ok) return respond(false, error);
      std::string text = "[";
      // Each byte needs at most three digits and a comma, so four characters a byte plus the two
      // brackets is enough and the text never grows while it is filled.
      text.reserve(bytes.size * 4 + 2);
      for (std::size_t i = 0; i < bytes.size; ++i) {
        // The cast to unsigned matters where `char` is signed: the bytes 0x00 and 0xFF have to
        // give `[0,255]`, while without it the second would come out as -1.
        if (i > 0) text.push_back(',');
        text += std::to_string(static_cast<unsigned char>(bytes.data[i]));
      }
      text.push_back(']');
      respond(true, text);
    });
  };
}

// On the main thread the work is done before this returns; from any other thread it is only
// queued, and the caller gets no sign of when it ran. Closures must therefore own what they use,
// and a caller on the main thread must expect the effects at once, inside its own call.
void Shell::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Always through the main loop: g_main_context_invoke would run the work on the
  // calling thread whenever no loop holds the context (before the main loop starts or
  // after it ends), and GTK and WebKit must only be called from the main thread.
  auto* boxed = new std::function<void()>(std::move(fn));
  // The default priority, higher than the usual one for idle work, keeps answers and events from
  // waiting behind redraws. The last function frees the closure once GLib drops the source, after
  // it has run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

// The string is moved to the heap first and its address read afterwards: a short string keeps its
// characters inside the object itself, so a pointer taken before the move would be left behind.
// GLib deletes the string with the last reference to the bytes.
GBytes* bytes_of(std::string s) {
  auto* heap = new std::string(std::move(s));
  return g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                    heap);
}

// Takes over `bytes`.
void finish_request_bytes(WebKitURISchemeRequest* req, int status, const std::string& mime, GBytes* bytes,
                          bool with_csp, bool ipc) {
  // The stream and the response hold their own references, which is why all three objects can be
  // released right after the request is finished, while WebKit may still be reading.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header map replaces the response's own, so the type goes in it too: under
  // "nosniff" a style sheet without its type is dropped.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // The policy is sent with HTML documents only, as the callers decide: it governs a document, and
  // scripts, styles and images are loaded under the policy of the page that asks for them.
  if (with_csp)
    soup_message_headers_append(headers, "Content-Security-Policy", context::content_security_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (ipc) {
    // The page (norvane://app) posts to norvane://ipc: only our own origin may.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
  }
  // The response takes over the header object, so it must not be released here as the others are.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_request(WebKitURISchemeRequest* req, int status, const std::string& mime, std::string body,
                    bool with_csp, bool ipc = false) {
  finish_request_bytes(req, status, mime, bytes_of(std::move(body)), with_csp, ipc);
}

// The bytes for WebKit, still held by their owner.
GBytes* shared_gbytes(SharedBytes b) {
  // An empty or ownerless value becomes a valid empty body, so the answer is still a normal one
  // with length zero.
  if (!b.owner || b.size == 0) return g_bytes_new(nullptr, 0);
  // A heap copy of the shared pointer travels with the bytes as their free-function argument. The
  // pixels are not copied, and their owner is let go only when WebKit has dropped its last
  // reference.
  auto* keep = new std::shared_ptr<const void>(std::move(b.owner));
  return g_bytes_new_with_free_func(b.data, b.size, [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); },
                                    keep);
}

// A request without a body has no stream and gives an empty string.
std::string read_stream(GInputStream* in) {
  std::string out;
  if (!in) return out;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    // Zero is the end of the stream and a negative count a failed read; both end the loop and what
    // was read so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// A plug-in command whose answer is bytes, after the capability check of the other roads.
static void serve_bytes(Shell::Impl* impl, const std::string& window, const std::string& cmd, const Json& args,
                        BytesResponder respond) {
  // The permission check comes before the lookup, so a refused window gets the refusal text
  // whether or not the command exists.
  if (auto refusal = context::plugin_command_check(window, cmd, args)) return respond(false, *refusal, {});
  // A withheld command is treated exactly like an unregistered one: the lookup is skipped and the
  // same "not allowed" answer follows.
  auto it = context::plugin_command_withheld(cmd) ? impl->byte_plugins.end() : impl->byte_plugins.find(cmd);
  if (it == impl->byte_plugins.end()) return respond(false, cmd + " not allowed", {});
  it->second(window, args, std::move(respond));
}

// Asked over the raw road: the body is the command's JSON arguments; the answer is the
// bytes themselves.
static void serve_ipc_bytes(Shell::Impl* impl, WebKitURISchemeRequest* req, const std::string& cmd) {
  std::string window;
  // The window is taken from the web view that made the request, not from anything in the body, so
  // a page cannot name another window. With no match the label stays empty and goes to the
  // capability check like that.
  if (auto* w = impl->find_by_view(webkit_uri_scheme_request_get_web_view(req))) window = w->label;
  std::string body = read_stream(webkit_uri_scheme_request_get_http_body(req));
  // A command without arguments may send no body at all; it then gets an empty object, as if `{}`
  // had been posted.
  Json args = Json::object();
  if (!body.empty()) {
    try {
      args = Json::parse(body);
    } catch (const std::exception&) {
      finish_request(req, 400, "text/plain; charset=utf-8", "mensagem inválida", false, true);
      return;
    }
  }
  // The handler may answer long after this function returns, so the request is kept alive until
  // the closure on the main thread finishes it. The responder has to be called exactly once: a
  // second call would finish and release the request again, and no call would leave the page
  // waiting.
  g_object_ref(req);
  serve_bytes(impl, window, cmd, args, [req](bool ok, const std::string& error, SharedBytes bytes) {
    Shell::instance().run_on_main([req, ok, error, bytes = std::move(bytes)]() mutable {
      if (ok)
        finish_request_bytes(req, 200, "application/octet-stream", shared_gbytes(std::move(bytes)), false, true);
      else
        finish_request(req, 400, "text/plain; charset=utf-8", error, false, true);
      g_object_unref(req);
    });
  });
}

// Raw-body commands arrive as POST norvane://app/ipc/<command>.
static void serve_ipc(Shell::Impl* impl, WebKitURISchemeRequest* req, const std::string& cmd) {
  // The page's origin has the host `app`, so a post to the `ipc` host is cross-origin and the
  // browser engine may ask first with OPTIONS. That question gets an empty 204 with the allowing
  // headers and never reaches a command.
  if (const char* m = webkit_uri_scheme_request_get_http_method(req); m && std::string(m) == "OPTIONS") {
    finish_request(req, 204, "text/plain; charset=utf-8", "", false, true);
    return;
  }
  if (starts_with(cmd, "plugin:")) return serve_ipc_bytes(impl, req, cmd);
  // Unlike the message road, the body stays as raw bytes in `body` and is not parsed here; what
  // would be JSON arguments elsewhere has to come in the headers or in those bytes.
  Invocation inv;
  inv.name = cmd;
  inv.raw = true;
  inv.body = read_stream(webkit_uri_scheme_request_get_http_body(req));
  // Header names are case-insensitive on the wire, so they are stored in lower case and a command
  // can look them up in one spelling. If a name is repeated, the last value stays.
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) inv.headers[to_lower_ascii(name)] = value;
  }
  if (auto* w = impl->find_by_view(webkit_uri_scheme_request_get_web_view(req))) inv.window = w->label;
  // A missing dispatcher answers 500, while a command that runs and fails answers 400 with its
  // error text.
  if (!impl->dispatcher) {
    finish_request(req, 500, "text/plain; charset=utf-8", "Command " + cmd + " not found", false, true);
    return;
  }
  g_object_ref(req);
  impl->dispatcher->dispatch(std::move(inv), [req](bool ok, const std::string& text) {
    Shell::instance().run_on_main([req, ok, text] {
      finish_request(req, ok ? 200 : 400, ok ? "application/json" : "text/plain; charset=utf-8", text, false, true);
      g_object_unref(req);
    });
  });
}

// Serves everything under the custom scheme, on the main thread: command posts first, then the
// page's files. An address that cannot be parsed ends up with an empty host and gets the 404
// below.
static void scheme_cb(WebKitURISchemeRequest* req, gpointer data) {
  static bool first = true;
  if (first) {
    first = false;
    startup_mark("primeiro pedido da página");
  }
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  // Raw-body commands: POST norvane://ipc/<command> (or norvane://app/ipc/<command>).
  if (host == "ipc" || (host == "app" && starts_with(path, "/ipc/"))) {
    // The offset skips what stands before the command: one character for `/name` on the `ipc`
    // host, five for `/ipc/name` on the `app` host; both give `name`. Unescaping matters for
    // plug-in commands, whose `:` and `|` may arrive percent-encoded. Invalid escapes give null,
    // and so an empty name.
    char* cmd = g_uri_unescape_string(path.c_str() + (host == "ipc" ? 1 : 5), nullptr);
    std::string name = cmd ? cmd : "";
    g_free(cmd);
    // On this road plug-in commands wait too, whereas `handle_message` lets them through while
    // holding. The request is referenced because WebKit's own reference may be gone when the held
    // command finally runs.
    if (impl->holding) {
      g_object_ref(req);
      impl->held.push_back([impl, req, name] {
        serve_ipc(impl, req, name);
        g_object_unref(req);
      });
      return;
    }
    serve_ipc(impl, req, name);
    return;
  }
  if (host != "app") {
    finish_request(req, 404, "text/plain; charset=utf-8", "", false);
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  // The file expanded ahead is tried first and its bytes are moved out, so a reload of the same
  // page takes the ordinary lookup below.
  if (auto ahead = impl->first_page.take(path)) {
    bool html = starts_with(ahead->mime, "text/html");
    finish_request(req, 200, ahead->mime, std::move(ahead->bytes), html);
    return;
  }
  auto asset = context::asset_lookup(path);
  if (!asset) {
    finish_request(req, 404, "text/plain; charset=utf-8", "", false);
    return;
  }
  bool html = starts_with(asset->mime, "text/html");
  finish_request(req, 200, asset->mime, std::move(asset->bytes), html);
}

// One command message from a window's page, whichever road it came by.
static void handle_message(Shell::Impl* impl, Shell::Impl::Window* win, std::string_view json_text, Responder respond) {
  auto read = invocation_from_message(json_text);
  if (!read) return respond(false, "mensagem inválida");
  Invocation inv = std::move(*read);
  // The label comes from the window the message arrived through and replaces whatever the message
  // itself may carry.
  inv.window = win ? win->label : "";
  // The callback is swapped for an empty one before it is called, so it runs for the first
  // readable message and no other, even if it causes a further command. A message that cannot be
  // read does not count.
  if (auto first = std::exchange(Shell::instance().on_first_command, nullptr)) first();

  // Plug-in commands are answered from here without the dispatcher, and so they work even while
  // the other commands are held during start-up.
  if (starts_with(inv.name, "plugin:")) {
    if (auto refusal = context::plugin_command_check(inv.window, inv.name, inv.payload)) return respond(false, *refusal);
    auto it = context::plugin_command_withheld(inv.name) ? impl->plugins.end() : impl->plugins.find(inv.name);
    if (it == impl->plugins.end()) return respond(false, inv.name + " not allowed");
    it->second(inv.window, inv.payload, respond);
    return;
  }
  // The dispatcher is looked up when the held command runs, not when it is queued: it may well be
  // set in between. The closure is `mutable` so that it can hand over its invocation, which also
  // means it can run only once.
  if (impl->holding) {
    impl->held.push_back([impl, inv = std::move(inv), respond = std::move(respond)]() mutable {
      if (!impl->dispatcher) return respond(false, "Command " + inv.name + " not found");
      impl->dispatcher->dispatch(std::move(inv), std::move(respond));
    });
    return;
  }
  if (!impl->dispatcher) return respond(false, "Command " + inv.name + " not found");
  impl->dispatcher->dispatch(std::move(inv), std::move(respond));
}

static gboolean on_message(WebKitUserContentManager* ucm, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  char* json_text = jsc_value_to_json(message, 0);
  std::string text = json_text ? json_text : "null";
  g_free(json_text);
  JSCContext* ctx = jsc_value_get_context(message);
  // Both the script context and the reply are used after this handler has returned, so each gets a
  // reference, released by the closure that answers. One answer is required for each message: it
  // is what releases the two.
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  Responder respond = [ctx, reply](bool ok, const std::string& text) {
    Shell::instance().run_on_main([ctx, reply, ok, text] {
      if (ok) {
        // The answer text is parsed into a value of the page's own context, so the page receives
        // an object and not a string; an error instead rejects the page's promise with the text.
        JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };
  handle_message(impl, impl->find_by_ucm(ucm), text, std::move(respond));
  // TRUE tells WebKit that the reply will be given here, possibly later.
  return TRUE;
}

// A command message that came over the page link.
static void on_link_call(Shell::Impl* impl, guint64 page, std::string_view text, PageLink::Reply reply) {
  auto* win = impl->find_by_page(page);
  // The link's module only serves the application's own pages; a window showing
  // anything else (it never should) gets no answer through it.
  const char* uri = win ? webkit_web_view_get_uri(win->view) : nullptr;
  if (!uri || !starts_with(uri, std::string(kOrigin) + "/")) return reply(false, "janela desconhecida");
  // A `Responder` is a `std::function` and so has to be copyable; the shared pointer allows that
  // whatever the reply itself permits, and its copies all lead to the one reply.
  auto shared = std::make_shared<PageLink::Reply>(std::move(reply));
  handle_message(impl, win, text, [shared](bool ok, const std::string& answer) {
    Shell::instance().run_on_main([shared, ok, answer] { (*shared)(ok, answer); });
  });
}

// A call over the page link whose answer is bytes.
static void on_link_bytes_call(Shell::Impl* impl, guint64 page, std::string_view text, BytesResponder reply) {
  auto* win = impl->find_by_page(page);
  const char* uri = win ? webkit_web_view_get_uri(win->view) : nullptr;
  if (!uri || !starts_with(uri, std::string(kOrigin) + "/")) return reply(false, "janela desconhecida", {});
  auto inv = invocation_from_message(text);
  // Only plug-in commands can answer with bytes, so any other name is refused as an invalid
  // message and never reaches the dispatcher from here.
  if (!inv || !starts_with(inv->name, "plugin:")) return reply(false, "mensagem inválida", {});
  auto shared = std::make_shared<BytesResponder>(std::move(reply));
  serve_bytes(impl, win->label, inv->name, inv->payload, [shared](bool ok, const std::string& error, SharedBytes bytes) {
    Shell::instance().run_on_main(
        [shared, ok, error, bytes = std::move(bytes)]() mutable { (*shared)(ok, error, std::move(bytes)); });
  });
}

// WebKit calls this before it starts a web process, which includes the one that replaces a crashed
// one. The module in that process gets the folder to load from and, as its start data, the two
// strings it needs to connect back.
static void on_initialize_web_extensions(WebKitWebContext* context, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (!impl->page_link) return;
  webkit_web_context_set_web_extensions_directory(context, impl->page_link_dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(ss)", impl->page_link->socket_path().c_str(), impl->page_link->token().c_str()));
}

// The lookup runs ahead of the page's request, and a path without an asset yields nothing, so
// `scheme_cb` falls back to its own lookup.
void Shell::expand_ahead(const std::string& page) {
  impl_->first_page.start(page, [](const std::string& path) -> std::optional<FirstPageFiles::File> {
    auto asset = context::asset_lookup(path);
    if (!asset) return std::nullopt;
    return FirstPageFiles::File{std::move(asset->bytes), std::move(asset->mime)};
  });
}

// The web-process module's folder holds it alone: WebKit loads every module there.
static std::string page_link_dir_beside_executable() {
  // The link is read instead of the program's arguments, which may be relative or a bare name. If
  // it cannot be read the result is empty, and `open_page_link` then goes on without the link.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (exe.parent_path() / "norvane-webext").string();
}

// The link is an addition, not a requirement: when the module is absent or the socket cannot be
// opened, a line is logged, `page_link` stays null and the pages still have the message road. It
// has to run before the first window, because the signal connected at the end must be in place
// when a web process starts.
static void open_page_link(Shell::Impl& impl) {
  if (impl.page_link_dir.empty()) impl.page_link_dir = page_link_dir_beside_executable();
  std::error_code ec;
  if (impl.page_link_dir.empty() || !std::filesystem::exists(impl.page_link_dir + "/norvane-page-link.so", ec)) {
    app_log_note("[ui] módulo da ponte direta ausente em " + impl.page_link_dir + "; a página usa a ponte do WebKit");
    return;
  }
  std::string why;
  Shell::Impl* raw = &impl;
  impl.page_link = PageLink::open(
      [raw](std::uint64_t page, std::string_view text, PageLink::Reply reply) {
        on_link_call(raw, page, text, std::move(reply));
      },
      &why);
  if (!impl.page_link) {
    app_log_note("[ui] ponte direta indisponível (" + why + "); a página usa a ponte do WebKit");
    return;
  }
  impl.page_link->set_bytes_handler([raw](std::uint64_t page, std::string_view text, BytesResponder reply) {
    on_link_bytes_call(raw, page, text, std::move(reply));
  });
  g_signal_connect(impl.context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions), &impl);
}

// Takes effect only when called before `init`, which reads the folder while opening the link.
void Shell::set_page_link_dir(const std::string& dir) { impl_->page_link_dir = dir; }

#ifdef NV_WINDOW_AUTOMATION
// A WebDriver session asks for a browsing context to drive: the newest window, whose web
// view was made under automation. The application opens its own windows; it makes none
// for the driver.
static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // With no window open the driver is given null, since none is made for it.
  return impl->windows.empty() ? nullptr : impl->windows.back().view;
}

static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, context::kBinaryName);
  unsigned major = 0, minor = 0, micro = 0;
  // One number read is enough: the others keep their zeros, so a version text of `1.4` is reported
  // as 1, 4, 0.
  if (std::sscanf(context::kVersion, "%u.%u.%u", &major, &minor, &micro) >= 1)
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
  app_log_note(std::string("[ui] sessão de automação iniciada: ") + webkit_automation_session_get_id(session));
}
static constexpr bool kReleaseBuild = false;
#else
// A release build has no automation code at all.
static constexpr bool kReleaseBuild = true;
#endif

// Only a test asks for automation, and only a build other than a release accepts it.
static void choose_automation(Shell::Impl& impl) {
  auto choice = automation_choice(std::getenv(kAutomationVar), kReleaseBuild);
  if (!choice.line.empty()) app_log_note(choice.line);
#ifdef NV_WINDOW_AUTOMATION
  // The switch-on and the signal come only after the choice allows it. `automation` is then read
  // by `create_window`, so windows made before this point could not be driven.
  if (!choice.allowed) return;
  impl.automation = true;
  webkit_web_context_set_automation_allowed(impl.context, TRUE);
  g_signal_connect(impl.context, "automation-started", G_CALLBACK(on_automation_started), &impl);
#else
  (void)impl;
#endif
}

// A repeated call after success does nothing. A failure to open the display returns before
// anything is registered, so the shell stays uninitialised and `create_window` refuses to work.
bool Shell::init(std::string* error) {
  if (impl_->initialised) return true;
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "não foi possível abrir a tela (DISPLAY/WAYLAND_DISPLAY)";
    return false;
  }
  // The page is dark: native controls drawn by the toolkit (selects, number fields,
  // scroll bars) take the theme's dark variant to match.
  if (GtkSettings* gtk = gtk_settings_get_default()) g_object_set(gtk, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    impl_->context = webkit_web_context_get_default();
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl_->context);
  // Being registered as secure lets pages of this scheme use what the web platform keeps for
  // secure contexts; being CORS-enabled lets the page on the `app` host post to the `ipc` host.
  // Both, and the handler below, must be in place before a page loads.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  webkit_web_context_register_uri_scheme(impl_->context, kScheme, scheme_cb, impl_.get(), nullptr);
  open_page_link(*impl_);
  choose_automation(*impl_);
  // Every window carries the application's icon (the window manager's and the task
  // switcher's), decoded once from the page's embedded files.
  if (auto icon = context::asset_lookup("/icons/128x128@2x.png")) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()), icon->bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  impl_->events.on_overflow = [](const std::string& label) {
    app_log_note("[ui] a página da janela " + label + " não carregou; eventos antigos descartados da fila");
  };
  impl_->initialised = true;
  return true;
}

static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  // Decisions about responses are left to WebKit: FALSE means that this handler did not decide.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* r = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(r);
  // Only our own pages are ever shown in the window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && starts_with(uri, std::string(kOrigin) + "/")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A web link the user clicked (the page opens them as new windows) goes to the
  // desktop's browser; anything a script asks for, or any other scheme, goes nowhere.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && uri && external_link_allowed(uri) &&
      webkit_navigation_action_is_user_gesture(action) &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  }
  // Everything not accepted above ends here, including a link just handed to the browser: the
  // window keeps the page it shows, and no second web view is opened.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Desktop popups are shown by the backend, not by the web view; granting the page's
// notification permission only lets it say that it may ask for them.
static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Requests of any other kind, such as camera or location, are left to WebKit's default handling.
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

static void drain_events(Shell::Impl* impl);

// Keeps the event queue in step with the page: while a load is under way events wait, and when it
// finishes they are let out.
static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  auto* w = impl->find_by_view(view);
  if (!w) return;
  if (ev == WEBKIT_LOAD_STARTED) {
    w->loaded = false;
    // A reload starts here as well, so events sent meanwhile are kept for the new page and not run
    // in the one being replaced.
    impl->events.set_loaded(w->label, false);
  }
  if (ev == WEBKIT_LOAD_FINISHED) {
    w->loaded = true;
    w->crashes = 0;
    // The label is copied because the callback may open or close windows, which can leave `w`
    // pointing at nothing; after the call only the copy is used.
    std::string label = w->label;
    if (Shell::instance().on_page_loaded) Shell::instance().on_page_loaded(label);
    // What queued while the page loaded goes out now.
    if (impl->events.set_loaded(label, true)) drain_events(impl);
  }
}

// A web process that ends (a crash, the memory limit) leaves a blank window that would
// keep queueing events: its page is loaded again, a few times in a row at most, so a
// page that crashes at once every time does not loop forever.
static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  auto* w = impl->find_by_view(view);
  if (!w) return;
  w->loaded = false;
  impl->events.set_loaded(w->label, false);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "limite de memória"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "encerrado"
                                                                      : "falha";
  // The count goes back to zero when a load finishes. Without a finished load between them, the
  // first, second and third ends reload the page and the fourth gives up, leaving the window open.
  if (++w->crashes > 3) {
    app_log_note("[ui] processo web da janela " + w->label + " terminou (" + why +
                 ") de novo; a página não será recarregada");
    return;
  }
  app_log_note("[ui] processo web da janela " + w->label + " terminou (" + why + "); recarregando a página");
  // The path stored at creation is loaded, not the address last shown, so the page starts again
  // from its entry.
  webkit_web_view_load_uri(view, (std::string(kOrigin) + w->path).c_str());
}

static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  for (auto& w : impl->windows)
    if (w.window == widget) {
      // As in `on_load_changed`, the callback gets a copy of the label, and the loop ends right
      // after it because the vector may have changed.
      std::string label = w.label;
      if (Shell::instance().on_window_focused) Shell::instance().on_window_focused(label);
      break;
    }
  return FALSE;
}

// The meaning is turned round: the callback returns true to allow the close, while GTK takes TRUE
// as "handled, keep the window". With no callback set, the window closes.
static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  for (auto& w : impl->windows)
    if (w.window == widget) {
      auto& cb = Shell::instance().on_close_request;
      return cb && !cb(w.label) ? TRUE : FALSE;
    }
  return FALSE;
}

// Runs for every way a window ends, whether the user closed it or `close_window` destroyed it.
static void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it)
    if (it->window == widget) {
      std::string label = it->label;
      // The entry and its event queue go before the callback, so code called from there already
      // sees the window as closed: `has_window` is false, and its label can be used for a new
      // window.
      impl->windows.erase(it);
      impl->events.close(label);
      if (Shell::instance().on_window_destroyed) Shell::instance().on_window_destroyed(label);
      break;
    }
}

// Files dropped on a window. WebKit keeps their paths from the page, so the shell hands
// them over as "window://drag-drop" {type, paths, position}. WebKit asks for the dropped
// data during the motion or only at the drop: whichever of the data and the drop comes
// second sends the event. WebKit's own handling of both goes on unchanged.
struct PendingDrop {
  std::vector<std::string> paths;
  bool have_paths = false;
  bool dropped = false;
  int x = 0, y = 0;
};
// Keyed by GTK's drag context, the one object that the data signal and the drop signal have in
// common.
static std::map<GdkDragContext*, PendingDrop>& pending_drops() {  // main thread only
  static std::map<GdkDragContext*, PendingDrop> drops;
  return drops;
}

static PendingDrop& drop_of(GdkDragContext* ctx) {
  auto& drops = pending_drops();
  auto it = drops.find(ctx);
  if (it != drops.end()) return it->second;
  // Registered once, when the entry is first made: it removes the entry as the context is
  // finalised. Otherwise a later drag whose context got the same address would inherit the old
  // paths and flags.
  g_object_weak_ref(G_OBJECT(ctx), [](gpointer, GObject* gone) { pending_drops().erase(reinterpret_cast<GdkDragContext*>(gone)); },
                    nullptr);
  return drops[ctx];
}

static void send_drop(Shell::Impl* impl, GtkWidget* view, GdkDragContext* ctx) {
  // The entry is emptied before sending, so if WebKit asks for the data again after the drop the
  // same files are not sent twice. With the data first, the drop finds `have_paths` and sends;
  // with the drop first, the position waits and the data finds `dropped`.
  PendingDrop d = std::move(pending_drops()[ctx]);
  pending_drops()[ctx] = PendingDrop{};
  auto* w = impl->find_by_view(WEBKIT_WEB_VIEW(view));
  // A drop that holds no local files sends nothing to the page.
  if (!w || d.paths.empty()) return;
  Json payload = Json::object();
  payload["type"] = "drop";
  payload["paths"] = d.paths;
  payload["position"] = Json{{"x", d.x}, {"y", d.y}};
  Shell::instance().emit_to(w->label, "window://drag-drop", payload);
}

static void on_drag_data_received(GtkWidget* view, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint,
                                  gpointer user) {
  gchar** uris = gtk_selection_data_get_uris(data);
  // Null means that the data is not a list of addresses, for instance dragged text; no entry is
  // made or changed for it.
  if (!uris) return;
  PendingDrop& d = drop_of(ctx);
  // The data can come several times during one drag, so each arrival replaces the list instead of
  // adding to it.
  d.paths.clear();
  for (gchar** u = uris; *u; ++u) {
    // Addresses that are not local files, such as a dragged web link, give null and are skipped.
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      d.paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  d.have_paths = true;
  if (d.dropped) send_drop(static_cast<Shell::Impl*>(user), view, ctx);
}

static gboolean on_drag_drop(GtkWidget* view, GdkDragContext* ctx, gint x, gint y, guint, gpointer user) {
  PendingDrop& d = drop_of(ctx);
  d.x = x;
  d.y = y;
  d.dropped = true;
  if (d.have_paths) send_drop(static_cast<Shell::Impl*>(user), view, ctx);
  // FALSE leaves the drop to the web view's own handler, so the page still gets its normal drop
  // event.
  return FALSE;
}

// Returns an empty string on success and the error text otherwise. Main thread only; code on other
// threads goes through `window_ops`. Labels are unique among the open windows, because commands,
// events and callbacks find their window by them.
std::string Shell::create_window(const WindowSpec& spec) {
  if (!impl_->initialised) return "a tela não foi iniciada";
  if (impl_->find(spec.label)) return "a janela `" + spec.label + "` já existe";
  Impl::Window w;
  w.label = spec.label;
  w.path = spec.path;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), spec.width, spec.height);
  GdkGeometry geo{};
  geo.min_width = spec.min_width;
  geo.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  // Each window has its own content manager, which is how `find_by_ucm` can tell whose page sent a
  // message.
  w.ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm, "norvane", nullptr);
  g_signal_connect(w.ucm, "script-message-with-reply-received::norvane", G_CALLBACK(on_message), impl_.get());
#ifdef NV_WINDOW_AUTOMATION
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                        w.ucm, "is-controlled-by-automation", impl_->automation ? TRUE : FALSE,
                                        nullptr));
#else
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                        w.ucm, nullptr));
#endif
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  // The variable only has to exist: even an empty value turns the developer tools on.
  webkit_settings_set_enable_developer_extras(settings, g_getenv("NORVANE_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
  g_signal_connect(w.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl_.get());
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data_received), impl_.get());
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), impl_.get());
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), impl_.get());
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), impl_.get());
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), impl_.get());
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  // The window is listed and its queue opened before the page starts to load, because the load
  // handlers look the window up by its view and ignore one they do not find.
  impl_->windows.push_back(w);
  impl_->events.open(spec.label);
  webkit_web_view_load_uri(w.view, (std::string(kOrigin) + spec.path).c_str());
  gtk_widget_show_all(w.window);
  return "";
}

// Answered from the event queues and not from `windows`, so it can be asked from any thread.
bool Shell::has_window(const std::string& label) const { return impl_->events.is_open(label); }

void Shell::focus_window(const std::string& label) {
  if (auto* w = impl_->find(label)) {
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
  }
}

void Shell::close_window(const std::string& label) {
  // Destroying the widget does not raise the delete event, so `on_close_request` is not consulted;
  // `on_destroy` still does the clean-up.
  if (auto* w = impl_->find(label)) gtk_widget_destroy(w->window);
}

// Returns at once; `done` is called later on the main thread, exactly when the dialog answers. An
// unknown label gives a dialog without a parent window.
void Shell::open_dialog(const std::string& label, const OpenDialogRequest& request, std::function<void(Json)> done) {
  GtkWindow* parent = nullptr;
  if (auto* w = impl_->find(label)) parent = GTK_WINDOW(w->window);
  auto action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Without a starting place the chooser would open on "Recent", where no folder can be
  // picked; the home folder is where projects usually live.
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  if (request.default_path) {
    const std::string& p = *request.default_path;
    // A folder opens the dialog inside it; a file is preselected in its own folder.
    if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    else if (g_file_test(p.c_str(), G_FILE_TEST_EXISTS))
      gtk_file_chooser_set_filename(chooser, p.c_str());
  }
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : filter_patterns(f)) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  struct Pending {
    bool multiple;
    std::function<void(Json)> done;
  };
  // The request and the callback live on the heap until the response arrives, where a `unique_ptr`
  // takes them over; that handler must therefore run once, and it destroys the dialog in the same
  // pass.
  auto* pending = new Pending{request.multiple, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                     std::vector<std::string> chosen;
                     // Any other response, such as cancel or closing the dialog, leaves the list
                     // empty, and `open_dialog_answer` turns that into the page's answer too.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* n = names; n; n = n->next) {
                         chosen.emplace_back(static_cast<char*>(n->data));
                         g_free(n->data);
                       }
                       g_slist_free(names);
                     }
                     // The dialog is gone before the callback runs, so the callback may open
                     // another one.
                     gtk_native_dialog_destroy(dialog);
                     g_object_unref(dialog);
                     pending->done(open_dialog_answer(chosen, pending->multiple));
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void Shell::save_dialog(const std::string& label, const std::string& name, const std::string& filter,
                        const std::string& ext, std::function<void(bool, std::optional<std::string>)> done) {
  GtkWindow* parent = nullptr;
  if (auto* w = impl_->find(label)) parent = GTK_WINDOW(w->window);
  GtkFileChooserNative* native = gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.c_str());
  // The given extension goes through the same pattern builder as the open dialog, so both dialogs
  // treat extensions alike.
  for (const auto& pattern : filter_patterns(FileFilter{filter, {ext}})) gtk_file_filter_add_pattern(f, pattern.c_str());
  gtk_file_chooser_add_filter(chooser, f);
  using Done = std::function<void(bool, std::optional<std::string>)>;
  auto* pending = new Done(std::move(done));
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Done> done(static_cast<Done*>(data));
                     // The callback gets the two facts apart: cancelled with no path, or accepted
                     // with a path. An accepted dialog can still lack a path when the choice has
                     // no local file name.
                     bool cancelled = response != GTK_RESPONSE_ACCEPT;
                     std::optional<std::string> path;
                     if (!cancelled) {
                       if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = p;
                         g_free(p);
                       }
                     }
                     gtk_native_dialog_destroy(dialog);
                     g_object_unref(dialog);
                     (*done)(cancelled, std::move(path));
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void Shell::set_title(const std::string& label, const std::string& title) {
  if (auto* w = impl_->find(label)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
}

std::vector<std::string> Shell::window_labels() const { return impl_->events.labels(); }

// The template is guarded by its own lock because `ShellWindowOps::create` reads it on the
// caller's thread, not on the main one; the getter returns a copy for the same reason.
void Shell::set_window_template(const WindowSpec& spec) {
  std::lock_guard lk(impl_->template_mu);
  impl_->window_template = spec;
}

WindowSpec Shell::window_template() const {
  std::lock_guard lk(impl_->template_mu);
  return impl_->window_template;
}

bool Shell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// Main thread only. The text is the body of an asynchronous function, so it has to `return` its
// result, and a promise it returns is awaited. A missing window calls `done` before this returns;
// otherwise the call comes later.
void Shell::run_script(const std::string& label, const std::string& script,
                       std::function<void(bool ok, const std::string& result)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    done(false, "janela inexistente: " + label);
    return;
  }
  auto* boxed = new std::function<void(bool, const std::string&)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, script.c_str(), -1, nullptr, nullptr, kOrigin, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(bool, const std::string&)>> cb(
            static_cast<std::function<void(bool, const std::string&)>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // A null result means the script threw or could not run, and the message goes to the
        // callback as the failure.
        if (!v) {
          std::string msg = err ? err->message : "erro";
          if (err) g_error_free(err);
          (*cb)(false, msg);
          return;
        }
        char* json = jsc_value_to_json(v, 0);
        // A value with no JSON form, such as `undefined`, is reported as `null`, so a successful
        // result is text that parses.
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(v);
        (*cb)(true, text);
      },
      boxed);
}

namespace {

// The window operations for the application's states. Everything that touches GTK
// runs on the main thread; a caller elsewhere waits only where it needs an answer.
class ShellWindowOps : public WindowOps {
 public:
  bool is_open(const std::string& label) override { return Shell::instance().has_window(label); }
  std::string create(const std::string& label, const std::string& title) override {
    auto& shell = Shell::instance();
    WindowSpec spec = shell.window_template();
    spec.label = label;
    spec.title = title;
    // On the main thread the window is made directly: queueing it and waiting would block the very
    // loop that has to run the work.
    if (shell.on_main_thread()) return shell.create_window(spec);
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    shell.run_on_main([spec, done] { done->set_value(Shell::instance().create_window(spec)); });
    // Waits until the main loop has made the window. The loop has to be running, and the caller
    // must hold nothing, such as a lock, that the main thread might need before it gets there.
    return answer.get();
  }
  void focus(const std::string& label) override {
    on_main([label] { Shell::instance().focus_window(label); });
  }
  void set_title(const std::string& label, const std::string& title) override {
    on_main([label, title] { Shell::instance().set_title(label, title); });
  }

 private:
  static void on_main(std::function<void()> fn) {
    if (Shell::instance().on_main_thread()) fn();
    else Shell::instance().run_on_main(std::move(fn));
  }
};

}  // namespace

// The object has no state of its own and reaches the shell through `instance`, so each caller may
// keep a separate one.
std::shared_ptr<WindowOps> Shell::window_ops() { return std::make_shared<ShellWindowOps>(); }

int Shell::run() {
  gtk_main();
  // Closed by hand because the shell is never destroyed, so no destructor would do it at exit.
  impl_->page_link.reset();  // its socket's folder goes with it
  return impl_->exit_code;
}

void Shell::quit(int code) {
  // Stored before the loop is told to stop, so `run` returns this code once `gtk_main` ends. It
  // may be called from any thread.
  impl_->exit_code = code;
  run_on_main([] { gtk_main_quit(); });
}

// Main thread only. Takes the queues that are ready and makes one script call for each window; a
// window that closed meanwhile has its batch dropped.
static void drain_events(Shell::Impl* impl) {
  for (auto& [label, items] : impl->events.take_ready()) {
    auto* w = impl->find(label);
    if (!w) continue;
    // Names and payloads travel as data, never spliced into the script text: one text
    // argument holding [[name, payload JSON text], ...] (the web view takes no arrays).
    // The page takes the batch whole, so its views draw once for it; a page whose script
    // has not set its entry yet keeps them for it.
    Json batch = Json::array();
    // The payload is already JSON text and goes in as a string, so it is encoded a second time: an
    // event `a` with `{"x":1}` travels as `[["a","{\"x\":1}"]]`. The page's function receives each
    // payload as text.
    for (auto& e : items) batch.push_back(Json::array({e.name, e.payload}));
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "b", g_variant_new_string(json_dump(batch).c_str()));
    webkit_web_view_call_async_javascript_function(
        w->view,
        "const l = JSON.parse(b); const g = window.__norvane_events; const f = window.__norvane_event;"
        "if (g) g(l); else if (f) for (const [n, p] of l) f(n, p); else (window.__norvane_early = window.__norvane_early || []).push(...l);",
        -1,
        g_variant_dict_end(&args), nullptr, kOrigin, nullptr, nullptr, nullptr);
  }
}

// Can be called from any thread. The payload is turned into text on the caller's thread, and a
// drain is posted only when the queue asks for one, so a burst of events need not queue a
// main-loop task for each. On the main thread that drain happens inside this call.
void Shell::emit_to(const std::string& window, const std::string& event, const Json& payload) {
  Impl* impl = impl_.get();
  bool schedule = false;
  impl->events.push(window, event, json_dump(payload), &schedule);
  if (schedule) run_on_main([impl] { drain_events(impl); });
}

// For a caller that already holds the payload as JSON text: it is queued as it is, without being
// parsed or checked here.
void Shell::emit_text_to(const std::string& window, const std::string& event, const std::string& json_text) {
  Impl* impl = impl_.get();
  bool schedule = false;
  impl->events.push(window, event, json_text, &schedule);
  if (schedule) run_on_main([impl] { drain_events(impl); });
}

// The payload is serialised once for all the windows, and one drain then serves every window that
// has events ready.
void Shell::emit_all(const std::string& event, const Json& payload) {
  Impl* impl = impl_.get();
  bool schedule = false;
  impl->events.push_all(event, json_dump(payload), &schedule);
  if (schedule) run_on_main([impl] { drain_events(impl); });
}

}  // namespace nv::app
