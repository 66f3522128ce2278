#pragma once
// Dispatches every request by its `type` to the handler a service registered, and
// gives services what they share: the event emitter, the loop's toolkit (clock,
// spawner, folder watcher), the harness root and data folder from "core.init", and
// the hooks for "core.cancelAll" and shutdown.
#include <uv.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/platform/uvkit.h"

namespace nv::core {

struct RouterOptions {
  std::function<void(const Json&)> emit;  // writes one event line
  uv_loop_t* loop = nullptr;               // null in tests that use the fakes only
  Clock* clock = nullptr;
  Spawner* spawner = nullptr;
  Watcher* watcher = nullptr;
  Env base_env;                            // the core's own environment
  // A place in the output for an answer made later, and its filling (the transport's
  // LineWriter::reserve/fill). Unset (tests with a recorder): answers are made inline.
  std::function<std::uint64_t(std::uint64_t after)> reserve;
  std::function<void(std::uint64_t, std::string)> fill;
};

class Router {
 public:
  using Handler = std::function<void(const Json& request)>;
  // A step of shutdown: calls `done` once its work has settled.
  using Settle = std::function<void(std::function<void()> done)>;

  explicit Router(RouterOptions opts);
  ~Router();

  // ---- registration (services call these once, at start-up) ----
  // The handler of one request type; a later registration replaces an earlier one.
  void on(const std::string& type, Handler handler);
  // Runs before the handler of `type` (e.g. dropping a cache on "engines.check").
  void before(const std::string& type, Handler hook);
  // Before the first "core.init", answers `type` with an error of `context`/`message`
  // instead of calling its handler.
  void require_init(const std::string& type, const std::string& context,
                    const std::string& message);
  // Called in registration order on "core.cancelAll".
  void on_cancel_all(std::function<void()> fn);
  // Started in registration order at shutdown; shutdown ends when all have settled.
  void on_shutdown(Settle step);
  // Asynchronous work of a request (a check in flight) holds this token until it
  // has answered; shutdown waits for every token to be released.
  std::shared_ptr<void> hold();
  // Keeps a service object alive as long as the router.
  void adopt(std::shared_ptr<void> service) { owned_.push_back(std::move(service)); }

  // ---- dispatch ----
  // Handles one valid request; an exception escaping a handler reaches the caller
  // (the transport answers it with "falha ao tratar <type>: …").
  void handle(const Json& request);
  void shutdown(std::function<void()> done);

  // ---- what handlers use ----
  void emit(const Json& event) const;
  // {"type":"error","context","message"} + "project"/"sessionId" of `request` if any.
  void error(const std::string& context, const std::string& message,
             const Json* request = nullptr) const;
  // For an answer worked out off the loop: a place in the output, taken when its
  // request is handled, that what is emitted later waits behind; filled on the loop's
  // thread with the answer's whole lines. `after` (a place taken before) comes back when
  // nothing has been emitted since: its fill then carries both answers. 0 when there are
  // no places: answer inline.
  std::uint64_t reserve_place(std::uint64_t after = 0) const {
    return opts_.reserve ? opts_.reserve(after) : 0;
  }
  void fill_place(std::uint64_t place, std::string lines) const;
  bool initialized() const { return harness_root_.has_value(); }
  const std::optional<std::string>& harness_root() const { return harness_root_; }
  const std::optional<std::string>& data_dir() const { return data_dir_; }
  uv_loop_t* loop() const { return opts_.loop; }
  Clock& clock() const { return *opts_.clock; }
  Spawner& spawner() const { return *opts_.spawner; }
  Watcher& watcher() const { return *opts_.watcher; }
  const Env& base_env() const { return opts_.base_env; }

 private:
  void core_init(const Json& request);
  RouterOptions opts_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::vector<Handler>> before_;
  std::map<std::string, std::pair<std::string, std::string>> needs_init_;
  std::vector<std::function<void()>> cancel_all_;
  std::vector<Settle> shutdown_;
  std::vector<std::shared_ptr<void>> owned_;
  std::optional<std::string> harness_root_;
  std::optional<std::string> data_dir_;
  bool shutting_down_ = false;
  bool settled_ = false;
  struct Holds {
    std::size_t busy = 0;
    std::function<void()> idle;  // called once busy drops to 0 during shutdown
  };
  std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();
  std::vector<std::function<void()>> waiting_;
};

// Harness version from "<root>/.claude-plugin/plugin.json", or nullopt.
std::optional<std::string> read_harness_version(const std::optional<std::string>& root);

}  // namespace nv::core
