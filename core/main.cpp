// norvane-core: the core engine, spoken to with one JSON object per line on standard
// input and output.
#include <signal.h>
#include <unistd.h>
#include <uv.h>

#include "base/liveness.h"
#include "base/process.h"
#include "core/protocol/protocol.h"
#include "core/protocol/router.h"
#include "core/services.h"
#include "core/protocol/transport.h"
#include "core/platform/env.h"
#include "core/platform/lineage.h"
#include "core/platform/uvkit.h"

using namespace nv::core;

namespace {

// However long the runs and sessions take to end, the program ends this long after it
// was asked to: the longest cancel (a run's SIGINT and SIGTERM graces and its wait for
// the script's output) fits well within it.
constexpr std::int64_t kShutdownLimitMs = 20000;

// Runs and sessions have ended by now, but an engine ended on a cancel may have left a
// background job in its group that is still within its grace, and once we are gone
// nobody would end it. What left its group came back to us as our own descendant.
// Whoever starts us gives us a session of our own, so all that is left in it is ours;
// without one there is nothing more we may sweep.
void end_what_we_leave() {
  end_all_descendants();
  const pid_t self = ::getpid();
  if (::getsid(0) != self) return;
  // A member may start another before its end reaches it: sweep until none is left.
  for (int round = 0; round < 100; ++round) {
    bool any = false;
    for (auto pid : nv::session_members(self)) {
      if (pid == self) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      any = true;
    }
    if (!any) return;
    ::usleep(1000);
  }
}

}  // namespace

int main() {
  // A reader that goes away must not kill us; its writes just fail.
  ::signal(SIGPIPE, SIG_IGN);
  uv_loop_t* loop = uv_default_loop();
  // Before the first child: what they start and leave comes back to us.
  auto reaper = adopt_orphans(loop);
  UvClock clock(loop);
  UvSpawner spawner(loop);
  UvWatcher watcher(loop);

  Transport* transport = nullptr;
  RouterOptions o;
  o.emit = [&transport](const nv::Json& e) {
    if (transport) transport->send(e);
  };
  o.reserve = [&transport](std::uint64_t after) -> std::uint64_t {
    return transport ? transport->output().reserve(after) : 0;
  };
  o.fill = [&transport](std::uint64_t place, std::string lines) {
    if (transport) transport->output().fill(place, std::move(lines));
  };
  o.loop = loop;
  o.clock = &clock;
  o.spawner = &spawner;
  o.watcher = &watcher;
  o.base_env = nv::current_environment();
  set_environment_secrets(o.base_env);
  Router router(std::move(o));
  install_services(router);

  bool finishing = false;
  std::unique_ptr<Timer> limit;
  auto finish = [&] {
    if (finishing) return;
    finishing = true;
    limit = clock.timer(true);
    limit->start(kShutdownLimitMs, 0, [] {
      end_what_we_leave();
      ::_exit(0);
    });
    router.shutdown([&] {
      transport->output().drain([&] {
        end_what_we_leave();
        ::_exit(0);
      });
    });
  };

  Transport t(
      loop, 0, 1, [&router](const nv::Json& m) { router.handle(m); }, finish);
  transport = &t;
  set_callback_failure_reporter(
      [&t](const std::string& what) { t.send(transport_error("falha inesperada: " + what)); });

  uv_signal_t sigint, sigterm;
  uv_signal_init(loop, &sigint);
  uv_signal_init(loop, &sigterm);
  sigint.data = sigterm.data = &finish;
  auto on_signal = [](uv_signal_t* h, int) { (*static_cast<decltype(finish)*>(h->data))(); };
  uv_signal_start(&sigint, on_signal, SIGINT);
  uv_signal_start(&sigterm, on_signal, SIGTERM);

  t.start();
  uv_run(loop, UV_RUN_DEFAULT);
  return 0;
}
