#pragma once
// Conversations with codex: one "exec" process per turn printing JSON lines; later turns
// resume the thread of the first. The model actually used is read from codex's rollout
// files, since its output does not name it.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sessions/session_turns.h"

namespace nv::core {

std::vector<std::string> codex_argv(const std::string& prompt, const std::string& session_id,
                                    const std::optional<std::string>& model);
Json codex_usage(const Json& usage);
// A turn's usage from the thread's running total codex reports and the total before it.
Json codex_turn_usage(const Json& total, const std::optional<Json>& previous);
// The tool event of a command, file change, tool call or search item; nullopt for others.
std::optional<Json> codex_activity(const Json& item, const std::string& project);
// The thread's running total in a rollout's last token count, as a usage record.
std::optional<Json> rollout_total(const std::string& text);
std::optional<Json> read_rollout_total(const std::string& thread_id, const Env& env);
// What the thread has used in all, from a rollout's token counts (their running total
// starts again when codex drops history); nullopt when the rollout holds no count.
std::optional<Json> rollout_used(const std::string& text);
std::optional<Json> read_rollout_used(const std::string& thread_id, const Env& env);
// Whether a completed item is a command that failed (a non-zero exit code, or "failed").
bool codex_item_failed(const Json& item);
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
  std::vector<Json> translate_event(const Json& event) override;
  std::string stream_name() const override { return "JSONL do codex"; }
  Outcome apply_model(const std::optional<std::string>& model) override;
  void close_turn(Json turn) override;
  bool keeps_session_after_failed_turn() const override { return true; }
  void flush_before_result() override;

 private:
  // A failed turn's usage: what the rollout shows used since the turn began.
  void settle_failed_turn(Json& turn);
  std::optional<Json> thread_total_;
  Json used_before_turn_ = zero_usage();
  std::set<std::string> shown_items_;
};

}  // namespace nv::core
