/*
 * Connects a router's requests to one shared set of services for sessions, model listings and
 * plug-in installation. install_sessions builds the set once and registers handlers that keep raw
 * pointers into it, so the set has to live as long as the handlers do. Most handlers pass the
 * request on unchanged, and events travel back through the router's emit. Plug-in installation
 * instead builds its own reply, for failures as well as results.
 */
#include "core/sessions/session_services.h"

#include "core/sessions/models_catalog.h"
#include "core/protocol/router.h"
#include "core/sessions/session_manager.h"

namespace nv::core {

namespace {
struct SessionServices {
  explicit SessionServices(Router& r)
      : host{&r.clock(), &r.spawner()},
        sessions(SessionManager::Options{[&r](const Json& e) { r.emit(e); },
                                         [&r] { return r.harness_root(); },
                                         nullptr,
                                         nullptr,
                                         r.base_env(),
                                         host,
                                         10000,
                                         std::nullopt}),
        models(ModelCatalog::Options{[&r](const Json& e) { r.emit(e); }, host, r.base_env(),
                                     kModelsListTimeoutMs, nullptr}) {}
  // Members are built in declaration order, and both services below are given a copy or view of
  // host in their options, so it has to stay first.
  Host host;  // the router's clock and spawner
  SessionManager sessions;
  ModelCatalog models;
};

// Gives an empty string for a missing key as well as for a value of another type, so callers
// cannot tell these cases apart.
std::string field(const Json& m, const char* key) {
  return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
}

void plugin_install(Router& r, SessionServices& s, const Json& m) {
  // The request is captured by value, so the reply can still be built if the installer calls back
  // after this function has returned.
  auto reply = [&r, m](const Json& result) {
    Json e = {{"type", "plugin.install"}};
    e["project"] = m.value("project", Json());
    e["sessionId"] = m.value("sessionId", Json());
    e["engine"] = m.value("engine", Json());
    // Copied last, so a key in the result replaces an echoed one of the same name.
    for (auto it = result.begin(); it != result.end(); ++it) e[it.key()] = it.value();
    r.emit(e);
  };
  auto failure = [](const std::string& reason) {
    return Json{{"status", "error"}, {"installedVersion", nullptr}, {"bundledVersion", ""}, {"reason", reason}};
  };
  // Has to come before harness_root() is dereferenced below.
  if (!r.initialized()) return reply(failure("plugin.install antes de core.init"));
  std::string engine = field(m, "engine");
  auto adapters = default_engine_adapters();
  auto it = adapters.find(engine);
  if (it == adapters.end() || !it->second.install_plugin)
    return reply(failure("A engine " + engine + " não instala plugin pelo app."));
  PluginInstallRequest req;
  req.harness_root = *r.harness_root();
  req.engine_path = field(m, "enginePath");
  std::optional<std::string> path_env;
  // Kept optional, unlike field(), so that an absent pathEnv stays distinct from an empty one.
  if (m.contains("pathEnv") && m["pathEnv"].is_string()) path_env = m["pathEnv"].get<std::string>();
  req.env = child_env(r.base_env(), path_env, Json());
  req.host = s.host;
  auto hold = r.hold();
  try {
    // The callback carries its own copy of the hold, which therefore lasts at least as long as the
    // callback does.
    it->second.install_plugin(req, [reply, hold](Json result) { reply(result); });
  } catch (const std::exception&) {
    reply(failure("Falha inesperada ao instalar o plugin."));
  }
}
}  // namespace

void install_sessions(Router& r) {
  auto svc = std::make_shared<SessionServices>(r);
  r.adopt(svc);
  SessionServices* s = svc.get();
  SessionManager* m = &s->sessions;
  r.on("session.start", [m](const Json& q) { m->start(q); });
  r.on("session.send", [m](const Json& q) { m->send(q); });
  r.on("session.queue.edit", [m](const Json& q) { m->queue_edit(q); });
  r.on("session.queue.remove", [m](const Json& q) { m->queue_remove(q); });
  r.on("session.answer", [m](const Json& q) { m->answer(q); });
  r.on("permission.respond", [m](const Json& q) { m->respond_permission(q); });
  r.on("session.setModel", [m](const Json& q) { m->set_model(q); });
  r.on("session.end", [m](const Json& q) { m->end(q); });
  r.on("session.cancel", [m](const Json& q) { m->cancel(q); });
  r.on("models.list", [s](const Json& q) { s->models.request(q); });
  r.before("engines.check", [s](const Json&) { s->models.invalidate(); });
  r.on("plugin.install", [&r, s](const Json& q) { plugin_install(r, *s, q); });
  r.on_cancel_all([m] { m->cancel_all(); });
  r.on_shutdown([s](std::function<void()> done) {
    s->models.shutdown();
    // Only the session manager receives done, so completion is reported from there, after the
    // model catalog has been told to stop.
    s->sessions.shutdown(std::move(done));
  });
}

}  // namespace nv::core
