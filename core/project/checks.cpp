#include "core/project/checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "base/text.h"
#include "core/protocol/protocol.h"
#include "core/protocol/router.h"

namespace nv::core {

namespace {

struct EngineInfo {
  std::vector<std::string> status_args;
  std::string install, login;
};

const EngineInfo* engine_info(const std::string& name) {
  static const std::map<std::string, EngineInfo> table = {
      {"claude",
       {{"auth", "status", "--json"}, "npm install -g @anthropic-ai/claude-code", "claude auth login"}},
      {"codex", {{"login", "status"}, "npm install -g @openai/codex", "codex login"}},
      {"agent", {{"status"}, "curl -fsSL https://cursor.com/install | bash", "agent login"}},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

bool matches(const std::string& text, const std::regex& re) { return std::regex_search(text, re); }

const std::regex& connected_re() {
  static const std::regex re("Logged in using ChatGPT|API key configured", std::regex::icase);
  return re;
}
const std::regex& not_logged_re() {
  static const std::regex re("Not logged in", std::regex::icase);
  return re;
}
const std::regex& not_logged2_re() {
  static const std::regex re(
      "not logged in|not authenticated|unauthenticated|no credentials|login required|"
      "please (run|login|log in)",
      std::regex::icase);
  return re;
}

std::string first_line(const std::string& s) {
  auto t = trim(s);
  auto nl = t.find('\n');
  return trim(nl == std::string::npos ? t : t.substr(0, nl));
}

}  // namespace

std::string install_cmd(const std::string& engine) {
  auto* i = engine_info(engine);
  return i ? i->install : std::string();
}

std::string login_cmd(const std::string& engine) {
  auto* i = engine_info(engine);
  return i ? i->login : std::string();
}

bool is_executable_file(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path->c_str(), X_OK) == 0;
}

std::string interpret_auth(const std::string& engine, const ExecResult& r) {
  if (r.error || r.timed_out) return "desconhecido";
  const std::string both = r.out + "\n" + r.err;
  if (engine == "claude") {
    auto v = json_parse(trim(r.out));
    if (v && v->is_object()) {
      auto it = v->find("loggedIn");
      if (it != v->end() && it->is_boolean())
        return it->get<bool>() ? "conectado" : "desconectado";
    }
  } else if (engine == "codex") {
    if (r.code == 1 || matches(both, not_logged_re())) return "desconectado";
    if (r.code == 0 && matches(both, connected_re())) return "conectado";
    return "desconhecido";
  }
  if (matches(both, not_logged2_re())) return "desconectado";
  if (r.code == 0) return "conectado";
  return "desconectado";
}

std::optional<std::string> parse_version(const std::string& text) {
  static const std::regex re("(\\d+)\\.(\\d+)\\.(\\d+)");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return m[1].str() + "." + m[2].str() + "." + m[3].str();
}

int compare_semver(const std::string& a, const std::string& b) {
  auto pa = split(a, '.'), pb = split(b, '.');
  for (std::size_t i = 0; i < 3; ++i) {
    auto num = [](const std::vector<std::string>& p, std::size_t i) -> long long {
      if (i >= p.size()) return 0;
      try {
        return std::stoll(p[i]);
      } catch (...) {
        return 0;
      }
    };
    long long d = num(pa, i) - num(pb, i);
    if (d != 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

bool is_version_ok(const std::string& version, const std::string& minimum) {
  auto v = parse_version(version);
  return v && compare_semver(*v, minimum) >= 0;
}

namespace {

struct EngineCheck {
  Json status;
  int pending = 0;
  std::optional<std::string> auth;
  std::optional<std::string> version;
  std::optional<std::string> version_error;
  bool version_ok = false;
  bool is_claude = false;
};

}  // namespace

std::optional<std::string> version_check_failure(const ExecResult& r, std::uint64_t timeout_ms) {
  if (r.timed_out)
    return "a verificação da versão não respondeu em " + std::to_string((timeout_ms + 500) / 1000) + " s";
  if (r.error) return "não foi possível verificar a versão: " + *r.error;
  return std::nullopt;
}

void check_engines(const Json& request, const CheckSettings& settings,
                   std::function<void(Json)> done) {
  auto list = request.find("engines");
  if (list == request.end() || !list->is_array())
    throw std::invalid_argument("campo `engines` ausente ou não é uma lista");

  struct All {
    std::vector<EngineCheck> checks;
    int pending = 0;
    std::function<void(Json)> done;
    void finish_one() {
      if (--pending != 0) return;
      Json e = Json::object();
      e["type"] = "engines.status";
      Json engines = Json::array();
      for (auto& c : checks) engines.push_back(std::move(c.status));
      e["engines"] = std::move(engines);
      auto fn = std::move(done);
      fn(std::move(e));
    }
  };
  auto all = std::make_shared<All>();
  all->done = std::move(done);
  all->pending = 1;  // held until every check has been started

  for (const auto& entry : *list) {
    EngineCheck c;
    auto field = [&](const char* k) -> Json {
      if (!entry.is_object()) return Json(nullptr);
      auto it = entry.find(k);
      return it == entry.end() ? Json(nullptr) : *it;
    };
    Json name = field("name"), path = field("path"), origin = field("origin");
    std::string engine = name.is_string() ? name.get<std::string>() : std::string();
    c.status = Json::object();
    c.status["name"] = name;
    c.status["path"] = path;
    c.status["origin"] = origin;
    c.status["installed"] = false;
    c.status["auth"] = "desconhecido";
    c.status["installCmd"] = install_cmd(engine);
    c.status["loginCmd"] = login_cmd(engine);
    c.is_claude = engine == "claude";
    all->checks.push_back(std::move(c));
  }

  for (std::size_t i = 0; i < all->checks.size(); ++i) {
    auto& c = all->checks[i];
    std::string engine = c.status["name"].is_string() ? c.status["name"].get<std::string>() : "";
    std::optional<std::string> path;
    if (c.status["path"].is_string()) path = c.status["path"].get<std::string>();
    const EngineInfo* info = engine_info(engine);
    if (!is_executable_file(path) || !info) continue;
    c.status["installed"] = true;
    c.pending = c.is_claude ? 2 : 1;
    all->pending++;
    auto one_done = [all, i] {
      auto& c = all->checks[i];
      if (--c.pending != 0) return;
      c.status["auth"] = c.auth.value_or("desconhecido");
      if (c.is_claude) {
        if (c.version) c.status["version"] = *c.version;
        c.status["versionOk"] = c.version_ok;
        if (c.version_error) c.status["versionError"] = *c.version_error;
      }
      all->finish_one();
    };
    ExecOptions opts;
    opts.env = settings.env;
    opts.timeout_ms = settings.timeout_ms;
    run_command(*settings.spawner, *settings.clock, *path, info->status_args, opts,
                [all, i, engine, one_done](ExecResult r) {
                  all->checks[i].auth = interpret_auth(engine, r);
                  one_done();
                });
    if (c.is_claude) {
      run_command(*settings.spawner, *settings.clock, *path, {"--version"}, opts,
                  [all, i, one_done, timeout = settings.timeout_ms](ExecResult r) {
                    auto& c = all->checks[i];
                    c.version_error = version_check_failure(r, timeout);
                    std::string line;
                    if (!r.error && !r.timed_out) {
                      line = trim(r.out).empty() ? first_line(r.err) : first_line(r.out);
                    }
                    if (!line.empty()) {
                      c.version = line;
                      c.version_ok = r.code == 0 && is_version_ok(line);
                    }
                    one_done();
                  });
    }
  }
  all->finish_one();
}

void install_engine_checks(Router& router) {
  Router* r = &router;
  router.on("engines.check", [r](const Json& m) {
    CheckSettings s;
    s.spawner = &r->spawner();
    s.clock = &r->clock();
    s.env = r->base_env();
    try {
      check_engines(m, s, [r, token = r->hold()](Json e) { r->emit(e); });
    } catch (const std::exception& e) {
      r->error("engines", std::string("falha ao checar engines: ") + e.what());
    }
  });
}

}  // namespace nv::core
