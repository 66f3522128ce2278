/*
 * Answers requests for an engine's model list by running the engine's own program once and parsing
 * its standard output. A request enters through ModelCatalog::request, and resolve answers it from
 * the cache, adds it to a listing already running, or starts one through the engine's lister. The
 * listers differ in arguments, stdin use and parser but share run_listing_process, which reports
 * one result from whichever comes first: exit, oversized output, timeout, abort or failed spawn.
 * Results come back through callbacks that may run before the starting call returns. Only
 * successful, non-empty lists are cached.
 */
#include "core/sessions/models_catalog.h"

#include <signal.h>

#include <cmath>
#include <filesystem>

#include "base/lines.h"
#include "base/process.h"
#include "base/text.h"
#include "core/platform/env.h"

namespace nv::core {

// Stream-json in both directions is what lets list_claude_models send its request as a JSON line
// and read the reply line by line.
std::vector<std::string> claude_list_models_argv() {
  return {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--tools", ""};
}

// Ids start at 1, which leaves 0 free to mean "not subscribed" in ListingState::sub. A listener
// added after abort() is stored but never called, so check aborted() first, as run_listing_process
// does.
int AbortSignal::subscribe(std::function<void()> fn) {
  int id = ++next_;
  listeners_[id] = std::move(fn);
  return id;
}
void AbortSignal::unsubscribe(int id) { listeners_.erase(id); }
void AbortSignal::abort() {
  if (aborted_) return;
  aborted_ = true;
  // The listeners are moved out before the calls, so one that unsubscribes or subscribes while
  // running cannot disturb this loop.
  auto ls = std::move(listeners_);
  listeners_.clear();
  for (auto& [id, fn] : ls) fn();
}

namespace {
struct ListingState {
  std::shared_ptr<Child> child;
  std::unique_ptr<Timer> timer;
  std::shared_ptr<AbortSignal> signal;
  int sub = 0;
  std::string out;
  bool settled = false;
  std::function<void(std::optional<std::string>, const std::string&)> done;
  std::function<void(std::string_view, Child&)> on_stdout;

  // The first outcome wins and later calls do nothing, so exit, timeout, abort and overflow can
  // race without done running twice. The callback is moved out first, which also releases what it
  // captured once it returns.
  void settle(std::optional<std::string> text, const std::string& error) {
    if (settled) return;
    settled = true;
    if (timer) timer->stop();
    if (signal && sub) signal->unsubscribe(sub);
    auto cb = std::move(done);
    cb(std::move(text), error);
  }
  void kill_group() {
    if (child && child->running()) child->signal_tree(SIGKILL);
  }
};
}  // namespace

void run_listing_process(Host host, ListingOptions opts,
                         std::function<void(std::optional<std::string>, const std::string&)> done) {
  // A signal that has already fired would never call a new listener, so this case is answered at
  // once, without spawning.
  if (opts.signal && opts.signal->aborted()) {
    done(std::nullopt, "a listagem foi interrompida");
    return;
  }
  auto st = std::make_shared<ListingState>();
  st->done = std::move(done);
  st->signal = opts.signal;
  st->on_stdout = opts.on_stdout;
  ChildSpec spec;
  spec.file = opts.engine_path;
  spec.args = opts.args;
  spec.cwd = opts.cwd;
  spec.env = opts.env;
  spec.pipe_stdin = opts.pipe_stdin;
  // Only stdout is collected, so a failed engine is reported by its exit code and not by its own
  // error text.
  spec.pipe_stderr = false;
  // The kills below target the whole process tree, so the engine gets a group of its own.
  spec.own_group = true;
  ChildEvents ev;
  ev.on_stdout = [st](std::string_view b) {
    // Output that arrives after the outcome is dropped, so the buffer stops growing while a killed
    // child winds down.
    if (st->settled) return;
    st->out.append(b);
    // Exactly kMaxListingStdout is still accepted; one more ends the listing as unreadable.
    if (utf8_length(st->out) > kMaxListingStdout) {
      st->kill_group();
      st->settle(std::nullopt, "a saída da engine é ilegível");
      return;
    }
    // st->child stays null until spawn returns, so the streaming hook is skipped for anything
    // delivered before then, though the text is still kept in out.
    if (st->on_stdout && st->child) st->on_stdout(b, *st->child);
  };
  // Success needs exit code 0, even if the answer was already read. No code at all means the
  // process was ended by a signal. After a timeout or abort, settle ignores this call and only the
  // child is released.
  ev.on_close = [st](const ExitInfo& info) {
    const auto& code = info.code;
    if (code && *code == 0) st->settle(st->out, "");
    else if (code) st->settle(std::nullopt, "a engine terminou com código " + std::to_string(*code));
    else st->settle(std::nullopt, "a engine foi encerrada antes de responder");
    // These callbacks hold st and st holds the child, so dropping the child here breaks that
    // cycle.
    st->child.reset();
  };
  std::string err;
  st->child = host.spawner->spawn(spec, std::move(ev), &err);
  if (!st->child) {
    // Neither timer nor subscription exists yet, so settle only has to call done, still inside
    // this call.
    st->settle(std::nullopt, "não foi possível executar a engine");
    return;
  }
  // The timer is owned by the state, so its callback holds a weak pointer; a strong one would keep
  // the state alive through itself.
  std::weak_ptr<ListingState> weak = st;
  // Rounded to whole seconds for the message only: 10000 ms gives 10, and 1500 ms gives 2.
  long secs = std::lround(static_cast<double>(opts.timeout_ms) / 1000.0);
  st->timer = host.clock->after(opts.timeout_ms, [weak, secs] {
    auto s = weak.lock();
    if (!s || s->settled) return;
    s->kill_group();
    s->settle(std::nullopt, "a engine não respondeu em " + std::to_string(secs) + " s");
  });
  if (st->signal)
    st->sub = st->signal->subscribe([weak] {
      auto s = weak.lock();
      if (!s || s->settled) return;
      s->kill_group();
      // abort() has already taken this listener out of the signal, so clearing sub makes settle
      // skip the unsubscribe.
      s->sub = 0;
      s->settle(std::nullopt, "a listagem foi interrompida");
    });
  // Called last, once the child is stored and the timer and abort listener are in place, so a
  // reply to what the hook writes can be forwarded and is already bounded.
  if (opts.on_spawn) opts.on_spawn(*st->child);
}

// Returns nullopt when there is no models array, but an empty array when no entry qualifies; the
// user sees a different error for each. Malformed entries and the "default" entry are skipped, and
// an empty displayName falls back to the id.
std::optional<Json> normalize_claude_models(const Json& response) {
  if (!response.is_object() || !response.contains("models") || !response["models"].is_array()) return std::nullopt;
  Json out = Json::array();
  for (const auto& m : response["models"]) {
    if (!m.is_object() || !m.contains("value") || !m["value"].is_string()) continue;
    std::string id = m["value"].get<std::string>();
    if (id.empty() || id == "default") continue;
    std::string label = m.contains("displayName") && m["displayName"].is_string() ? m["displayName"].get<std::string>() : "";
    out.push_back(Json{{"id", id}, {"label", label.empty() ? id : label}});
  }
  return out;
}

// The whole text must be one JSON object with a models array; otherwise error is set, so it must
// not be null. Only entries whose visibility is exactly "list" and whose slug is a non-empty
// string are kept, so an entry without a visibility is left out.
std::optional<Json> parse_codex_models(const std::string& text, std::string* error) {
  auto doc = json_parse(text);
  if (!doc || !doc->is_object() || !doc->contains("models") || !(*doc)["models"].is_array()) {
    *error = "a saída da engine é ilegível";
    return std::nullopt;
  }
  Json out = Json::array();
  for (const auto& m : (*doc)["models"]) {
    if (!m.is_object() || m.value("visibility", Json("")) != Json("list")) continue;
    if (!m.contains("slug") || !m["slug"].is_string() || m["slug"].get<std::string>().empty()) continue;
    std::string slug = m["slug"].get<std::string>();
    std::string label = m.contains("display_name") && m["display_name"].is_string() ? m["display_name"].get<std::string>() : "";
    out.push_back(Json{{"id", slug}, {"label", is_blank(label) ? slug : label}});
  }
  return out;
}

// Reads lines of the form "id - label" and skips the others, such as headings, so it cannot fail
// but may return an empty array. Only the first " - " separates, so a label may contain another
// one.
Json parse_cursor_models(const std::string& text) {
  Json out = Json::array();
  for (std::string line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim(line);
    std::size_t sep = line.find(" - ");
    if (sep == std::string::npos || sep == 0) continue;
    std::string id = line.substr(0, sep);
    bool blank_inside = false;
    for (char c : id)
      if (c == ' ' || c == '\t') blank_inside = true;
    // An id never contains blanks, so "x y - z" is taken as prose and not as a model.
    if (blank_inside) continue;
    std::string label = line.substr(sep + 3);
    // Repeats until a pass removes nothing, because the marks can come in either order. "Auto
    // (default) (current)" loses " (current)" in the first pass and " (default)" in the second,
    // leaving "Auto".
    for (bool changed = true; changed;) {
      changed = false;
      std::string t = label;
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
      for (const char* mark : {" (default)", " (current)"}) {
        if (ends_with(t, mark)) {
          t = t.substr(0, t.size() - std::string(mark).size());
          changed = true;
        }
      }
      label = t;
    }
    label = trim(label);
    out.push_back(Json{{"id", id}, {"label", label.empty() ? id : label}});
  }
  return out;
}

void list_claude_models(Host host, ListingOptions opts,
                        std::function<void(std::optional<Json>, const std::string&)> done) {
  struct St {
    LineFramer framer;
    bool answered = false;
    std::optional<Json> models;
  };
  auto st = std::make_shared<St>();
  opts.args = claude_list_models_argv();
  opts.pipe_stdin = true;
  opts.on_spawn = [](Child& c) {
    Json req = {{"type", "control_request"}, {"request_id", "norvane-models"}, {"request", {{"subtype", "initialize"}}}};
    c.write(json_dump(req) + "\n");
  };
  // Chunks may split a line anywhere, so the framer, shared through st, hands back lines as they
  // complete. Other message types and replies to other request ids are skipped. The id is looked
  // up inside the response first, then on the outer message.
  opts.on_stdout = [st](std::string_view b, Child& c) {
    for (const auto& line : st->framer.push(b)) {
      if (is_blank(line)) continue;
      auto v = json_parse(line);
      if (!v || !v->is_object() || v->value("type", Json("")) != Json("control_response")) continue;
      const Json resp = v->value("response", Json::object());
      if (!resp.is_object()) continue;
      Json rid = resp.contains("request_id") ? resp["request_id"] : v->value("request_id", Json());
      if (rid != Json("norvane-models")) continue;
      st->answered = true;
      if (resp.value("subtype", Json("")) == Json("success"))
        st->models = normalize_claude_models(resp.value("response", Json::object()));
      // The answer is in, so stdin is closed; the result is still delivered only when the process
      // exits.
      c.close_stdin();
    }
  };
  // Checks run from the process outward: a failed run, then no matching reply, then a reply that
  // was unsuccessful or had no models array.
  run_listing_process(host, std::move(opts), [st, done](std::optional<std::string> out, const std::string& err) {
    if (!out) return done(std::nullopt, err);
    if (!st->answered) return done(std::nullopt, "a saída da engine é ilegível");
    if (!st->models) return done(std::nullopt, "a engine não informou a lista de modelos");
    done(st->models, "");
  });
}

void list_codex_models(Host host, ListingOptions opts,
                       std::function<void(std::optional<Json>, const std::string&)> done) {
  opts.args = {"debug", "models"};
  opts.pipe_stdin = false;
  run_listing_process(host, std::move(opts), [done](std::optional<std::string> out, const std::string& err) {
    if (!out) return done(std::nullopt, err);
    std::string perr;
    auto models = parse_codex_models(*out, &perr);
    if (!models) return done(std::nullopt, perr);
    done(models, "");
  });
}

void list_cursor_models(Host host, ListingOptions opts,
                        std::function<void(std::optional<Json>, const std::string&)> done) {
  opts.args = {"models"};
  opts.pipe_stdin = false;
  run_listing_process(host, std::move(opts), [done](std::optional<std::string> out, const std::string& err) {
    if (!out) return done(std::nullopt, err);
    done(parse_cursor_models(*out), "");
  });
}

ListModelsFn model_lister_for(const std::string& engine) {
  if (engine == "claude") return list_claude_models;
  if (engine == "codex") return list_codex_models;
  if (engine == "cursor") return list_cursor_models;
  return nullptr;
}

ModelCatalog::ModelCatalog(Options opts) : opts_(std::move(opts)) {
  if (!opts_.lister_for) opts_.lister_for = model_lister_for;
}

void ModelCatalog::request(const Json& req) {
  std::string engine = req.contains("engine") && req["engine"].is_string() ? req["engine"].get<std::string>() : "";
  // The path is echoed back as received, even when it is not a string; resolve treats such a value
  // as empty and reports an error.
  Json path = req.contains("enginePath") ? req["enginePath"] : Json("");
  EmitFn emit = opts_.emit;
  resolve(req, [emit, engine, path](const ModelListOutcome& o) {
    Json ev = {{"type", "models.list"}, {"engine", engine}, {"enginePath", path}, {"status", o.status}, {"models", o.models}};
    if (o.reason) ev["reason"] = *o.reason;
    emit(ev);
  });
}

// done runs before this returns for an unsupported engine, an empty path or a cache hit; otherwise
// it waits for the listing.
void ModelCatalog::resolve(const Json& req, std::function<void(const ModelListOutcome&)> done) {
  std::string engine = req.contains("engine") && req["engine"].is_string() ? req["engine"].get<std::string>() : "";
  std::string path = req.contains("enginePath") && req["enginePath"].is_string() ? req["enginePath"].get<std::string>() : "";
  ListModelsFn lister = opts_.lister_for(engine);
  if (!lister) return done(ModelListOutcome{"unsupported", Json::array(), std::string("a escolha de modelo ainda não está disponível nessa engine")});
  if (path.empty()) return done(ModelListOutcome{"error", Json::array(), std::string("a engine não tem caminho definido")});
  // The NUL separator keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise give the
  // same key.
  std::string key = engine + std::string(1, '\0') + path;
  if (auto it = cache_.find(key); it != cache_.end()) return done(ModelListOutcome{"ok", it->second, std::nullopt});
  if (auto it = in_flight_.find(key); it != in_flight_.end()) {
    it->second->waiters.push_back(std::move(done));
    return;
  }
  auto flight = std::make_shared<InFlight>();
  flight->waiters.push_back(std::move(done));
  // Registered before the lister runs, because a failed spawn or an aborted signal calls back
  // immediately and the callback looks this entry up.
  in_flight_[key] = flight;
  ListingOptions lo;
  lo.engine_path = path;
  std::optional<std::string> path_env;
  if (req.contains("pathEnv") && req["pathEnv"].is_string()) path_env = req["pathEnv"].get<std::string>();
  // A key stored for the engine lets the listing run without the engine's own login.
  lo.env = child_env(opts_.base_env ? *opts_.base_env : current_environment(), path_env,
                     req.value("engineEnv", Json()));
  lo.cwd = std::filesystem::temp_directory_path().string();
  lo.timeout_ms = opts_.timeout_ms;
  lo.signal = shutdown_;
  lister(opts_.host, std::move(lo), [this, key, flight](std::optional<Json> models, const std::string& err) {
    ModelListOutcome o;
    if (!models) o = ModelListOutcome{"error", Json::array(), err.empty() ? std::string("não foi possível listar os modelos") : err};
    else if (models->empty()) o = ModelListOutcome{"error", Json::array(), std::string("a engine não informou nenhum modelo")};
    else o = ModelListOutcome{"ok", *models, std::nullopt};
    auto it = in_flight_.find(key);
    // After invalidate() the key may be gone or belong to a newer listing. Comparing the flight
    // itself keeps an outdated result out of the cache and leaves the newer entry alone.
    if (it != in_flight_.end() && it->second == flight) {
      in_flight_.erase(it);
      if (o.status == "ok") cache_[key] = o.models;
    }
    // Waiters run after the maps are updated, so one that asks again gets the cache or a new
    // listing and does not grow the vector being walked. They are answered even when the flight
    // was invalidated.
    for (auto& w : flight->waiters) w(o);
  });
}

// Running listings are forgotten, not killed: their waiters still get an answer, while the next
// request starts a new process.
void ModelCatalog::invalidate() {
  cache_.clear();
  in_flight_.clear();
}

// Kills the running listings and answers their waiters with an error. The signal stays aborted, so
// later listings fail without spawning, though cached lists are still served.
void ModelCatalog::shutdown() { shutdown_->abort(); }

}  // namespace nv::core
