/*
 * Translates a run request's loosely typed JSON into the exact command line and environment of the
 * developer script, and decides the word that describes how a run ended. Optional values that are
 * absent, of the wrong type or out of range are dropped or replaced by a default instead of
 * raising an error. The functions keep no state between calls. The argument builder also returns
 * extra environment entries, which take effect only if the caller passes them on to the
 * environment builder.
 */
#include "core/runs/run_options.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "core/platform/env.h"

namespace nv::core {

// The lists are static, so the returned reference stays valid; an unknown engine gets the empty
// list.
const std::vector<std::string>& engine_efforts(const std::string& engine) {
  static const std::vector<std::string> full{"low", "medium", "high", "xhigh", "max"};
  static const std::vector<std::string> none;
  return (engine == "claude" || engine == "codex") ? full : none;
}

namespace {

// Absent, non-text and empty values all come back as "", so callers cannot tell them apart.
std::string text_of(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An integer value (2 or 2.0), nullopt for anything else (2.5, "2", absent).
std::optional<long long> integer_of(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The limit lies just under 2^53, where doubles still hold each integer exactly, and it keeps
    // the cast in range.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
      return static_cast<long long>(d);
  }
  return std::nullopt;
}

}  // namespace

DeveloperArgs developer_args(const Json& options) {
  // Anything but an object counts as no options: the result is then `--engine ""`, `--max-cycles
  // 3` and the default document.
  const Json& o = options.is_object() ? options : Json::object();
  DeveloperArgs a;
  std::string engine = text_of(o, "engine");
  a.argv = {"--engine", engine};
  std::string model = text_of(o, "model");
  if (!model.empty()) a.argv.insert(a.argv.end(), {"--model", model});
  std::string effort = text_of(o, "effort");
  const auto& efforts = engine_efforts(engine);
  // An effort the engine does not list is left out silently, such as "high" for "cursor".
  if (!effort.empty() && std::find(efforts.begin(), efforts.end(), effort) != efforts.end())
    a.argv.insert(a.argv.end(), {"--effort", effort});
  if (auto from = integer_of(o, "from"); from && *from >= 1)
    a.argv.insert(a.argv.end(), {"--from", std::to_string(*from)});
  // Both callers validate maxCycles; a request without it gets the interface's default.
  auto cycles = integer_of(o, "maxCycles");
  // Zero and negative counts also become 3, so the flag is always present with a positive number.
  a.argv.insert(a.argv.end(),
                {"--max-cycles", std::to_string(cycles && *cycles >= 1 ? *cycles : 3)});
  std::string test_cmd = text_of(o, "testCmd");
  // Blankness only decides whether the flag appears; the command itself is passed with its outer
  // spaces intact.
  if (!is_blank(test_cmd)) a.argv.insert(a.argv.end(), {"--test-cmd", test_cmd});
  std::string verify = text_of(o, "verify");
  // "off" becomes a flag and "auto" an environment entry; other values add nothing.
  if (verify == "off") a.argv.push_back("--no-verify");
  if (auto it = o.find("keepGoing"); it != o.end() && it->is_boolean() && it->get<bool>())
    a.argv.push_back("--keep-going");
  std::string doc = text_of(o, "doc");
  // Also guarantees that `front()` below has a character to read.
  if (is_blank(doc)) doc = kDefaultPhasesDoc;
  // A document whose name begins with "-" would be read as an option.
  if (doc.front() == '-') a.argv.push_back("--");
  a.argv.push_back(doc);
  if (verify == "auto") a.env["DEVELOPER_VERIFY"] = "auto";
  return a;
}

std::string developer_script(const std::string& harness_root) {
  return harness_root + "/scripts/" + kDeveloperScript;
}

std::map<std::string, std::string> developer_env(const std::map<std::string, std::string>& base,
                                                 const std::optional<std::string>& path_env,
                                                 const Json& engine_env,
                                                 const std::map<std::string, std::string>& extra) {
  auto env = child_env(base, path_env, engine_env);
  // Applied last, so an extra entry wins over the same name from the base or the request.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

std::string developer_secret_names(const Json& engine_env) {
  std::string names;
  if (!engine_env.is_object()) return names;
  for (auto it = engine_env.begin(); it != engine_env.end(); ++it) {
    const std::string& name = it.key();
    // "=" would end the name inside an environment entry and a newline would split it in this
    // list. The explicit length 3 is needed because the NUL would otherwise cut the set short.
    if (!it->is_string() || it->get<std::string>().empty() || name.empty() ||
        name.find_first_of(std::string("=\n\0", 3)) != std::string::npos)
      continue;
    names += name + "\n";
  }
  return names;
}

std::string run_blocked_reason(const std::string& run_id) {
  std::string r = "Já existe um run do developer ativo neste projeto";
  if (!run_id.empty()) r += " (" + run_id + ")";
  return r + "; cancele-o ou aguarde o fim antes de executar as fases de novo.";
}

// The order of the checks is the rule. A recorded "finished" wins even over a cancel or a failing
// exit, and a cancel wins over a recorded "failed" or a missing state. So "running" with a nonzero
// exit gives "cancelado" while cancelling and "failed" otherwise.
std::string final_status(const Json* meta, bool cancelling, bool exited_nonzero) {
  std::string status;
  if (meta && meta->is_object()) {
    auto it = meta->find("status");
    if (it != meta->end() && it->is_string()) status = it->get<std::string>();
  }
  if (status == "finished") return "finished";
  if (cancelling) return "cancelado";
  if (!meta || status == "failed") return "failed";
  // A script that failed on its own without recording it is a failure, not a cancel;
  // only an end from outside (its group killed) leaves "running"/"waiting" as cancelled.
  if (exited_nonzero) return "failed";
  return "cancelado";
}

}  // namespace nv::core
