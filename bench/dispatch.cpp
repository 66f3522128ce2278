// Figures of the command road: round trips per second of a trivial command from the
// page through the bridge and back, by each of its two roads, and the dispatcher's own cost (decode, route,
// encode) without any web view. Prints; asserts nothing.
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "src/bus/dispatcher.h"
#include "src/app/shell.h"

using namespace nv;
using namespace nv::app;
using Clock = std::chrono::steady_clock;

namespace {

// Both commands run the same body and differ only in their mode, so a gap between their figures
// comes from how they are scheduled.
void add_ping(Dispatcher& d) {
  d.add({"bench_ping", Mode::Sync, [](Call& c) -> Json { return c.opt_text("x").value_or(""); }});
  d.add({"bench_ping_async", Mode::Async, [](Call& c) -> Json { return c.opt_text("x").value_or(""); }});
}

// What the bridge does with one message, minus the web view: parse the message text,
// route, run, serialise the answer.
void dispatcher_only(const char* label, std::shared_ptr<Executor> exec, int n) {
  Dispatcher d(std::make_shared<StateRegistry>(), exec);
  add_ping(d);
  const std::string msg = R"({"cmd":"bench_ping","args":{"x":"olá"}})";
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, since an executor with threads may deliver answers away from this one.
  int answered = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto parsed = json_parse(msg);
    Invocation inv;
    inv.name = (*parsed)["cmd"].get<std::string>();
    inv.payload = (*parsed)["args"];
    // The callback holds references to this function's locals, so the function must not return
    // before all n answers have been counted.
    d.dispatch(std::move(inv), [&](bool, const std::string&) {
      std::lock_guard lk(mu);
      ++answered;
      cv.notify_all();
    });
  }
  // The lock is taken only after the loop: an answer delivered inside dispatch locks mu itself and
  // would deadlock if it were already held here.
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return answered == n; });
  // This is the elapsed time shared out over the calls, not the latency of one; with several
  // worker threads calls may overlap.
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
  std::printf("despachante sem web view (%s): %.0f ns por chamada (%d chamadas)\n", label, ns, n);
}

// The page's two roads, as its bridge takes them: WebKit's script message, and the
// direct link of the window's web process (its answers beside the page's own ones).
const char* kRoads = R"js(
  const webkitRoad = (m) => window.webkit.messageHandlers.norvane.postMessage(m);
  let linkRoad = null;
  const l = window.__norvane_link;
  if (l) {
    const mine = new Map();
    let id = 1e12;
    const pageReply = l.onreply;
    l.onreply = (i, ok, text) => {
      const r = mine.get(i);
      if (!r) return pageReply && pageReply(i, ok, text);
      mine.delete(i);
      ok ? r[0](JSON.parse(text)) : r[1](JSON.parse(text));
    };
    linkRoad = (m) => new Promise((res, rej) => { const i = ++id; mine.set(i, [res, rej]); l.send(i, JSON.stringify(m)); });
  }
  const road = roadName === "link" ? linkRoad : webkitRoad;
  if (!road) return null;
)js";

// Needs road, name and n to be defined by the text before it. The first 200 calls are a warm-up
// and are not timed. With n at 5000 there are 250 block means, and the median and 99th percentile
// are the sorted entries 125 and 247.
const char* kLoop = R"js(
  const h = {postMessage: road};
  for (let i = 0; i < 200; i++) await h.postMessage({cmd: name, args: {x: "olá"}});
  // The page's clock is coarse (a millisecond), so each figure is the mean of a block
  // of 20 calls.
  const t = [];
  const t0 = performance.now();
  for (let i = 0; i < n / 20; i++) {
    const a = performance.now();
    for (let j = 0; j < 20; j++) await h.postMessage({cmd: name, args: {x: "olá"}});
    t.push((performance.now() - a) / 20);
  }
  const total = performance.now() - t0;
  t.sort((a, b) => a - b);
  return [n, total, t[Math.floor(t.length / 2)], t[Math.min(t.length - 1, Math.floor(t.length * 0.99))]];
)js";

// Runs one measurement in the page and prints its line. The script is joined in order: the
// constants, kRoads, which picks the road or returns null, then kLoop, which uses it.
void bridge(const std::string& road, const std::string& name, int n, std::function<void()> next) {
  std::string script = "const roadName = \"" + road + "\"; const name = \"" + name +
                       "\"; const n = " + std::to_string(n) + ";" + kRoads + kLoop;
  Shell::instance().run_script("main", script, [road, name, next](bool ok, const std::string& text) {
    auto r = ok ? json_parse(text) : std::nullopt;
    const char* label = road == "link" ? "ligação direta" : "mensagem do WebKit";
    // A JSON null is the script's sign that the page lacks the wanted road, which is told apart
    // from a script that failed.
    if (r && r->is_null()) {
      std::printf("ponte (%s, %s): a página não tem a ligação direta\n", label, name.c_str());
    } else if (r && r->is_array()) {
      // The page reports milliseconds; the block figures are turned into microseconds, and 5000
      // calls in 1000 ms would print as 5000 round trips per second.
      double count = (*r)[0].get<double>(), ms = (*r)[1].get<double>();
      double med = (*r)[2].get<double>() * 1000.0, p99 = (*r)[3].get<double>() * 1000.0;
      std::printf(
          "ponte página → despachante → página (%s, %s): mediana %.0f µs, p99 %.0f µs (meta: mediana < 250 µs); "
          "%.0f idas e voltas por segundo, %.0f chamadas\n",
          label, name.c_str(), med, p99, count / (ms / 1000.0), count);
    } else {
      std::printf("ponte (%s, %s): falhou: %s\n", label, name.c_str(), text.c_str());
    }
    // Called whatever the outcome, so a missing road or a failed script does not stall the chain
    // before its final quit.
    next();
  });
}

}  // namespace

int main() {
  int n = std::getenv("BENCH_CALLS") ? std::atoi(std::getenv("BENCH_CALLS")) : 200000;
  dispatcher_only("execução imediata", make_inline_executor(), n);
  dispatcher_only("fila síncrona", make_thread_executor(4), n);

  auto& shell = Shell::instance();
  // This program sits in bench/, one folder below the web-process module's.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The program's own path is climbed two levels, to the folder that holds both bench/ and
  // norvane-webext. If the link cannot be read, the directory is simply not set.
  if (!ec) shell.set_page_link_dir((exe.parent_path().parent_path() / "norvane-webext").string());
  std::string error;
  if (!shell.init(&error)) {
    std::printf("ponte: sem tela (%s)\n", error.c_str());
    // Without a display the dispatcher figures are already printed, so the program ends with
    // success.
    return 0;
  }
  auto d = std::make_shared<Dispatcher>(std::make_shared<StateRegistry>(), make_thread_executor(4));
  add_ping(*d);
  shell.set_dispatcher(d);
  int calls = std::getenv("BENCH_BRIDGE_CALLS") ? std::atoi(std::getenv("BENCH_BRIDGE_CALLS")) : 5000;
  // Set before the window is created, so that the page's first load finds it in place.
  shell.on_page_loaded = [calls](const std::string&) {
    // Each measurement starts from the end of the one before, so that no two share the page at
    // once and distort each other; the last asks the shell to quit.
    bridge("link", "bench_ping", calls, [calls] {
      bridge("link", "bench_ping_async", calls, [calls] {
        bridge("webkit", "bench_ping", calls, [calls] {
          bridge("webkit", "bench_ping_async", calls, [] { Shell::instance().quit(0); });
        });
      });
    });
  };
  shell.create_window(WindowSpec{.label = "main"});
  return shell.run();
}
