/*
 * Routes each request to its handler and settles shutdown. handle() tries the built-in types
 * first, then the refusals before "core.init", then the registered handler with its hooks. hold()
 * counts work in flight, and shutdown() waits for that count as well as for the registered steps.
 * Nothing here takes a lock, so calls and the release of tokens belong on one thread.
 */
#include "core/protocol/router.h"

#include "base/fs.h"
#include "core/protocol/protocol.h"

namespace nv::core {

Router::Router(RouterOptions opts) : opts_(std::move(opts)) {}

Router::~Router() {
  // Services may hold timers and children that call back into the router; drop them
  // in reverse order of adoption while the router is still whole.
  while (!owned_.empty()) owned_.pop_back();
}

void Router::on(const std::string& type, Handler handler) { handlers_[type] = std::move(handler); }

void Router::before(const std::string& type, Handler hook) {
  before_[type].push_back(std::move(hook));
}

void Router::require_init(const std::string& type, const std::string& context,
                          const std::string& message) {
  needs_init_[type] = {context, message};
}

void Router::on_cancel_all(std::function<void()> fn) { cancel_all_.push_back(std::move(fn)); }

void Router::on_shutdown(Settle step) { shutdown_.push_back(std::move(step)); }

// The token points to nothing; its deleter does the counting and runs when the last copy goes. It
// shares ownership of the counter, which therefore outlives a router destroyed before its tokens.
std::shared_ptr<void> Router::hold() {
  auto h = holds_;
  h->busy++;
  return std::shared_ptr<void>(nullptr, [h](void*) {
    if (--h->busy == 0 && h->idle) {
      auto fn = std::move(h->idle);
      // A moved-from std::function has an unspecified state, so it is emptied by hand; a token
      // released during fn() then finds no callback.
      h->idle = nullptr;
      fn();
    }
  });
}

void Router::emit(const Json& event) const {
  if (opts_.emit) opts_.emit(event);
}

void Router::fill_place(std::uint64_t place, std::string lines) const {
  if (opts_.fill) opts_.fill(place, std::move(lines));
}

void Router::error(const std::string& context, const std::string& message,
                   const Json* request) const {
  emit(error_event(context, message, request));
}

void Router::core_init(const Json& request) {
  auto text_or_null = [&](const char* key) -> std::optional<std::string> {
    auto v = text_field(request, key);
    return v;
  };
  // A client that omits the root still gets an answer; the harness is then unknown.
  harness_root_ = text_or_null("harnessRoot").value_or("");
  data_dir_ = text_or_null("dataDir");
  Json e = Json::object();
  e["type"] = "core.ready";
  auto root_it = request.find("harnessRoot");
  // Echoes the member as it came: a root of 5 is answered as 5, though harness_root_ then holds an
  // empty string.
  e["harnessRoot"] = root_it == request.end() ? Json(nullptr) : *root_it;
  auto version = read_harness_version(text_or_null("harnessRoot"));
  e["harnessVersion"] = version ? Json(*version) : Json(nullptr);
  emit(e);
}

void Router::handle(const Json& request) {
  // Throws if "type" is absent or not a text; parse_line() refuses such lines.
  const std::string type = request.at("type").get<std::string>();
  if (type == "core.init") {
    core_init(request);
    return;
  }
  if (type == "core.cancelAll") {
    for (auto& fn : cancel_all_) fn();
    return;
  }
  if (!initialized()) {
    auto g = needs_init_.find(type);
    if (g != needs_init_.end()) {
      error(g->second.first, g->second.second);
      return;
    }
  }
  auto h = handlers_.find(type);
  if (h == handlers_.end()) {
    error("command", "pedido não suportado: " + type);
    return;
  }
  // Hooks run in registration order, and one that throws keeps the handler from running.
  auto b = before_.find(type);
  if (b != before_.end())
    for (auto& hook : b->second) hook(request);
  h->second(request);
}

void Router::shutdown(std::function<void()> done) {
  if (settled_) {
    done();
    return;
  }
  waiting_.push_back(std::move(done));
  // A second request to stop (a signal after the end of input) waits for the first.
  if (shutting_down_) return;
  shutting_down_ = true;
  auto steps = shutdown_;
  // Requests still answering (engine checks) finish before the program ends.
  steps.push_back([h = holds_](std::function<void()> done) {
    if (h->busy == 0)
      done();
    else
      h->idle = std::move(done);
  });
  // The extra one stands for this function. With two registered steps and the one for tokens it
  // starts at 4, so steps that settle at once cannot end the shutdown before the others have
  // started.
  auto left = std::make_shared<std::size_t>(steps.size() + 1);
  auto one_done = [this, left] {
    if (--*left != 0) return;
    settled_ = true;
    // The list is taken out first, with settled_ already set, so a callback that calls shutdown()
    // again is answered at once and does not grow the list being walked.
    auto fns = std::move(waiting_);
    waiting_.clear();
    for (auto& f : fns) f();
  };
  for (auto& step : steps) {
    // One flag per step: a step calling `done` twice would otherwise count for another that has
    // not settled.
    auto called = std::make_shared<bool>(false);
    step([one_done, called] {
      if (*called) return;
      *called = true;
      one_done();
    });
  }
  one_done();
}

std::optional<std::string> read_harness_version(const std::optional<std::string>& root) {
  // An empty root would make the path below relative to the current directory.
  if (!root || root->empty()) return std::nullopt;
  auto text = read_file(fs::path(*root) / ".claude-plugin" / "plugin.json");
  if (!text) return std::nullopt;
  auto v = json_parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("version");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace nv::core
