#pragma once
// Owns every engine session of the core: refuses what cannot start, creates sessions
// through each engine's adapter, stamps their events with the application's session
// id, drives the command's orchestrator around them and forwards the user's requests.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/project/orchestrator.h"
#include "core/sessions/plugin_install.h"
#include "core/sessions/session_base.h"

namespace nv::core {

inline constexpr const char* kStartRefusedPrefix = "session.start recusado: ";
inline constexpr const char* kSendRefusedPrefix = "session.send recusado: ";
inline constexpr const char* kQueueRefusedPrefix = "session.queue recusado: ";
inline constexpr const char* kEndRefusedPrefix = "session.end recusado: ";
inline constexpr std::int64_t kLiveArtifactsDelayMs = 400;

std::string command_label(const std::string& command);

struct PreflightRequest {
  std::string project, engine_path, command, harness_root;
  Env env;
  std::int64_t timeout_ms = 10000;
  Host host;
  // Receives a function that ends a check still running (the start was cancelled).
  std::shared_ptr<std::function<void()>> stop;
};
// Answers nullopt to go on, or the "session.blocked" event that stops the start.
using PreflightFn = std::function<void(const PreflightRequest&, std::function<void(std::optional<Json>)>)>;

struct EngineAdapter {
  std::string permission_mode;
  PreflightFn preflight;           // may be empty
  bool selects_model = false;      // the engine has a model listing
  std::function<std::shared_ptr<BaseEngineSession>(SessionOptions)> start;
  // Installs the harness plug-in into the engine (codex only); answers the result fields.
  std::function<void(const PluginInstallRequest&, std::function<void(Json)>)> install_plugin = nullptr;
};

// The version pre-flight of claude.
void claude_preflight(const PreflightRequest& req, std::function<void(std::optional<Json>)> done);

// "claude", "codex" (when its session exists) and "cursor".
std::map<std::string, EngineAdapter> default_engine_adapters();
void register_engine_adapter(const std::string& engine, EngineAdapter adapter);

class SessionManager {
 public:
  struct Options {
    EmitFn emit;
    std::function<std::optional<std::string>()> harness_root;
    OrchestratorFactory orchestrator;                        // default: command_orchestrator
    std::function<void(SessionOptions&)> session_overrides;  // laid over every session's options
    std::optional<Env> base_env;
    Host host;
    std::int64_t version_timeout_ms = 10000;
    std::optional<std::map<std::string, EngineAdapter>> adapters;
  };

  explicit SessionManager(Options opts);
  ~SessionManager();

  void start(const Json& request);
  bool send(const Json& request);
  bool queue_edit(const Json& request);
  bool queue_remove(const Json& request);
  bool end(const Json& request);
  bool set_model(const Json& request);
  bool answer(const Json& request);
  bool respond_permission(const Json& request);
  // A session still starting (its engine's checks running) is marked cancelled: it is
  // not spawned once they end, and ends with its result.
  void cancel(const Json& request, std::int64_t grace_ms = 10000);
  void cancel_all(std::int64_t grace_ms = 10000);
  // Cancels every session and start with a short grace and calls `done` once all have
  // ended; children still alive after the grace and a second period are killed.
  void shutdown(std::function<void()> done, std::int64_t grace_ms = 2000);

  std::shared_ptr<BaseEngineSession> get(const std::string& session_id) const;
  bool is_active(const std::string& session_id) const;
  std::size_t active_sessions() const { return sessions_.size() + starting_.size(); }
  std::vector<RunningCommand> running_in(const std::string& project) const;

 private:
  struct Entry {
    std::string project, command;
    bool resumed = false;
    std::shared_ptr<BaseEngineSession> session;
  };
  struct Starting {
    std::string project, command;
    bool resumed = false;
    int token = 0;
    bool cancelled = false;
    std::shared_ptr<std::function<void()>> stop_check = std::make_shared<std::function<void()>>();
  };
  struct StartCtx;

  EventSink stamped(const std::string& session_id) const;
  void refuse(const Json& request, const std::string& context, const std::string& message, bool with_id) const;
  void continue_start(std::shared_ptr<StartCtx> sc);
  void after_turn(std::shared_ptr<StartCtx> sc, const Json& turn);
  void finish_start(const std::string& id, int token);
  // Marks a start cancelled and ends its check, if one runs.
  static void cancel_start(Starting& s);
  void cancel_starts();
  // True when the start was cancelled meanwhile: its result is then emitted and the
  // start is over.
  bool ended_by_cancel(const std::shared_ptr<StartCtx>& sc);
  void settle_shutdown();

  Options opts_;
  std::map<std::string, EngineAdapter> adapters_;
  std::map<std::string, Entry> sessions_;
  std::map<std::string, Starting> starting_;
  int next_token_ = 0;
  std::unique_ptr<Timer> shutdown_timer_;
  std::function<void()> shutdown_done_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace nv::core
