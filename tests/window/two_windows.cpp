// Two real windows of the shell over one store: a preference set by the page of one
// window must be announced to the page of the other. Prints what each page saw and
// exits 0 when both got "prefs://changed" with the value, 1 otherwise.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/bus/dispatcher.h"
#include "src/bus/events_handle.h"
#include "src/app/shell.h"
#include "src/app/windows.h"
#include "src/store/commands.h"
#include "src/store/store.h"

using namespace nv;
using namespace nv::app;

namespace {

// Wraps the page's event entry so the test can read what arrived, in order. WebKit can
// report the load finished before the page's script has set its entry: until then the
// answer is false and the wrap is tried again.
const char* kRecorder =
    "if (!window.__norvane_event) return false;"
    "window.__seen = window.__seen || [];"
    "if (!window.__wrapped) { const f = window.__norvane_event; window.__wrapped = true;"
    "  window.__norvane_event = (n, p) => { window.__seen.push([n, p]); if (f) f(n, p); }; }"
    "return true;";

int loaded = 0;
int polls = 0;
int status = 1;

void poll_pages() {
  auto& shell = Shell::instance();
  shell.run_script("project-b", "return JSON.stringify(window.__seen || []);", [](bool ok, const std::string& b) {
    Shell::instance().run_script("main", "return JSON.stringify(window.__seen || []);", [ok, b](bool ok2, const std::string& m) {
      auto seen_b = json_parse(ok ? json_parse(b).value_or(Json("[]")).get<std::string>() : "[]");
      auto seen_m = json_parse(ok2 ? json_parse(m).value_or(Json("[]")).get<std::string>() : "[]");
      auto has = [](const std::optional<Json>& seen) {
        if (!seen || !seen->is_array()) return false;
        for (auto& e : *seen)
          if (e[0] == "prefs://changed" && e[1] == "{\"key\":\"ui.tema\",\"value\":\"escuro\"}") return true;
        return false;
      };
      if (has(seen_b) && has(seen_m)) {
        std::printf("project-b: %s\nmain: %s\n", seen_b->dump().c_str(), seen_m->dump().c_str());
        status = 0;
        Shell::instance().quit(0);
        return;
      }
      // A bound on the attempts only, so a broken build ends instead of hanging.
      if (++polls > 600) {
        std::printf("sem anúncio: project-b %s main %s\n", b.c_str(), m.c_str());
        Shell::instance().quit(1);
        return;
      }
      g_timeout_add(50, [](gpointer) -> gboolean {
        poll_pages();
        return G_SOURCE_REMOVE;
      }, nullptr);
    });
  });
}

int wraps = 0;

// Tries the recorder in `label` until the page's entry exists, then calls `next`.
void wrap(const char* label, void (*next)()) {
  Shell::instance().run_script(label, kRecorder, [label, next](bool ok, const std::string& r) {
    if (ok && r == "true") return next();
    // A bound on the attempts only, so a page that never runs ends the test.
    if (++wraps > 600) {
      std::printf("a página de %s não ficou pronta\n", label);
      Shell::instance().quit(1);
      return;
    }
    struct Retry {
      const char* label;
      void (*next)();
    };
    g_timeout_add(50, [](gpointer p) -> gboolean {
      std::unique_ptr<Retry> r(static_cast<Retry*>(p));
      wrap(r->label, r->next);
      return G_SOURCE_REMOVE;
    }, new Retry{label, next});
  });
}

void set_pref() {
  Shell::instance().run_script(
      "main",
      "return await window.webkit.messageHandlers.norvane.postMessage({cmd: 'prefs_set', args: {key: 'ui.tema', "
      "value: 'escuro'}});",
      [](bool ok, const std::string& r) {
        std::printf("prefs_set: %s %s\n", ok ? "ok" : "falhou", r.c_str());
        poll_pages();
      });
}

void start() {
  wrap("project-b", [] { wrap("main", set_pref); });
}

}  // namespace

int main() {
  const char* dir = std::getenv("NORVANE_DATA_DIR");
  if (!dir) {
    std::fprintf(stderr, "NORVANE_DATA_DIR ausente\n");
    return 2;
  }
  auto& shell = Shell::instance();
  std::string error;
  if (!shell.init(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  auto states = std::make_shared<StateRegistry>();
  states->manage(store::store_open(dir));
  states->manage(std::make_shared<EventsHandle>(EventsHandle{std::shared_ptr<EventSink>(&shell, [](EventSink*) {})}));
  states->manage(std::make_shared<WindowProjects>());
  states->manage(WindowRegistry::with_main());
  states->manage<WindowOps>(shell.window_ops());
  auto dispatcher = std::make_shared<Dispatcher>(states, make_thread_executor(2));
  store::register_store_commands(*dispatcher);
  shell.set_dispatcher(dispatcher);
  shell.on_page_loaded = [](const std::string&) {
    if (++loaded == 2) start();
  };
  shell.create_window(WindowSpec{.label = "main"});
  shell.create_window(WindowSpec{.label = "project-b"});
  shell.run();
  return status;
}
