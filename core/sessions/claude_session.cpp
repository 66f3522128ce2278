/*
 * Runs one claude process that exchanges one JSON record per line over its pipes, and turns its
 * records into the session's events. Output bytes are cut into lines; handle_line first acts on
 * records that change the session's state (model replies, background tasks, echoes, tool
 * requests), then translate maps the rest to events. The free functions build or read single
 * records and hold no state. A finished turn is held in deferred_turn_ while background tasks run
 * or sent messages lack their echo. Timers and child callbacks hold the session weakly, so a
 * shared_ptr must own it, as start() arranges.
 */
#include "core/sessions/claude_session.h"

#include <signal.h>

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace nv::core {

namespace {
constexpr std::size_t kInputSummaryMax = 200;
constexpr std::size_t kPlanMax = 100000;

// A non-object, an absent key and a value of another type all read as empty, so callers need no
// checks of their own. contains() must come before obj[key]: on a const Json, indexing an absent
// key is undefined.
std::string text_or_empty(const Json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
  return {};
}
}  // namespace

// The permission flags make claude ask over the pipes, which is where handle_tool_request gets its
// control_request records. --replay-user-messages brings each user message back with its uuid;
// without that, on_user_echo would have nothing to match and messages would stay "sent" until the
// echo timer fires.
std::vector<std::string> claude_argv(const std::string& plugin_dir, const std::string& resume_id,
                                     const std::optional<std::string>& model) {
  std::vector<std::string> a = {"-p",
                                "--plugin-dir",
                                plugin_dir,
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--permission-prompt-tool",
                                "stdio",
                                "--permission-prompts",
                                "host",
                                "--verbose",
                                "--replay-user-messages"};
  if (!resume_id.empty()) {
    a.push_back("--resume");
    a.push_back(resume_id);
  }
  // Without a model the flag is left out, so claude picks its own.
  if (model) {
    a.push_back("--model");
    a.push_back(*model);
  }
  return a;
}

// Shows the value of the first member and ignores the others: {"command": "ls -la", "timeout": 5}
// gives "ls -la". A value that is neither a string nor null is shown as its JSON text, and the
// result is cut to kInputSummaryMax by utf8_prefix.
std::string claude_input_summary(const Json& input) {
  if (!input.is_object() || input.empty()) return {};
  const Json& first = input.begin().value();
  std::string s;
  if (first.is_string()) s = first.get<std::string>();
  else if (first.is_null()) s = "";
  else s = json_dump(first);
  return utf8_prefix(s, kInputSummaryMax);
}

// Each entry of the input yields exactly one entry here, even a malformed one, because answers
// refer to questions by position (questionIndex). Skipping an entry would shift the answers that
// follow it onto the wrong question.
Json claude_normalize_questions(const Json& input) {
  Json out = Json::array();
  if (!input.is_object() || !input.contains("questions") || !input["questions"].is_array()) return out;
  for (const auto& q : input["questions"]) {
    Json nq = Json::object();
    if (q.is_object() && q.contains("header") && q["header"].is_string()) nq["header"] = q["header"];
    nq["question"] = text_or_empty(q, "question");
    // The default is a Json so that value() converts nothing: with a plain bool default it would
    // throw on a string. Anything but a literal true counts as false.
    nq["multiSelect"] = q.is_object() && q.value("multiSelect", Json(false)) == Json(true);
    Json opts = Json::array();
    if (q.is_object() && q.contains("options") && q["options"].is_array()) {
      for (const auto& o : q["options"]) {
        Json no = Json::object();
        std::string label;
        if (o.is_object() && o.contains("label")) {
          const Json& l = o["label"];
          // A label that is a number or an object is shown as its JSON text, so the option stays
          // selectable instead of going blank; null becomes an empty label.
          label = l.is_string() ? l.get<std::string>() : l.is_null() ? "" : json_dump(l);
        }
        no["label"] = label;
        if (o.is_object() && o.contains("description") && o["description"].is_string())
          no["description"] = o["description"];
        opts.push_back(no);
      }
    }
    nq["options"] = opts;
    out.push_back(nq);
  }
  return out;
}

// The three members are present in every record, empty when claude left them out. Code that
// indexes t["task_id"] on a const record relies on this.
static Json task_record(const Json& t) {
  return Json{{"task_id", text_or_empty(t, "task_id")},
              {"task_type", text_or_empty(t, "task_type")},
              {"description", text_or_empty(t, "description")}};
}

// nullopt means the record does not concern tasks and should be handled further; a list, even an
// unchanged one, means it does and is the whole new state. The input list is not modified.
std::optional<std::vector<Json>> claude_apply_task_event(const Json& event, const std::vector<Json>& tasks) {
  if (event.value("type", "") != "system") return std::nullopt;
  std::string sub = text_or_empty(event, "subtype");
  // This record carries the complete list, so it replaces the old one instead of being merged.
  // With "tasks" absent or not an array the list becomes empty.
  if (sub == "background_tasks_changed") {
    std::vector<Json> out;
    if (event.contains("tasks") && event["tasks"].is_array())
      for (const auto& t : event["tasks"])
        if (t.is_object()) out.push_back(task_record(t));
    return out;
  }
  if (sub == "task_started") {
    std::vector<Json> out = tasks;
    // A task in the foreground does not join the list, yet the list is returned so that
    // handle_line still counts the record as dealt with.
    if (event.value("is_backgrounded", Json(false)) != Json(true)) return out;
    std::string id = text_or_empty(event, "task_id");
    // The task may already be listed, for instance by an earlier background_tasks_changed; adding
    // it twice would report it twice to the window.
    for (const auto& t : out)
      if (t["task_id"] == id) return out;
    out.push_back(task_record(event));
    return out;
  }
  // Drops the task that the notification names: with a and b listed, a notification for a leaves
  // b. An id that is not listed changes nothing.
  if (sub == "task_notification") {
    std::string id = text_or_empty(event, "task_id");
    std::vector<Json> out;
    for (const auto& t : tasks)
      if (t["task_id"] != id) out.push_back(t);
    return out;
  }
  return std::nullopt;
}

// The uuid is what claude's echo brings back for on_user_echo to match. The opening command is
// sent without one, so its echo confirms no message.
Json claude_user_message(const std::string& text, const std::optional<std::string>& uuid) {
  Json m = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
  if (uuid) m["uuid"] = *uuid;
  return m;
}

// No model is sent as the word "default", so the request names a model in either case.
Json claude_set_model_request(const std::string& id, const std::optional<std::string>& model) {
  return Json{{"type", "control_request"},
              {"request_id", id},
              {"request", {{"subtype", "set_model"}, {"model", model ? *model : "default"}}}};
}

// The outer "success" says that the request was answered, not that the tool may run; a refusal
// carries it too. The decision is in "behavior". An approval must return the input the tool will
// run with, so callers pass the one that came with the request.
Json claude_permission_response(const std::string& request_id, bool allow, const Json& input) {
  Json inner = allow ? Json{{"behavior", "allow"}, {"updatedInput", input.is_object() ? input : Json::object()}}
                     : Json{{"behavior", "deny"}, {"message", "Negado pelo usuário no Norvane"}};
  return Json{{"type", "control_response"},
              {"response", {{"subtype", "success"}, {"request_id", request_id}, {"response", inner}}}};
}

// Approves the question tool with its own input plus an "answers" object keyed by question text.
// For question 0, "Which?", with selected ["A", "B"], the result holds {"Which?": "A, B"}.
// `questions` must be the normalized list made from the same input, since the indexes point into
// it.
Json claude_ask_user_response(const std::string& request_id, const Json& input, const Json& questions,
                              const Json& answers) {
  Json map = Json::object();
  if (answers.is_array()) {
    for (const auto& a : answers) {
      if (!a.is_object() || !a.contains("questionIndex") || !a["questionIndex"].is_number_integer()) continue;
      auto idx = a["questionIndex"].get<std::int64_t>();
      // The index comes from outside and is used to subscript the array, so negative and too large
      // values are skipped. The size is cast to a signed type to keep a negative index from
      // comparing as a huge one.
      if (idx < 0 || idx >= static_cast<std::int64_t>(questions.size())) continue;
      const Json& q = questions[static_cast<std::size_t>(idx)];
      std::string joined;
      if (a.contains("selected") && a["selected"].is_array()) {
        bool first = true;
        for (const auto& s : a["selected"]) {
          if (!s.is_string()) continue;
          if (!first) joined += ", ";
          joined += s.get<std::string>();
          first = false;
        }
      }
      std::string value;
      // Free text counts when the question offered no options; with options the joined selection
      // is used, even if it is empty.
      bool has_options = q.contains("options") && !q["options"].empty();
      if (!has_options && a.contains("text") && a["text"].is_string())
        value = a["text"].get<std::string>();
      else
        value = joined;
      map[q.value("question", "")] = value;
    }
  }
  Json updated = input.is_object() ? input : Json::object();
  updated["answers"] = map;
  return Json{{"type", "control_response"},
              {"response",
               {{"subtype", "success"},
                {"request_id", request_id},
                {"response", {{"behavior", "allow"}, {"updatedInput", updated}}}}}};
}

std::string claude_version_blocked_reason(const std::optional<std::string>& version) {
  return std::string("A versão do claude é menor que a mínima exigida. Versão encontrada: ") +
         (version ? *version : "não identificada") + "; versão mínima: " + kClaudeMinimumVersion +
         ". Atualize com: " + kClaudeUpdateCommand;
}

// An empty string still means an API error, one whose record holds no text; nullopt alone means an
// ordinary record. translate tests for presence and not for content.
std::optional<std::string> claude_api_error_text(const Json& event) {
  // The mark first: it is missing from every ordinary record.
  auto mark = event.is_object() ? event.find("is_api_error_message") : event.end();
  if (mark == event.end() || *mark != Json(true) || event.value("type", "") != "assistant") return std::nullopt;
  std::string text;
  const Json msg = event.value("message", Json::object());
  if (msg.is_object() && msg.contains("content") && msg["content"].is_array())
    for (const auto& b : msg["content"])
      if (b.is_object() && b.value("type", "") == "text") text += text_or_empty(b, "text");
  return text;
}

// Joins the non-blank entries of "errors" and falls back to "result" when there are none: ["a", "
// ", "b"] gives "a; b". A result that is not an error gives an empty string, which
// report_turn_error takes as nothing to report.
std::string claude_result_reason(const Json& result) {
  if (result.value("is_error", Json(false)) != Json(true)) return {};
  std::string reason;
  if (result.contains("errors") && result["errors"].is_array())
    for (const auto& e : result["errors"])
      if (e.is_string() && !is_blank(e.get<std::string>())) reason += (reason.empty() ? "" : "; ") + e.get<std::string>();
  if (reason.empty()) reason = text_or_empty(result, "result");
  return trim(reason);
}

Json claude_result_usage(const Json& result) {
  // The models' figures since the previous result cover every call of the turn (its
  // sub-agents, a /compact, a turn stopped by the spending limit) and are what the cost
  // was computed from; `usage` covers the main loop only.
  Json models = result.value("model_usage_since_last_result", Json());
  Json usage = zero_usage();
  if (!models.is_object() || models.empty()) {
    usage = normalize_usage(result.value("usage", Json()));
    if (usage != zero_usage()) return usage;
    // A turn stopped by the spending limit reports no usage, nor, in older versions, the
    // figures since the previous result: the session's models then hold them.
    models = result.value("modelUsage", Json());
  }
  // usage is still zero here on both paths: either the figures since the previous result were
  // present, or the normalized `usage` equalled zero. The sums below therefore count nothing
  // twice.
  if (!models.is_object()) return usage;
  for (const auto& [name, m] : models.items()) {
    (void)name;
    usage = add_usage(usage, Json{{"input_tokens", m.value("inputTokens", Json(0))},
                                  {"output_tokens", m.value("outputTokens", Json(0))},
                                  {"cache_read_input_tokens", m.value("cacheReadInputTokens", Json(0))},
                                  {"cache_creation_input_tokens", m.value("cacheCreationInputTokens", Json(0))}});
  }
  return usage;
}

// Each part is added when its member is present, and the maximum needs an attempt before it.
// Attempt 2 of 10 with a delay of 1500, status 529 and error "overloaded" reads "nova tentativa 2
// de 10 em 1,5 s — erro 529 (overloaded)".
std::string claude_retry_text(const Json& event) {
  auto number = [&](const char* key) -> std::optional<std::int64_t> {
    if (event.contains(key) && event[key].is_number()) return event[key].get<std::int64_t>();
    return std::nullopt;
  };
  std::string text = "nova tentativa";
  if (auto attempt = number("attempt")) {
    text += " " + std::to_string(*attempt);
    if (auto max = number("max_retries")) text += " de " + std::to_string(*max);
  }
  if (auto delay = number("retry_delay_ms")) {
    // Tenths of a second, with the decimal comma the window's texts use.
    std::int64_t tenths = (std::max<std::int64_t>(0, *delay) + 50) / 100;
    // The 50 added above rounds to the nearest tenth: 1960 ms becomes 2010 / 100 = 20 tenths,
    // shown as "2,0". A negative delay is taken as 0 and shown as "0,0".
    text += " em " + std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " s";
  }
  std::string reason = text_or_empty(event, "error");
  auto status = number("error_status");
  if (status || !reason.empty()) {
    text += " — erro";
    if (status) text += " " + std::to_string(*status);
    if (!reason.empty()) text += status ? " (" + reason + ")" : " " + reason;
  }
  return text;
}

// nullopt means that this is no command output; an empty string means that the command ran and
// printed nothing. translate needs the difference: in the second case it stops without showing an
// empty message.
std::optional<std::string> claude_local_command_output(const Json& event) {
  // claude marks the record of a command it ran itself; a user's own words that quote its
  // tags are no command's output.
  if (event.value("type", "") != "user" || !event.contains("local_command_run")) return std::nullopt;
  const Json msg = event.value("message", Json::object());
  if (!msg.is_object() || !msg.contains("content") || !msg["content"].is_string()) return std::nullopt;
  std::string content = msg["content"].get<std::string>();
  std::string out;
  bool found = false;
  // Standard output comes before standard error in the result whatever their order in the record,
  // joined by a newline when both have text.
  for (const char* tag : {"local-command-stdout", "local-command-stderr"}) {
    std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    auto a = content.find(open);
    if (a == std::string::npos) continue;
    // The closing tag is searched after the opening one, so a stray closing tag earlier in the
    // text cannot give a negative length. An opening tag that is not closed is ignored.
    auto b = content.find(close, a + open.size());
    if (b == std::string::npos) continue;
    found = true;
    std::string part = trim(content.substr(a + open.size(), b - a - open.size()));
    if (!part.empty()) out += (out.empty() ? "" : "\n") + part;
  }
  if (!found) return std::nullopt;
  return out;
}

// nullopt means the record has no figures since the previous result, while an empty object gives
// 0. own_cost depends on this to tell an unknown cost from a turn that cost nothing.
std::optional<double> claude_result_own_cost(const Json& result) {
  Json models = result.value("model_usage_since_last_result", Json());
  if (!models.is_object()) return std::nullopt;
  double cost = 0;
  for (const auto& [name, m] : models.items()) {
    (void)name;
    if (m.is_object() && m.contains("costUSD") && m["costUSD"].is_number()) cost += m["costUSD"].get<double>();
  }
  return cost;
}

// Works from its arguments alone and returns zero or more events in the order of the record's
// blocks; unknown record types give none. `now` is read for a result and may be empty for other
// records. Changes to the session's state belong in handle_line.
std::vector<Json> ClaudeSession::translate(const Json& event, const Context& ctx, const std::string& now) {
  std::vector<Json> out;
  std::string type = event.value("type", "");
  if (type == "system") {
    if (text_or_empty(event, "subtype") == "api_retry")
      out.push_back(Json{{"type", "session.status"}, {"project", ctx.project}, {"text", claude_retry_text(event)}});
    if (text_or_empty(event, "subtype") == "init")
      out.push_back(Json{{"type", "session.started"},
                         {"project", ctx.project},
                         {"command", ctx.command},
                         {"session_id", event.value("session_id", Json(""))},
                         {"model", event.value("model", Json(""))},
                         {"startedAt", ctx.startedAt}});
    // Other system records produce no event.
    return out;
  }
  if (type == "assistant") {
    // Each member looked up once: this is the road of every delta of a reply.
    auto message = event.find("message");
    if (message == event.end() || !message->is_object()) return out;
    // claude words an API failure as an assistant message of its own; the error result
    // that follows carries the same text and reports it.
    if (claude_api_error_text(event)) return out;
    const Json& msg = *message;
    auto content = msg.find("content");
    if (content == msg.end() || !content->is_array()) return out;
    // A sub-agent's records name the tool line that started it: its tools are that line's
    // activity, and its words are its answer to the assistant, never the reply.
    std::string parent = text_or_empty(event, "parent_tool_use_id");
    for (const auto& b : *content) {
      if (!b.is_object()) continue;
      std::string bt = b.value("type", "");
      auto words = bt == "text" ? b.find("text") : b.end();
      if (bt == "text" && words != b.end() && words->is_string()) {
        if (parent.empty()) {
          // Member by member: the brace form builds a pair array per member first, and
          // this is the event of every delta of a reply. Room for the session's mark too,
          // added on the way out.
          Json text = Json::object();
          text.get_ref<Json::object_t&>().reserve(4);
          text["type"] = "message.text";
          text["project"] = ctx.project;
          text["text"] = *words;
          out.push_back(std::move(text));
        }
      }
      // The question reaches the user as "ask.user", not as a tool line with its JSON.
      else if (bt == "tool_use" && text_or_empty(b, "name") != "AskUserQuestion") {
        Json use = {{"type", "tool.use"},
                    {"project", ctx.project},
                    {"name", text_or_empty(b, "name")},
                    {"input_summary", claude_input_summary(b.value("input", Json()))}};
        // The ids are left out when empty, so a reader can test for the member's presence. This id
        // is what a later "tool.failed" names to find its line.
        std::string id = text_or_empty(b, "id");
        if (!id.empty()) use["tool_use_id"] = id;
        if (!parent.empty()) use["parent_tool_use_id"] = parent;
        out.push_back(std::move(use));
      }
    }
    return out;
  }
  if (type == "user") {
    // A turn that only ran a local command (/compact) answers with what it printed.
    if (auto local = claude_local_command_output(event)) {
      if (!local->empty()) out.push_back(Json{{"type", "message.text"}, {"project", ctx.project}, {"text", *local}});
      return out;
    }
    // A tool that failed says so on its line.
    const Json msg = event.value("message", Json::object());
    if (!msg.is_object() || !msg.contains("content") || !msg["content"].is_array()) return out;
    for (const auto& b : msg["content"]) {
      if (!b.is_object() || b.value("type", "") != "tool_result" || b.value("is_error", Json(false)) != Json(true)) continue;
      std::string id = text_or_empty(b, "tool_use_id");
      // Without an id the failure cannot be tied to a tool line, so it is dropped.
      if (!id.empty()) out.push_back(Json{{"type", "tool.failed"}, {"project", ctx.project}, {"tool_use_id", id}});
    }
    return out;
  }
  if (type == "control_request") {
    const Json req = event.value("request", Json::object());
    if (!req.is_object() || text_or_empty(req, "subtype") != "can_use_tool") return out;
    std::string tool = text_or_empty(req, "tool_name");
    Json input = req.value("input", Json::object());
    std::string rid = text_or_empty(event, "request_id");
    if (tool == "AskUserQuestion")
      out.push_back(Json{{"type", "ask.user"},
                         {"project", ctx.project},
                         {"request_id", rid},
                         {"questions", claude_normalize_questions(input)}});
    else {
      Json ask = {{"type", "permission.request"},
                  {"project", ctx.project},
                  {"request_id", rid},
                  {"tool", tool},
                  {"input_summary", claude_input_summary(input)}};
      // The plan to approve is read whole, not as the first line of a summary.
      if (tool == "ExitPlanMode" && input.is_object() && input.contains("plan") && input["plan"].is_string())
        ask["plan"] = utf8_prefix(input["plan"].get<std::string>(), kPlanMax);
      out.push_back(std::move(ask));
    }
    return out;
  }
  if (type == "result") {
    std::string sid = text_or_empty(event, "session_id");
    if (sid.empty()) sid = ctx.session_id;
    // This is claude's running total as reported; handle_line replaces it with the session's own
    // share through own_cost before the turn goes further.
    Json cost = event.contains("total_cost_usd") && event["total_cost_usd"].is_number()
                    ? event["total_cost_usd"]
                    : Json(0);
    out.push_back(Json{{"type", "session.turn"},
                       {"project", ctx.project},
                       {"session_id", sid},
                       {"turn", ctx.turn},
                       {"is_error", event.value("is_error", Json(false)) == Json(true)},
                       {"usage", claude_result_usage(event)},
                       {"cost_usd", cost},
                       {"endedAt", now}});
  }
  return out;
}

// A permissions object passed in the options is shared with its owner, so an approval for the
// session lands in that same object. Otherwise this session makes one for its project. turn_usage_
// needs its zero form before the first result is added to it.
ClaudeSession::ClaudeSession(SessionOptions opts) : BaseEngineSession(std::move(opts)) {
  permissions_ = opts_.permissions ? opts_.permissions : std::make_shared<SessionPermissions>(project_);
  turn_usage_ = zero_usage();
}

// Asks a child that is still running to end but does not wait for it. Its later callbacks find the
// weak pointer expired and do nothing.
ClaudeSession::~ClaudeSession() {
  if (child_ && child_->running()) {
    child_->close_stdin();
    child_->signal(SIGTERM);
  }
}

// Spawning is a separate step because weak_from_this() yields an empty pointer until a shared_ptr
// owns the object; from the constructor, the callbacks would have no session to reach.
std::shared_ptr<ClaudeSession> ClaudeSession::start(SessionOptions opts) {
  auto s = std::make_shared<ClaudeSession>(std::move(opts));
  s->spawn();
  return s;
}

void ClaudeSession::spawn() {
  ChildSpec spec;
  spec.cwd = project_;
  spec.env = child_env(base_env(), opts_.path_env, opts_.engine_env);
  spec.pipe_stdin = true;
  spec.pipe_stderr = false;
  // The session owns child_, and the child's callbacks refer back to the session. A shared pointer
  // in them could form a cycle that keeps both alive.
  std::weak_ptr<BaseEngineSession> weak = weak_from_this();
  auto self_of = [weak]() { return std::static_pointer_cast<ClaudeSession>(weak.lock()); };
  ChildEvents ev;
  ev.on_stdout = [self_of](std::string_view bytes) {
    auto s = self_of();
    if (!s) return;
    for (auto& line : s->framer_.push(bytes)) {
      if (is_blank(line)) continue;
      s->handle_line(line);
      // A line can end the session, in which case the lines left in this chunk are not processed.
      if (s->finalized()) break;
    }
  };
  ev.on_exit = [self_of](const ExitInfo& info) {
    auto s = self_of();
    // An exit nobody asked for is left to on_close, which comes once the output has been read.
    // After a requested end the timer below bounds the wait for that close.
    if (!s || !(s->end_requested_ || s->signal_sent_)) return;
    // claude prints the stopped turn's result (its tokens and cost) just before it exits:
    // its output is read to the end first, unless something it left behind holds it open.
    std::weak_ptr<BaseEngineSession> weak = s->weak_from_this();
    s->exit_timer_ = s->opts_.host.clock->after(kClaudeExitOutputGraceMs, [weak, info] {
      if (auto self = std::static_pointer_cast<ClaudeSession>(weak.lock())) self->finalize(info.code, info.signal.value_or(""));
    });
  };
  ev.on_close = [self_of](const ExitInfo& info) {
    auto s = self_of();
    if (!s) return;
    // The last record may lack its newline and still sit in the framer. It has to be handled
    // before finalize, because handle_line ignores everything after that.
    std::string rest = s->framer_.take_rest();
    if (!is_blank(rest)) s->handle_line(trim(rest));
    s->child_closed();
    s->finalize(info.code, info.signal.value_or(""));
  };
  std::string err;
  child_ = spawn_engine(claude_argv(opts_.harness_root, opts_.resume_session_id, opts_.model), spec,
                        std::move(ev), &err);
  if (!child_) {
    fail("falha ao iniciar claude: " + err, std::nullopt);
    return;
  }
  // A resumed conversation gets no opening command; user text then goes in through send_turn.
  if (opts_.resume_session_id.empty())
    write(claude_user_message(engine_command_text("claude", command_, opts_.args)));
}

// The newline ends the record for the reader on the other side. A message that comes when there is
// no child or its input is closed is dropped without telling the caller.
void ClaudeSession::write(const Json& message) {
  if (!child_ || stdin_closed_ || !child_->stdin_open()) return;
  child_->write(json_dump(message) + "\n");
}

// May be called repeatedly, as close_idle, on_cancel and release_resources do. Setting the flag
// also makes write drop everything from then on.
void ClaudeSession::close_stdin() {
  if (stdin_closed_) return;
  stdin_closed_ = true;
  if (child_) child_->close_stdin();
}

// The oldest unanswered question or permission comes first; a model change still awaiting its
// reply is named when there is none.
std::optional<std::string> ClaudeSession::pending_request_id() {
  if (!pending_order_.empty()) return pending_order_.front();
  return awaited_model_request_;
}

// The message id travels as the record's uuid, and "sent" is the state in which on_user_echo
// accepts its echo.
void ClaudeSession::send_turn(const std::string& text, const std::string& message_id) {
  write(claude_user_message(text, message_id));
  emit_message(message_id, "sent");
}

bool ClaudeSession::on_user_echo(const Json& event) {
  std::string uuid = text_or_empty(event, "uuid");
  if (uuid.empty()) return false;
  auto it = messages_.find(uuid);
  if (it == messages_.end() || it->second.state != "sent") return false;
  emit_message(uuid, "delivered");
  // The running echo wait is dropped so that arm_wait chooses afresh: a full new echo wait if
  // other messages are still unconfirmed, the settle wait if none is.
  if (echo_timer_) {
    echo_timer_->stop();
    echo_timer_.reset();
  }
  arm_wait();
  return true;
}

// pending is true right after the request's own event and false once its answer has been written.
void ClaudeSession::waiting(const std::string& request_id, bool pending) {
  emit(Json{{"type", "session.waiting"}, {"project", project_}, {"request_id", request_id}, {"pending", pending}});
}

// The order of the steps matters: records that concern the session itself return early, and
// whatever reaches translate is meant to be shown. A line that does not parse is reported and
// skipped, and the session goes on.
void ClaudeSession::handle_line(const std::string& line) {
  if (finalized()) return;
  std::string err;
  auto parsed = parse_message_line(line, &err, [this] { return secrets(); });
  if (!parsed) {
    emit(Json{{"type", "error"}, {"context", "session"}, {"project", project_},
              {"message", "stream-json inválido: " + err}});
    return;
  }
  const Json& ev = *parsed;
  std::string type = ev["type"].get<std::string>();
  if (type == "control_response") {
    on_model_reply(ev);
    return;
  }
  if (type == "system" && text_or_empty(ev, "subtype") == "init") {
    ctx_.session_id = text_or_empty(ev, "session_id");
    ctx_.model = text_or_empty(ev, "model");
    // A later init refreshes the id and model and stops the waits, but returns before translate,
    // so "session.started" is not sent again.
    if (started_) {
      clear_wait_timers();
      return;
    }
    started_ = true;
  }
  // Only system records change the background tasks.
  if (auto list = type == "system" ? claude_apply_task_event(ev, tasks_) : std::nullopt) {
    set_tasks(std::move(*list));
    return;
  }
  // This must come before the timers are cleared on the next line: on_user_echo may just have
  // armed a wait, and falling through would cancel it and leave the deferred turn without a timer.
  if (type == "user" && on_user_echo(ev)) return;
  // Signs of further work stop the countdown to closing a deferred turn; the result of that work
  // then closes the turn or arms the wait again.
  if (type == "assistant" || type == "user" || type == "control_request") clear_wait_timers();
  if (type == "assistant") remember_plans(ev);
  // The line as translated: itself, not a copy of it (a stream is mostly text deltas),
  // unless a plan has to be put back into a permission request.
  const Json* shown = &ev;
  Json planned;
  if (type == "control_request") {
    const Json req = ev.value("request", Json::object());
    if (req.is_object() && text_or_empty(req, "subtype") == "can_use_tool") {
      // True means that the request has been answered already, so there is nothing to show. The
      // plan is put back after this call, which leaves the stored pending input as claude sent it.
      if (handle_tool_request(ev)) return;
      planned = with_plan(ev);
      shown = &planned;
    }
  }
  if (type == "result") {
    // Besides the running turn, a deferred one may receive further results, for example from work
    // that a background task set off.
    if (!busy_ && !deferred_turn_) {
      emit(Json{{"type", "error"}, {"context", "session"}, {"project", project_},
                {"message", "result inesperado: nenhum turno em andamento"}});
      return;
    }
    report_turn_error(ev);
  }
  // Only a result carries the time; formatting it for every delta cost more than its event.
  for (auto& out : translate(*shown, ctx_, type == "result" ? now() : std::string())) {
    std::string t = out["type"].get<std::string>();
    if (t == "session.turn") {
      // Takes the original record, since the translated event no longer holds the per-model
      // figures that own_cost reads.
      out["cost_usd"] = own_cost(ev, out["cost_usd"]);
      on_result(std::move(out));
      continue;
    }
    if (t == "session.status") {
      emit_status(out.value("text", ""));
      continue;
    }
    // What the user refused, and what the cancel cut short, did not fail.
    if (t == "tool.failed" && (cancel_requested() || refused_tool_uses_.count(out.value("tool_use_id", ""))))
      continue;
    // Read before the event is moved away on the next line.
    std::string rid = out.value("request_id", "");
    emit_translated(std::move(out));
    if (t == "ask.user" || t == "permission.request") waiting(rid, true);
  }
}

// Keeps each plan under its tool use id, because the permission request that follows can arrive
// with an empty input. with_plan looks it up there.
void ClaudeSession::remember_plans(const Json& event) {
  auto it = event.find("message");
  if (it == event.end() || !it->is_object()) return;
  const Json& msg = *it;
  if (!msg.contains("content") || !msg["content"].is_array()) return;
  for (const auto& b : msg["content"])
    if (b.is_object() && b.value("type", "") == "tool_use" && text_or_empty(b, "name") == "ExitPlanMode" &&
        b.contains("input") && b["input"].is_object() && !b["input"].empty())
      plan_inputs_[text_or_empty(b, "id")] = b["input"];
}

// Returns the event unchanged for another tool, for a request that has its own input, and for an
// id with no remembered plan. The caller must have checked that "request" is an object.
Json ClaudeSession::with_plan(const Json& event) const {
  const Json& req = event["request"];
  if (text_or_empty(req, "tool_name") != "ExitPlanMode") return event;
  if (req.contains("input") && req["input"].is_object() && !req["input"].empty()) return event;
  auto it = plan_inputs_.find(text_or_empty(req, "tool_use_id"));
  if (it == plan_inputs_.end()) return event;
  Json shown = event;
  shown["request"]["input"] = it->second;
  return shown;
}

// Returns true when the request was answered here, and false when it waits in pending_ for the
// user. Questions skip the permission rules, since no rule can answer them.
bool ClaudeSession::handle_tool_request(const Json& event) {
  const Json& req = event["request"];
  std::string tool = text_or_empty(req, "tool_name");
  Json input = req.contains("input") && req["input"].is_object() ? req["input"] : Json::object();
  std::string rid = text_or_empty(event, "request_id");
  std::string tool_use_id = text_or_empty(req, "tool_use_id");
  if (tool == "AskUserQuestion") {
    Json questions = claude_normalize_questions(input);
    // A repeated request id replaces the stored entry but keeps its place in the order. A second
    // copy in pending_order_ would make the list disagree with pending_.
    if (!pending_.count(rid)) pending_order_.push_back(rid);
    pending_[rid] = Pending{"ask", tool, input, questions, tool_use_id};
    std::string first = questions.empty() ? "" : questions[0].value("question", "");
    emit(Json{{"type", "permission.auto"}, {"project", project_}, {"tool", "AskUserQuestion"},
              {"input_summary", first}});
    return false;
  }
  PermissionDecision d = permissions_->decide(tool, input);
  if (d.allow) {
    write(claude_permission_response(rid, true, input));
    emit(Json{{"type", "permission.auto"}, {"project", project_}, {"tool", tool},
              {"input_summary", claude_input_summary(input)}});
    return true;
  }
  if (!pending_.count(rid)) pending_order_.push_back(rid);
  pending_[rid] = Pending{"permission", tool, input, Json::array(), tool_use_id};
  return false;
}

// Returns false for an unknown id, one already answered, or a permission request. The entry is
// copied because erasing it invalidates the iterator, and it leaves both containers before
// drain_queue so that pending_request_id no longer names it.
bool ClaudeSession::answer(const std::string& request_id, const Json& answers) {
  auto it = pending_.find(request_id);
  if (it == pending_.end() || it->second.kind != "ask") return false;
  Pending p = it->second;
  pending_.erase(it);
  pending_order_.erase(std::remove(pending_order_.begin(), pending_order_.end(), request_id), pending_order_.end());
  write(claude_ask_user_response(request_id, p.input, p.questions, answers));
  waiting(request_id, false);
  drain_queue();
  return true;
}

bool ClaudeSession::respond_permission(const std::string& request_id, const std::string& decision) {
  auto it = pending_.find(request_id);
  if (it == pending_.end() || it->second.kind != "permission") return false;
  Pending p = it->second;
  pending_.erase(it);
  pending_order_.erase(std::remove(pending_order_.begin(), pending_order_.end(), request_id), pending_order_.end());
  // This comes before the reply and drain_queue, so a request for the same tool that arrives later
  // is decided with the approval in place.
  if (decision == "allow_session") permissions_->allow_for_session(p.tool);
  // claude reports a refused tool as a failed one; handle_line uses this id to keep that failure
  // off the tool's line.
  if (decision == "deny" && !p.tool_use_id.empty()) refused_tool_uses_.insert(p.tool_use_id);
  // Any decision other than "deny" lets the tool run, "allow_session" included.
  write(claude_permission_response(request_id, decision != "deny", p.input));
  waiting(request_id, false);
  drain_queue();
  return true;
}

// One turn can bring several results, so tokens are summed and an error sticks. A result of 100
// output tokens deferred by a running task and then one of 20 close as a single turn of 120. The
// cost is not summed, because own_cost already yields a running total.
void ClaudeSession::on_result(Json turn) {
  turn_usage_ = add_usage(turn_usage_, turn["usage"]);
  turn_error_ = turn_error_ || turn["is_error"].get<bool>();
  turn["usage"] = turn_usage_;
  turn["is_error"] = turn_error_;
  if (!tasks_.empty() || !pending_sent().empty()) {
    // While tasks run, arm_wait sets no timer; set_tasks calls it again when the list empties.
    deferred_turn_ = turn;
    arm_wait();
  } else {
    close_turn(std::move(turn));
  }
}

// The turn's sums and the deferred copy are cleared before the base class is called, so a turn
// started from within that call begins at zero.
void ClaudeSession::close_turn(Json turn) {
  clear_wait_timers();
  deferred_turn_.reset();
  turn_usage_ = zero_usage();
  turn_error_ = false;
  BaseEngineSession::close_turn(std::move(turn));
}

void ClaudeSession::set_tasks(std::vector<Json> list) {
  // Tasks are compared by id and position: going from [a, b] to [b, a] is announced, a new
  // description under the same id is not. The comparison must come before the old list is
  // overwritten.
  bool changed = list.size() != tasks_.size();
  for (std::size_t i = 0; !changed && i < list.size(); ++i)
    changed = list[i]["task_id"] != tasks_[i]["task_id"];
  tasks_ = std::move(list);
  if (changed) {
    Json arr = Json::array();
    for (const auto& t : tasks_) arr.push_back(t);
    emit(Json{{"type", "session.tasks"}, {"project", project_}, {"session_id", ctx_.session_id}, {"tasks", arr}});
  }
  // The wait is armed for an empty list even when nothing changed, since a deferred turn may be
  // held back by nothing else.
  if (!tasks_.empty()) clear_wait_timers();
  else arm_wait();
}

// Stops the waiting but keeps deferred_turn_, so a later result, an echo or an empty task list can
// arm it again.
void ClaudeSession::clear_wait_timers() {
  if (settle_timer_) {
    settle_timer_->stop();
    settle_timer_.reset();
  }
  if (echo_timer_) {
    echo_timer_->stop();
    echo_timer_.reset();
  }
}

// Keeps at most one of the two timers running: the echo timer while sent messages are unconfirmed,
// the settle timer otherwise. A timer of the right kind that already runs is left alone, so
// repeated calls do not push its deadline back.
void ClaudeSession::arm_wait() {
  if (!deferred_turn_ || !tasks_.empty()) return;
  std::weak_ptr<BaseEngineSession> weak = weak_from_this();
  if (!pending_sent().empty()) {
    if (settle_timer_) {
      settle_timer_->stop();
      settle_timer_.reset();
    }
    if (!echo_timer_)
      echo_timer_ = opts_.host.clock->after(opts_.echo_settle_ms, [weak] {
        if (auto s = std::static_pointer_cast<ClaudeSession>(weak.lock())) s->echo_fired();
      });
  } else {
    if (echo_timer_) {
      echo_timer_->stop();
      echo_timer_.reset();
    }
    if (!settle_timer_)
      settle_timer_ = opts_.host.clock->after(opts_.background_settle_ms, [weak] {
        if (auto s = std::static_pointer_cast<ClaudeSession>(weak.lock())) s->settle_fired();
      });
  }
}

// The conditions are tested again when the timer fires. The turn's end is set to this moment, so
// it includes the time spent waiting and not just the time of its last result.
void ClaudeSession::settle_fired() {
  settle_timer_.reset();
  if (deferred_turn_ && tasks_.empty() && busy_) {
    Json turn = *deferred_turn_;
    turn["endedAt"] = now();
    close_turn(std::move(turn));
  }
}

// Messages whose echo did not come in time are marked "returned" first, and then the deferred turn
// is closed so that they do not hold it open.
void ClaudeSession::echo_fired() {
  echo_timer_.reset();
  if (finalized()) return;
  for (const auto& id : pending_sent()) emit_message(id, "returned");
  if (deferred_turn_ && tasks_.empty() && busy_) {
    Json turn = *deferred_turn_;
    turn["endedAt"] = now();
    close_turn(std::move(turn));
  }
}

// The outcome is not known on return: on_model_reply or model_timer_fired settles it. Ids are
// numbered ("norvane-set-model-1", then 2), which lets a late reply be told from the current one.
Outcome ClaudeSession::apply_model(const std::optional<std::string>& model) {
  int n = ++model_request_count_;
  std::string id = "norvane-set-model-" + std::to_string(n);
  model_requests_[id] = model;
  awaited_model_request_ = id;
  std::weak_ptr<BaseEngineSession> weak = weak_from_this();
  model_timer_ = opts_.host.clock->after(opts_.model_reply_timeout_ms, [weak] {
    if (auto s = std::static_pointer_cast<ClaudeSession>(weak.lock())) s->model_timer_fired();
  });
  write(claude_set_model_request(id, model));
  return std::nullopt;
}

void ClaudeSession::on_model_reply(const Json& event) {
  const Json resp = event.value("response", Json::object());
  if (!resp.is_object()) return;
  std::string rid = text_or_empty(resp, "request_id");
  auto it = model_requests_.find(rid);
  if (it == model_requests_.end()) return;
  std::optional<std::string> requested = it->second;
  model_requests_.erase(it);
  // Just the reply to the awaited request may stop the timer. If request 1 timed out and request 2
  // is waiting, a late reply to 1 is still applied below, but the wait for 2 goes on.
  if (awaited_model_request_ && *awaited_model_request_ == rid) {
    if (model_timer_) {
      model_timer_->stop();
      model_timer_.reset();
    }
    awaited_model_request_.reset();
  }
  if (text_or_empty(resp, "subtype") != "success") {
    std::string e = text_or_empty(resp, "error");
    emit_engine_error(e.empty() ? "a engine recusou a troca de modelo" : e);
  } else {
    std::string reported;
    if (resp.contains("response") && resp["response"].is_object())
      reported = text_or_empty(resp["response"], "model");
    // The model that claude reports wins over the one asked for; with neither, as when the default
    // was requested, the name is empty.
    std::string model = !reported.empty() ? reported : requested ? *requested : std::string();
    ctx_.model = model;
    accept_model(requested, model);
  }
  drain_queue();
}

// Gives up waiting but leaves the entry in model_requests_, so a reply that comes later is still
// recognized. The awaited id is cleared before drain_queue so that pending_request_id stops naming
// it.
void ClaudeSession::model_timer_fired() {
  model_timer_.reset();
  awaited_model_request_.reset();
  emit(Json{{"type", "error"}, {"context", "session"}, {"project", project_},
            {"message", std::string(kSetModelRefusedPrefix) + refusal::kModelNoReply}});
  drain_queue();
}

void ClaudeSession::report_turn_error(const Json& result) {
  // With a model chosen the reason is typically claude's refusal of that model.
  std::string reason = claude_result_reason(result);
  if (!reason.empty()) emit_turn_error(redact_engine_env(reason, opts_.engine_env));
}

// The base is fixed at the first result. Resuming with a total of 1.50, of which 0.20 is new, sets
// it to 1.30 and yields 0.20; a later total of 1.75 yields 0.45.
Json ClaudeSession::own_cost(const Json& result, const Json& reported) {
  double total = reported.is_number() ? reported.get<double>() : 0;
  if (!cost_base_) {
    // A resumed conversation's totals start from what the earlier sessions spent; what
    // this session spent is what came after.
    double base = 0;
    if (!opts_.resume_session_id.empty())
      if (auto own = claude_result_own_cost(result)) base = std::max(0.0, total - *own);
    // Set even when it is 0, so later results do not compute it again from figures that cover just
    // their own part.
    cost_base_ = base;
  }
  if (*cost_base_ == 0) return reported.is_number() ? reported : Json(0);
  double own = std::max(0.0, total - *cost_base_);
  // Rounding to ten decimals removes the binary noise that the subtraction leaves.
  return std::round(own * 1e10) / 1e10;
}

bool ClaudeSession::exit_is_failure(int code) {
  if (code == 0) return false;
  // claude ends with 1 after a failed turn (at the end of its input, or at once when the
  // conversation to resume is gone); that turn's reason was already reported.
  bool last_error = !turns_.empty() && turns_.back().value("is_error", false);
  // Code 1 after a turn that ended in error is no new failure; code 1 with no turn recorded, or
  // after a good one, is.
  return !last_error;
}

void ClaudeSession::emit_engine_error(const std::string& text) {
  emit_engine_failure(redact_engine_env(text, opts_.engine_env));
}

// Closing the input lets claude finish by itself; SIGTERM follows if it still runs after
// result_grace_ms. A second call keeps the first deadline.
void ClaudeSession::close_idle() {
  close_stdin();
  if (process_alive() && !grace_timer_) {
    std::weak_ptr<BaseEngineSession> weak = weak_from_this();
    grace_timer_ = opts_.host.clock->after(opts_.result_grace_ms, [weak] {
      auto s = std::static_pointer_cast<ClaudeSession>(weak.lock());
      if (!s || !s->child_ || !s->child_->running()) return;
      // Set before the signal goes out, so that on_exit sees this exit as requested and starts its
      // output grace.
      s->signal_sent_ = true;
      s->child_->signal(SIGTERM);
    });
  }
}

void ClaudeSession::on_cancel() { close_stdin(); }

void ClaudeSession::release_resources() {
  // The loop takes pointers because the handles are unique_ptrs and cannot be copied into the
  // list.
  for (auto* t : {&grace_timer_, &settle_timer_, &echo_timer_, &model_timer_, &exit_timer_}) {
    if (*t) {
      (*t)->stop();
      t->reset();
    }
  }
  close_stdin();
}

void ClaudeSession::flush_before_result() {
  if (deferred_turn_) {
    Json turn = *deferred_turn_;
    // Must be cleared before set_tasks({}) below: an empty list makes it call arm_wait, which
    // would start a timer for a turn already recorded here.
    deferred_turn_.reset();
    turn["endedAt"] = now();
    record_turn(turn);
  }
  // Announces the empty list, so the window does not keep showing tasks of a session that is
  // ending.
  if (!tasks_.empty()) set_tasks({});
}

}  // namespace nv::core
