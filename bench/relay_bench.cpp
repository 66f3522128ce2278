// Relay of core events: a fake core floods small events as fast as it can; this
// measures how many per second reach the event sink the window process uses and
// the delay from the core's write to the sink (median and 99th percentile).
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "src/bus/events.h"
#include "src/core_link/sidecar.h"

namespace {

// Nanoseconds as one integer: 2 s and 5 ns give 2000000005. Latencies subtract the sender's stamp
// from this reading, so they mean something only if both come from the same monotonic clock.
long long mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class MeasuringSink : public nv::app::EventSink {
 public:
  // Room for every sample is taken up front, so the list does not grow and copy itself while
  // events are being timed.
  explicit MeasuringSink(long long expected) : expected_(expected) { latencies_.reserve(expected); }
  void emit_to(const std::string&, const std::string& event, const nv::Json& payload) override { take(event, payload); }
  void emit_all(const std::string& event, const nv::Json& payload) override { take(event, payload); }
  // The condition is checked before sleeping, so events that all arrived earlier still count.
  // Answers false if the limit passes first.
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return received_ >= expected_; });
  }
  long long first = 0, last = 0;
  std::vector<long long> latencies_;
  long long received_ = 0;
  long long out_of_order = 0;

 private:
  void take(const std::string& event, const nv::Json& payload) {
    if (event != "core://event") return;
    // Taken before the lock, so waiting for the mutex does not add to the latency.
    long long now = mono_ns();
    std::lock_guard lk(mu_);
    if (!payload.contains("t")) return;
    long long n = payload["n"].get<long long>();
    // Events are expected to be numbered from 0 in order of arrival. One swap counts twice (0, 2,
    // 1, 3 gives 2), and after a lost event every later one counts.
    if (n != received_) ++out_of_order;
    if (received_ == 0) first = now;
    last = now;
    latencies_.push_back(now - payload["t"].get<long long>());
    if (++received_ >= expected_) cv_.notify_all();
  }
  long long expected_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string build = argc > 1 ? argv[1] : "build";
  long long count = argc > 2 ? std::atoll(argv[2]) : 100000;
  auto sink = std::make_shared<MeasuringSink>(count);
  nv::core_link::LinkDeps deps;
  deps.sink = sink;
  deps.core_program = build + "/tests/fakes/fake_core";
  deps.log = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
  deps.after = [](auto, auto) {};
  auto state = std::make_shared<nv::core_link::SidecarState>("/tmp", "/tmp/nv-relay-bench", deps);
  // An empty string means the start succeeded.
  if (auto err = nv::core_link::sidecar_start(state); !err.empty()) {
    std::fprintf(stderr, "relay: %s\n", err.c_str());
    return 1;
  }
  // Taken before the request goes out, so the rate also includes the command's trip to the core.
  long long start = mono_ns();
  nv::core_link::core_send_line(*state, "{\"type\":\"fake.flood\",\"count\":" + std::to_string(count) + "}");
  bool done = sink->wait(std::chrono::seconds(120));
  nv::core_link::core_shutdown_input(*state);
  if (!done) {
    std::fprintf(stderr, "relay: only %lld of %lld events arrived\n", sink->received_, count);
    return 1;
  }
  auto& l = sink->latencies_;
  // Sorting turns positions into percentiles: with 100,000 samples the median is at index 50,000,
  // the 99th percentile at 99,000 and the maximum last.
  std::sort(l.begin(), l.end());
  double secs = static_cast<double>(sink->last - start) / 1e9;
  std::printf("relay: %lld events in %.3f s: %.0f events/s to the sink\n", count, secs, count / secs);
  std::printf("relay: latency core write -> sink: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              l[l.size() / 2] / 1e6, l[l.size() * 99 / 100] / 1e6, l.back() / 1e6);
  std::printf("relay: out of order: %lld\n", sink->out_of_order);
  return 0;
}
