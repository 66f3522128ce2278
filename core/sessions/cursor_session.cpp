#include "core/sessions/cursor_session.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <map>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "core/sessions/claude_session.h"

namespace nv::core {

std::vector<std::string> cursor_argv(const std::string& plugin_dir, const std::string& prompt,
                                     const std::string& session_id, const std::optional<std::string>& model) {
  std::vector<std::string> a = {"-p", "--force", "--trust", "--sandbox", "enabled", "--plugin-dir", plugin_dir};
  if (model) {
    a.push_back("--model");
    a.push_back(*model);
  }
  if (!session_id.empty()) {
    a.push_back("--resume");
    a.push_back(session_id);
  }
  a.push_back("--output-format");
  a.push_back("stream-json");
  // Everything after "--" is the prompt: a message that starts with "-" (or names one of
  // the agent's subcommands) is never read as an option.
  a.push_back("--");
  a.push_back(prompt);
  return a;
}

std::optional<Json> cursor_activity(const Json& event, const std::string& project) {
  if (event.value("type", Json("")) != Json("tool_call") || event.value("subtype", Json("")) != Json("started"))
    return std::nullopt;
  const Json call = event.value("tool_call", Json::object());
  if (!call.is_object() || call.empty()) return std::nullopt;
  const std::string key = call.begin().key();
  const Json body = call.begin().value();
  std::string name;
  std::string summary;
  if (key == "function") {
    name = body.is_object() && body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
    Json a = body.is_object() ? body.value("arguments", Json()) : Json();
    if (a.is_string())
      if (auto parsed = json_parse(a.get<std::string>()); parsed && parsed->is_object()) a = *parsed;
    summary = a.is_string() ? a.get<std::string>() : claude_input_summary(a);
  } else {
    static const std::map<std::string, std::string> names = {
        {"readToolCall", "Read"}, {"writeToolCall", "Write"}, {"editToolCall", "Edit"},
        {"deleteToolCall", "Delete"}, {"shellToolCall", "Bash"}, {"grepToolCall", "Grep"},
        {"globToolCall", "Glob"}, {"lsToolCall", "Glob"}};
    auto it = names.find(key);
    if (it != names.end()) {
      name = it->second;
    } else {
      name = key.size() > 8 && ends_with(key, "ToolCall") ? key.substr(0, key.size() - 8) : key;
      if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    const Json args = body.is_object() ? body.value("args", Json::object()) : Json::object();
    summary = claude_input_summary(args);
    if (args.is_object() && args.contains("path") && args["path"].is_string()) {
      std::string path = args["path"].get<std::string>();
      summary = !project.empty() && starts_with(path, project + "/") ? path.substr(project.size() + 1) : path;
    } else if (args.is_object() && args.contains("command") && args["command"].is_string()) {
      summary = args["command"].get<std::string>();
    }
  }
  if (name.empty()) return std::nullopt;
  return Json{{"type", "tool.use"}, {"project", project}, {"name", name}, {"input_summary", utf8_prefix(summary, 200)}};
}

static std::int64_t finite_or_zero(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

Json cursor_usage(const Json& usage) {
  Json u = zero_usage();
  if (!usage.is_object()) return u;
  u["input_tokens"] = finite_or_zero(usage.value("inputTokens", Json()));
  u["output_tokens"] = finite_or_zero(usage.value("outputTokens", Json()));
  u["cache_read_input_tokens"] = finite_or_zero(usage.value("cacheReadTokens", Json()));
  u["cache_creation_input_tokens"] = finite_or_zero(usage.value("cacheWriteTokens", Json()));
  return u;
}

std::vector<Json> CursorSession::translate(const Json& event, const Context& ctx, const std::string& now) {
  std::vector<Json> out;
  std::string type = event.value("type", "");
  if (type == "system") {
    if (event.value("subtype", Json("")) == Json("init") && ctx.session_id.empty() &&
        event.contains("session_id") && event["session_id"].is_string())
      out.push_back(Json{{"type", "session.started"},
                         {"project", ctx.project},
                         {"command", ctx.command},
                         {"session_id", event["session_id"]},
                         {"model", event.contains("model") && event["model"].is_string() ? event["model"] : Json("")},
                         {"startedAt", ctx.startedAt}});
    return out;
  }
  if (type == "tool_call") {
    if (auto activity = cursor_activity(event, ctx.project)) out.push_back(*activity);
    return out;
  }
  if (type == "assistant") {
    if (!event.contains("message") || !event["message"].is_object()) return out;
    const Json& msg = event["message"];
    if (!msg.contains("content") || !msg["content"].is_array()) return out;
    for (const auto& b : msg["content"])
      if (b.is_object() && b.value("type", Json("")) == Json("text") && b.contains("text") && b["text"].is_string())
        out.push_back(Json{{"type", "message.text"}, {"project", ctx.project}, {"text", b["text"]}});
    return out;
  }
  if (type == "result") {
    std::string sid = event.contains("session_id") && event["session_id"].is_string()
                          ? event["session_id"].get<std::string>()
                          : "";
    if (sid.empty()) sid = ctx.session_id;
    out.push_back(Json{{"type", "session.turn"},
                       {"project", ctx.project},
                       {"session_id", sid},
                       {"turn", ctx.turn},
                       {"is_error", event.value("is_error", Json(false)) == Json(true)},
                       {"usage", cursor_usage(event.value("usage", Json()))},
                       {"cost_usd", nullptr},
                       {"endedAt", now}});
  }
  return out;
}

std::shared_ptr<CursorSession> CursorSession::start(SessionOptions opts) {
  auto s = std::make_shared<CursorSession>(std::move(opts));
  if (s->opts_.model) {
    if (auto reason = s->prepare_config_dir()) throw SessionStartRefused(*reason);
  }
  s->begin();
  return s;
}

CursorSession::~CursorSession() {
  if (config_dir_) remove_tree(*config_dir_);
}

std::vector<std::string> CursorSession::turn_argv(const std::string& prompt, const std::string& session_id) {
  return cursor_argv(opts_.harness_root, prompt, session_id, current_model_);
}

std::vector<Json> CursorSession::translate_event(const Json& event) {
  if (!ctx_.session_id.empty() && event.value("type", Json("")) == Json("system") &&
      event.value("subtype", Json("")) == Json("init") && event.contains("model") && event["model"].is_string())
    ctx_.model = event["model"].get<std::string>();
  return translate(event, ctx_, now());
}

Env CursorSession::turn_env() {
  std::error_code ec;
  if (current_model_ && config_dir_ && std::filesystem::is_directory(*config_dir_, ec))
    return Env{{"CURSOR_CONFIG_DIR", *config_dir_}};
  return {};
}

Outcome CursorSession::prepare_config_dir() {
  if (config_dir_) return std::nullopt;
  Env env = base_env();
  std::string user_dir;
  if (auto it = env.find("CURSOR_CONFIG_DIR"); it != env.end() && !it->second.empty()) {
    user_dir = it->second;
  } else if (auto h = env.find("HOME"); h != env.end() && !h->second.empty()) {
    user_dir = h->second + "/.cursor";
  } else {
    struct passwd* pw = getpwuid(getuid());
    user_dir = std::string(pw && pw->pw_dir ? pw->pw_dir : "") + "/.cursor";
  }
  std::string chats = user_dir + "/chats";
  struct stat st{};
  if (::stat(chats.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string(kCursorChatsMissing);
  std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-cursor-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return std::string(kCursorIsolationFailed);
  std::string dir = buf.data();
  if (::symlink(chats.c_str(), (dir + "/chats").c_str()) != 0) {
    remove_tree(dir);
    return std::string(kCursorIsolationFailed);
  }
  config_dir_ = dir;
  return std::nullopt;
}

Outcome CursorSession::apply_model(const std::optional<std::string>& model) {
  if (model) {
    if (auto reason = prepare_config_dir()) return reason;
  }
  if (!revert_to_) revert_to_ = current_model_;
  if (*revert_to_ == model) revert_to_.reset();
  accept_model(model);
  return std::nullopt;
}

void CursorSession::close_turn(Json turn) {
  revert_to_.reset();
  TurnProcessSession::close_turn(std::move(turn));
}

bool CursorSession::on_turn_failed(const TurnEnd& info) {
  auto revert = revert_to_;
  revert_to_.reset();
  if (signal_sent_) return false;
  if (revert && info.code && *info.code != 0 && !info.saw_stream_line) {
    undo_turn();
    std::string msg = !info.stderr_text.empty() ? info.stderr_text
                                                : engine_ + " terminou com exit " + std::to_string(*info.code);
    emit_engine_failure(msg);
    accept_model(*revert);
    return true;
  }
  if (!info.stderr_text.empty())
    emit_engine_failure(info.stderr_text);
  return false;
}

void CursorSession::release_resources() {
  TurnProcessSession::release_resources();
  if (config_dir_) {
    std::string dir = *config_dir_;
    config_dir_.reset();
    remove_tree(dir);
  }
}

}  // namespace nv::core
