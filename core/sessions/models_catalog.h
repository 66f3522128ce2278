#pragma once
// "models.list": each engine's own program is asked for its models by a bounded
// listing child; answers are cached per engine program and concurrent requests share
// one listing.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/uvkit.h"
#include "core/protocol/protocol.h"

namespace nv::core {

inline constexpr std::int64_t kModelsListTimeoutMs = 10000;
inline constexpr std::size_t kMaxListingStdout = 8388608;
std::vector<std::string> claude_list_models_argv();

struct ModelListOutcome {
  std::string status;  // "ok" | "error" | "unsupported"
  Json models = Json::array();
  std::optional<std::string> reason;
};

// A shutdown flag that listings subscribe to.
class AbortSignal {
 public:
  bool aborted() const { return aborted_; }
  int subscribe(std::function<void()> fn);
  void unsubscribe(int id);
  void abort();

 private:
  bool aborted_ = false;
  int next_ = 0;
  std::map<int, std::function<void()>> listeners_;
};

struct ListingOptions {
  std::string engine_path;
  std::vector<std::string> args;
  std::string cwd;
  Env env;
  std::int64_t timeout_ms = kModelsListTimeoutMs;
  bool pipe_stdin = false;
  std::shared_ptr<AbortSignal> signal;
  std::function<void(Child&)> on_spawn;
  std::function<void(std::string_view, Child&)> on_stdout;
};

// Resolves with the whole standard output, or with an error text for the user.
void run_listing_process(Host host, ListingOptions opts,
                         std::function<void(std::optional<std::string> out, const std::string& error)> done);

// Readers of each engine's answer: the list, or nullopt with `error` set.
std::optional<Json> normalize_claude_models(const Json& response);
std::optional<Json> parse_codex_models(const std::string& text, std::string* error);
Json parse_cursor_models(const std::string& text);

using ListModelsFn = std::function<void(Host, ListingOptions, std::function<void(std::optional<Json>, const std::string&)>)>;
void list_claude_models(Host host, ListingOptions opts, std::function<void(std::optional<Json>, const std::string&)> done);
void list_codex_models(Host host, ListingOptions opts, std::function<void(std::optional<Json>, const std::string&)> done);
void list_cursor_models(Host host, ListingOptions opts, std::function<void(std::optional<Json>, const std::string&)> done);
// The listing of an engine name ("claude", "codex", "cursor"), or null.
ListModelsFn model_lister_for(const std::string& engine);

class ModelCatalog {
 public:
  struct Options {
    EmitFn emit;
    Host host;
    std::optional<Env> base_env;
    std::int64_t timeout_ms = kModelsListTimeoutMs;
    std::function<ListModelsFn(const std::string&)> lister_for;  // default model_lister_for
  };
  explicit ModelCatalog(Options opts);
  void request(const Json& req);
  void resolve(const Json& req, std::function<void(const ModelListOutcome&)> done);
  void invalidate();
  void shutdown();

 private:
  struct InFlight {
    std::vector<std::function<void(const ModelListOutcome&)>> waiters;
  };
  Options opts_;
  std::map<std::string, Json> cache_;
  std::map<std::string, std::shared_ptr<InFlight>> in_flight_;
  std::shared_ptr<AbortSignal> shutdown_ = std::make_shared<AbortSignal>();
};

}  // namespace nv::core
