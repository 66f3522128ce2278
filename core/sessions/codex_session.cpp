#include "core/sessions/codex_session.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/fs.h"
#include "base/text.h"

namespace nv::core {

std::vector<std::string> codex_argv(const std::string& prompt, const std::string& session_id,
                                    const std::optional<std::string>& model) {
  std::vector<std::string> a = {"exec", "--json", "--skip-git-repo-check"};
  if (!session_id.empty()) {
    a.push_back("resume");
    a.push_back(session_id);
  }
  a.push_back("--dangerously-bypass-approvals-and-sandbox");
  if (model) {
    a.push_back("-m");
    a.push_back(*model);
  }
  // Everything after "--" is the prompt, so a message that starts with "-" is never an option.
  a.push_back("--");
  a.push_back(prompt);
  return a;
}

static Json finite_or(const Json& v, Json fallback) {
  if (v.is_number_integer()) return v;
  if (v.is_number_float() && std::isfinite(v.get<double>())) return v;
  return fallback;
}

static std::int64_t finite_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

Json codex_usage(const Json& usage) {
  Json u = zero_usage();
  if (!usage.is_object()) return u;
  u["input_tokens"] = finite_int(usage.value("input_tokens", Json()));
  u["output_tokens"] = finite_int(usage.value("output_tokens", Json()));
  u["cache_read_input_tokens"] = finite_int(usage.value("cached_input_tokens", Json()));
  return u;
}

Json codex_cost(const Json& event) {
  for (const char* k : {"total_cost_usd", "cost_usd"}) {
    Json v = finite_or(event.value(k, Json()), Json());
    if (!v.is_null()) return v;
  }
  return nullptr;
}

std::vector<Json> CodexSession::translate(const Json& event, const Context& ctx, const std::string& now) {
  std::vector<Json> out;
  std::string type = event.value("type", "");
  if (type == "thread.started") {
    if (ctx.session_id.empty() && event.contains("thread_id") && event["thread_id"].is_string())
      out.push_back(Json{{"type", "session.started"},
                         {"project", ctx.project},
                         {"command", ctx.command},
                         {"session_id", event["thread_id"]},
                         {"model", event.contains("model") && event["model"].is_string() ? event["model"] : Json("")},
                         {"startedAt", ctx.startedAt}});
  } else if (type == "item.completed") {
    const Json item = event.value("item", Json::object());
    if (item.is_object() && item.value("type", Json("")) == Json("agent_message") && item.contains("text") &&
        item["text"].is_string())
      out.push_back(Json{{"type", "message.text"}, {"project", ctx.project}, {"text", item["text"]}});
  } else if (type == "turn.completed" || type == "turn.failed") {
    out.push_back(Json{{"type", "session.turn"},
                       {"project", ctx.project},
                       {"session_id", ctx.session_id},
                       {"turn", ctx.turn},
                       {"is_error", type == "turn.failed"},
                       {"usage", codex_usage(event.value("usage", Json()))},
                       {"cost_usd", codex_cost(event)},
                       {"endedAt", now}});
  }
  return out;
}

std::string codex_home(const Env& env) {
  if (auto it = env.find("CODEX_HOME"); it != env.end() && !it->second.empty()) return it->second;
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) return it->second + "/.codex";
  struct passwd* pw = getpwuid(getuid());
  return std::string(pw && pw->pw_dir ? pw->pw_dir : "") + "/.codex";
}

bool safe_thread_id(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\*?") == std::string::npos;
}

static std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

std::optional<std::string> find_rollout(const std::string& thread_id, const Env& env) {
  if (!safe_thread_id(thread_id)) return std::nullopt;
  std::string root = codex_home(env) + "/sessions";
  auto desc = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end(), std::greater<>());
    return v;
  };
  for (const auto& y : desc(list_names(root)))
    for (const auto& m : desc(list_names(root + "/" + y)))
      for (const auto& d : desc(list_names(root + "/" + y + "/" + m))) {
        std::string day = root + "/" + y + "/" + m + "/" + d;
        std::vector<std::string> hits;
        for (const auto& f : list_names(day))
          if (ends_with(f, ".jsonl") && f.find(thread_id) != std::string::npos) hits.push_back(f);
        if (!hits.empty()) {
          std::sort(hits.begin(), hits.end());
          return day + "/" + hits.back();
        }
      }
  return std::nullopt;
}

std::optional<std::string> rollout_model(const std::string& text) {
  std::optional<std::string> model;
  for (const auto& line : split(text, '\n')) {
    if (line.find("\"turn_context\"") == std::string::npos) continue;
    auto v = json_parse(line);
    if (!v || !v->is_object() || v->value("type", Json("")) != Json("turn_context")) continue;
    const Json p = v->value("payload", Json::object());
    if (p.is_object() && p.contains("model") && p["model"].is_string() && !is_blank(p["model"].get<std::string>()))
      model = p["model"].get<std::string>();
  }
  return model;
}

std::optional<std::string> read_rollout_model(const std::string& thread_id, const Env& env) {
  auto path = find_rollout(thread_id, env);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  return rollout_model(*text);
}

std::shared_ptr<CodexSession> CodexSession::start(SessionOptions opts) {
  auto s = std::make_shared<CodexSession>(std::move(opts));
  s->begin();
  return s;
}

std::vector<std::string> CodexSession::turn_argv(const std::string& prompt, const std::string& session_id) {
  return codex_argv(prompt, session_id, current_model_);
}

Outcome CodexSession::apply_model(const std::optional<std::string>& model) {
  accept_model(model);
  return std::nullopt;
}

void CodexSession::close_turn(Json turn) {
  std::string sid = !ctx_.session_id.empty() ? ctx_.session_id : opts_.resume_session_id;
  auto used = read_rollout_model(sid, base_env());
  ctx_.model = used ? *used : current_model_ ? *current_model_ : std::string();
  TurnProcessSession::close_turn(std::move(turn));
}

}  // namespace nv::core
