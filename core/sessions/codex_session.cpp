/*
 * Builds codex's command lines, maps its JSON records to session events, and reads models and
 * token counts back from rollout files. For each turn, turn_argv takes the baselines while the
 * command line is built, translate_event handles the records in order of arrival, and close_turn
 * fills in the model and, for a failed turn, the usage. Two members carry state between turns:
 * thread_total_, the running total already charged, and used_before_turn_, the sum the rollout
 * showed beforehand. Both have to be read before the turn adds to them, because usage is reported
 * as a difference.
 */
#include "core/sessions/codex_session.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/fs.h"
#include "base/text.h"

namespace nv::core {

// An empty session id starts a new thread, and a missing model leaves out "-m". With prompt "-v",
// session "th-1" and model "gpt-x" the arguments end in: resume th-1
// --dangerously-bypass-approvals-and-sandbox -m gpt-x -- -v.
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

// JSON cannot write NaN or infinity, so such a float gives the fallback, as does any value that is
// not a number.
static Json finite_or(const Json& v, Json fallback) {
  if (v.is_number_integer()) return v;
  if (v.is_number_float() && std::isfinite(v.get<double>())) return v;
  return fallback;
}

// A float is cut toward zero, so 12.9 counts as 12. Missing, textual and non-finite values count
// as 0.
static std::int64_t finite_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

// Anything but an object, such as the null of a turn that reported no usage, gives the all-zero
// record, so callers can read each field as a number.
Json codex_usage(const Json& usage) {
  Json u = zero_usage();
  if (!usage.is_object()) return u;
  // codex counts the cached tokens inside its input tokens; the usage record keeps them
  // apart, as claude reports them.
  std::int64_t input = finite_int(usage.value("input_tokens", Json()));
  std::int64_t cached = finite_int(usage.value("cached_input_tokens", Json()));
  // Input 5 with 2 cached is recorded as 3 input and 2 cache reads. The floor keeps a record with
  // more cached than input tokens from going negative.
  u["input_tokens"] = std::max<std::int64_t>(0, input - cached);
  u["output_tokens"] = finite_int(usage.value("output_tokens", Json()));
  u["cache_read_input_tokens"] = cached;
  u["cache_creation_input_tokens"] = finite_int(usage.value("cache_write_input_tokens", Json()));
  return u;
}

// Both totals are records made by codex_usage, whose fields are integers. From 2500 input tokens
// to 5000 with 2400 cached, the records go from 2500 and 0 to 2600 and 2400, so the turn used 100
// input tokens and 2400 cache reads.
Json codex_turn_usage(const Json& total, const std::optional<Json>& previous) {
  if (!previous) return total;
  Json u = zero_usage();
  for (const auto& [k, v] : total.items()) {
    // A field the previous total lacks counts from 0. One field that went down discards the
    // differences already taken, since the fields restart together.
    std::int64_t d = v.get<std::int64_t>() - previous->value(k, Json(0)).get<std::int64_t>();
    // A total below the previous one is a count that started again.
    if (d < 0) return total;
    u[k] = d;
  }
  return u;
}

namespace {
// A command is unwrapped when it starts with a known prefix and ends with a quote; one like "make
// test" comes back as it was.
std::string shell_unwrapped(const std::string& command) {
  // codex runs each command through a login shell: "/bin/bash -lc '<command>'".
  for (const char* prefix : {"/bin/bash -lc '", "bash -lc '", "/bin/sh -c '", "/bin/zsh -lc '"}) {
    // The extra character in the size check keeps the prefix's own opening quote from being taken
    // for the closing one.
    if (!starts_with(command, prefix) || command.size() < std::string(prefix).size() + 1 || command.back() != '\'')
      continue;
    std::string inner = command.substr(std::string(prefix).size(), command.size() - std::string(prefix).size() - 1);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // Inside single quotes the shell writes a quote as the four characters '\''. They become one
      // quote: i skips three here and the loop skips the fourth.
      if (inner.compare(i, 4, "'\\''") == 0) {
        out += '\'';
        i += 3;
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  return command;
}

// The slash is part of the match, so project "/p" shortens "/p/README.md" but leaves "/project/x"
// whole.
std::string project_relative(const std::string& path, const std::string& project) {
  if (!project.empty() && starts_with(path, project + "/")) return path.substr(project.size() + 1);
  return path;
}
}  // namespace

// Fields that are missing or not strings read as empty text, so an incomplete item still gives an
// event instead of throwing.
std::optional<Json> codex_activity(const Json& item, const std::string& project) {
  if (!item.is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    return item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : std::string();
  };
  std::string type = text("type");
  std::string name, summary;
  if (type == "command_execution") {
    name = "Bash";
    summary = shell_unwrapped(text("command"));
  } else if (type == "file_change") {
    name = "Edit";
    if (item.contains("changes") && item["changes"].is_array())
      for (const auto& c : item["changes"]) {
        // A malformed change is skipped by itself; the others in the list still reach the summary.
        if (!c.is_object() || !c.contains("path") || !c["path"].is_string()) continue;
        std::string kind = c.contains("kind") && c["kind"].is_string() ? c["kind"].get<std::string>() : "";
        // A missing or unknown kind reads as "alterado", the same as an update.
        std::string word = kind == "add" ? "criado" : kind == "delete" ? "removido" : "alterado";
        if (!summary.empty()) summary += ", ";
        summary += project_relative(c["path"].get<std::string>(), project) + " (" + word + ")";
      }
  } else if (type == "mcp_tool_call") {
    name = "mcp";
    summary = text("server") + ": " + text("tool");
  } else if (type == "web_search") {
    name = "WebSearch";
    summary = text("query");
  } else {
    return std::nullopt;
  }
  // The limit bounds what a long command or a change of many files puts into one event.
  return Json{{"type", "tool.use"}, {"project", project}, {"name", name}, {"input_summary", utf8_prefix(summary, 200)}};
}

// The status decides first, so "failed" counts even with a null exit code. Comparing Json values,
// not strings, means a status of another type is unequal rather than an exception.
bool codex_item_failed(const Json& item) {
  if (!item.is_object() || item.value("type", Json("")) != Json("command_execution")) return false;
  if (item.value("status", Json("")) == Json("failed")) return true;
  const Json code = item.value("exit_code", Json());
  return code.is_number_integer() && code.get<std::int64_t>() != 0;
}

// The first key with a finite number wins. A cost of 0 is a number and is returned; null means
// that codex named no cost.
Json codex_cost(const Json& event) {
  for (const char* k : {"total_cost_usd", "cost_usd"}) {
    Json v = finite_or(event.value(k, Json()), Json());
    if (!v.is_null()) return v;
  }
  return nullptr;
}

// Works from its arguments alone. The usage it puts in "session.turn" is still the thread's
// running total; translate_event reduces it to the turn's share.
std::vector<Json> CodexSession::translate(const Json& event, const Context& ctx, const std::string& now) {
  std::vector<Json> out;
  std::string type = event.value("type", "");
  if (type == "thread.started") {
    // Each process of a resumed thread prints this record again, so a context that already has an
    // id must not announce the session twice.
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
    // codex's warnings in the conversation (a thread resumed with another model, a model it
    // has no settings for): a notice, not a failure.
    if (item.is_object() && item.value("type", Json("")) == Json("error") && item.contains("message") &&
        item["message"].is_string() && !is_blank(item["message"].get<std::string>()))
      out.push_back(Json{{"type", "session.notice"}, {"project", ctx.project}, {"text", item["message"]}});
  } else if (type == "error") {
    // codex reports its retries as error records ("Reconnecting... 2/5 (…)"): a passing
    // notice, not the turn's failure, which "turn.failed" reports.
    std::string message = event.contains("message") && event["message"].is_string() ? event["message"].get<std::string>() : "";
    // Other error texts give no event here; translate_event keeps them in last_error_record_.
    if (starts_with(message, "Reconnecting"))
      out.push_back(Json{{"type", "session.status"}, {"project", ctx.project}, {"text", message}});
  } else if (type == "turn.completed" || type == "turn.failed") {
    // A failed turn without a usage object gets zeros here, which settle_failed_turn replaces when
    // the rollout has counts.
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

// A variable that is set but empty counts as unset. The account's passwd entry is the last resort,
// and without it the path is just "/.codex".
std::string codex_home(const Env& env) {
  if (auto it = env.find("CODEX_HOME"); it != env.end() && !it->second.empty()) return it->second;
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) return it->second + "/.codex";
  struct passwd* pw = getpwuid(getuid());
  return std::string(pw && pw->pw_dir ? pw->pw_dir : "") + "/.codex";
}

// find_rollout matches the id as a substring of file names, so an empty id or "." would match each
// ".jsonl" file and pick some other thread's rollout.
bool safe_thread_id(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of("/\\*?") == std::string::npos;
}

// A directory that cannot be opened lists as empty, so a stray file among the date folders ends
// that branch of the walk without an error. The names come in no set order, which is why the
// callers sort.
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

// Walks year, month and day folders from the newest and stops at the first day with a match.
// Within that day the greatest name wins, so "rollout-b-th-1.jsonl" beats "rollout-a-th-1.jsonl".
std::optional<std::string> find_rollout(const std::string& thread_id, const Env& env) {
  if (!safe_thread_id(thread_id)) return std::nullopt;
  std::string root = codex_home(env) + "/sessions";
  // Sorting text in descending order gives the newest date first as long as the folder names are
  // zero-padded: "9" would sort above "12".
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

// A later entry replaces an earlier one, so the result is the model of the latest turn that names
// one; a blank name leaves the earlier one standing.
std::optional<std::string> rollout_model(const std::string& text) {
  std::optional<std::string> model;
  for (const auto& line : split(text, '\n')) {
    // This cheap search saves parsing the other lines. The type test below still decides, since
    // the words can also occur inside a message.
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

// Each count is already cumulative, so the last one is kept and nothing is added up.
std::optional<Json> rollout_total(const std::string& text) {
  std::optional<Json> total;
  for (const auto& line : split(text, '\n')) {
    if (line.find("\"token_count\"") == std::string::npos) continue;
    auto v = json_parse(line);
    if (!v || !v->is_object()) continue;
    const Json p = v->value("payload", Json::object());
    // Here the type sits inside the payload, unlike "turn_context", which is the type of the line
    // itself.
    if (!p.is_object() || p.value("type", Json("")) != Json("token_count")) continue;
    const Json info = p.value("info", Json::object());
    if (info.is_object() && info.contains("total_token_usage") && info["total_token_usage"].is_object())
      total = codex_usage(info["total_token_usage"]);
  }
  return total;
}

std::optional<Json> read_rollout_total(const std::string& thread_id, const Env& env) {
  auto path = find_rollout(thread_id, env);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  return rollout_total(*text);
}

// Input counts of 2000, then 0, then 2400 with 2000 cached give steps of 2000, 0 and 400 input
// tokens: 2400 in all, with 2000 cache reads.
std::optional<Json> rollout_used(const std::string& text) {
  // codex's running total starts again when it drops what the model no longer takes (a
  // conversation past the model's window): what was used is the sum of each run of counts.
  std::optional<Json> used;
  std::optional<Json> last;
  for (const auto& line : split(text, '\n')) {
    // Given a single line, rollout_total returns that line's count or nothing. A repeated count
    // becomes a step of zero.
    auto total = rollout_total(line);
    if (!total) continue;
    if (!used) used = zero_usage();
    Json step = last ? codex_turn_usage(*total, last) : *total;
    *used = add_usage(*used, step);
    last = total;
  }
  return used;
}

std::optional<Json> read_rollout_used(const std::string& thread_id, const Env& env) {
  auto path = find_rollout(thread_id, env);
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  return rollout_used(*text);
}

// begin runs once the object is complete and held by a shared_ptr, so virtual calls it makes reach
// this class's overrides.
std::shared_ptr<CodexSession> CodexSession::start(SessionOptions opts) {
  auto s = std::make_shared<CodexSession>(std::move(opts));
  s->begin();
  return s;
}

// The baselines must be read before the new process writes to the rollout; read later, they would
// already hold part of the turn.
std::vector<std::string> CodexSession::turn_argv(const std::string& prompt, const std::string& session_id) {
  // codex reports a resumed thread's running total; the first turn of a thread this
  // session did not start counts from what codex's own rollout holds.
  if (!session_id.empty() && !thread_total_) thread_total_ = read_rollout_total(session_id, base_env());
  // A failed or stopped turn reports no usage; what it used is read from the rollout once it ends.
  used_before_turn_ = session_id.empty() ? zero_usage() : read_rollout_used(session_id, base_env()).value_or(zero_usage());
  return codex_argv(prompt, session_id, current_model_);
}

// Without a readable rollout, or without counts in it, the turn keeps the usage it came with. One
// read serves both the sum and the total, so they describe the same moment.
void CodexSession::settle_failed_turn(Json& turn) {
  if (!turn.value("is_error", false)) return;
  std::string sid = !ctx_.session_id.empty() ? ctx_.session_id : opts_.resume_session_id;
  auto path = find_rollout(sid, base_env());
  auto text = path ? read_file(*path) : std::nullopt;
  if (!text) return;
  if (auto used = rollout_used(*text)) {
    // The difference, field by field, is never negative: the sum only grows.
    Json u = zero_usage();
    for (const auto& [k, v] : used->items())
      u[k] = std::max<std::int64_t>(0, v.get<std::int64_t>() - used_before_turn_.value(k, Json(0)).get<std::int64_t>());
    turn["usage"] = u;
  }
  // The next turn's total counts on from where codex's counter stands now.
  if (auto total = rollout_total(*text)) thread_total_ = total;
}

// hold_stopped_turn comes first because settling works on pending_turn_, and the base flush comes
// last so that the usage is in place when it runs.
void CodexSession::flush_before_result() {
  hold_stopped_turn();
  if (pending_turn_) settle_failed_turn(*pending_turn_);
  TurnProcessSession::flush_before_result();
}

std::vector<Json> CodexSession::translate_event(const Json& event) {
  std::string type = event.value("type", "");
  std::vector<Json> out;
  // Item ids restart with each turn; without this, the last turn's "item_0" would hide the new
  // one.
  if (type == "turn.started") shown_items_.clear();
  if (type == "error" && event.contains("message") && event["message"].is_string() &&
      !starts_with(event["message"].get<std::string>(), "Reconnecting"))
    last_error_record_ = event["message"].get<std::string>();
  if (type == "item.started" || type == "item.completed") {
    // Commands, tool calls and searches show when they start; a file change once it is
    // made, so that the artefacts it touched can be read.
    const Json item = event.value("item", Json::object());
    auto text = [&](const char* key) {
      return item.is_object() && item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : std::string();
    };
    std::string kind = text("type"), id = text("id");
    // Other kinds show at whichever record comes first, so an item that reports its completion
    // alone still appears.
    bool when = kind == "file_change" ? type == "item.completed" : true;
    // codex numbers its items again in every turn: the turn makes the id the session's own,
    // which ties a later "tool.failed" to its line.
    std::string use_id = id.empty() ? std::string() : std::to_string(ctx_.turn) + ":" + id;
    if (when && !shown_items_.count(id))
      if (auto activity = codex_activity(item, ctx_.project)) {
        // An id is marked once its line exists, so a "tool.failed" refers to a tool line that was
        // shown.
        shown_items_.insert(id);
        if (!use_id.empty()) (*activity)["tool_use_id"] = use_id;
        out.push_back(*activity);
      }
    // What a cancel cut short did not fail.
    if (type == "item.completed" && !use_id.empty() && shown_items_.count(id) && codex_item_failed(item) && !cancel_requested())
      out.push_back(Json{{"type", "tool.failed"}, {"project", ctx_.project}, {"tool_use_id", use_id}});
  }
  if (type == "turn.failed") {
    const Json err = event.value("error", Json::object());
    emit_turn_error(err.is_object() && err.contains("message") && err["message"].is_string() ? err["message"].get<std::string>()
                                                                                             : std::string());
  }
  for (auto& e : translate(event, ctx_, now())) {
    // Failed turns are left out: their zero usage would reset thread_total_, and the next turn
    // would be charged for the whole thread.
    if (e.value("type", "") == "session.turn" && type == "turn.completed") {
      Json total = e["usage"];
      e["usage"] = codex_turn_usage(total, thread_total_);
      thread_total_ = total;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// No running process is told; the accepted model goes into the command line of the next turn.
Outcome CodexSession::apply_model(const std::optional<std::string>& model) {
  accept_model(model);
  return std::nullopt;
}

void CodexSession::close_turn(Json turn) {
  std::string sid = !ctx_.session_id.empty() ? ctx_.session_id : opts_.resume_session_id;
  auto used = read_rollout_model(sid, base_env());
  // The model the rollout names comes before the one asked for, since codex may have run another.
  ctx_.model = used ? *used : current_model_ ? *current_model_ : std::string();
  settle_failed_turn(turn);
  TurnProcessSession::close_turn(std::move(turn));
}

}  // namespace nv::core
