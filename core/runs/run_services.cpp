#include "core/runs/run_services.h"

#include <cstdint>
#include <memory>

#include "core/protocol/router.h"
#include "core/runs/run_requests.h"

namespace nv::core {

namespace {
struct RunServices {
  explicit RunServices(Router& r) {
    RunRequestsSettings s;
    s.emit = [&r](const Json& e) { r.emit(e); };
    // A place taken and filled at once: the lines leave where an event sent now would.
    // A router without places (one that records events) gets the event itself.
    s.emit_lines = [&r](std::string lines) {
      if (std::uint64_t place = r.reserve_place()) r.fill_place(place, std::move(lines));
      else if (auto event = json_parse(lines)) r.emit(*event);
    };
    s.harness_root = [&r] { return r.harness_root(); };
    s.host = Host{&r.clock(), &r.spawner()};
    s.watcher = &r.watcher();
    for (const auto& [k, v] : r.base_env()) s.base_env[k] = v;
    runs = std::make_unique<RunRequests>(std::move(s));
  }
  std::unique_ptr<RunRequests> runs;
};
}  // namespace

void install_runs(Router& r) {
  auto svc = std::make_shared<RunServices>(r);
  r.adopt(svc);
  RunRequests* runs = svc->runs.get();
  for (const char* type : {"run.start", "run.cancel", "run.snapshot"})
    r.on(type, [runs](const Json& m) { runs->handle(m); });
  r.on_cancel_all([runs] { runs->cancel_all([] {}); });
  r.on_shutdown([runs](std::function<void()> done) { runs->cancel_all(std::move(done)); });
}

}  // namespace nv::core
