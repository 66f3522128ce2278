#pragma once
// Conversations with codex: one "exec" process per turn printing JSON lines; later turns
// resume the thread of the first. The model actually used is read from codex's rollout
// files, since its output does not name it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sessions/session_turns.h"

namespace nv::core {

std::vector<std::string> codex_argv(const std::string& prompt, const std::string& session_id,
                                    const std::optional<std::string>& model);
Json codex_usage(const Json& usage);
Json codex_cost(const Json& event);
std::string codex_home(const Env& env);
bool safe_thread_id(const std::string& id);
std::optional<std::string> find_rollout(const std::string& thread_id, const Env& env);
std::optional<std::string> rollout_model(const std::string& text);
std::optional<std::string> read_rollout_model(const std::string& thread_id, const Env& env);

class CodexSession : public TurnProcessSession {
 public:
  static std::shared_ptr<CodexSession> start(SessionOptions opts);
  explicit CodexSession(SessionOptions opts) : TurnProcessSession(std::move(opts)) {}

  std::string permission_mode() const override { return "full-access"; }
  static std::vector<Json> translate(const Json& event, const Context& ctx, const std::string& now);

 protected:
  std::vector<std::string> turn_argv(const std::string& prompt, const std::string& session_id) override;
  std::vector<Json> translate_event(const Json& event) override { return translate(event, ctx_, now()); }
  std::string stream_name() const override { return "JSONL do codex"; }
  Outcome apply_model(const std::optional<std::string>& model) override;
  void close_turn(Json turn) override;
};

}  // namespace nv::core
