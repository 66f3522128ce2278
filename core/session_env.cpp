#include "core/session_env.h"

#include <algorithm>

#include "base/text.h"

namespace nv::core {

namespace {
constexpr std::size_t kMaxLines = 20;
constexpr std::size_t kMaxChars = 16384;

std::string rtrim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}
}  // namespace

EnvMap engine_child_env(const EnvMap& base, const std::optional<std::string>& path_env,
                        const EnvMap& extra) {
  EnvMap env = base;
  env.erase("CLAUDECODE");
  env.erase("CLAUDE_CODE_ENTRYPOINT");
  env.erase("PATH");
  if (path_env) env["PATH"] = *path_env;
  for (const auto& [k, v] : extra)
    if (!v.empty()) env[k] = v;
  return env;
}

std::vector<std::string> engine_secrets(const EnvMap& engine_env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : engine_env)
    if (!v.empty()) out.push_back(v);
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string redact_engine_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      std::size_t at = text.find(s, pos);
      if (at == std::string::npos) break;
      out.append(text, pos, at - pos);
      out += kRedacted;
      pos = at + s.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string redact_engine_env(const std::string& text, const EnvMap& engine_env) {
  return redact_engine_secrets(text, engine_secrets(engine_env));
}

std::string cut_partial_secret(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    for (std::size_t n = s.size() > 0 ? s.size() - 1 : 0; n >= 1; --n) {
      if (text.size() >= n && text.compare(text.size() - n, n, s, 0, n) == 0)
        return text.substr(0, text.size() - n);
    }
  }
  return text;
}

EngineStderrTail::EngineStderrTail(const EnvMap& engine_env) : secrets_(engine_secrets(engine_env)) {}

void EngineStderrTail::push(std::string_view chunk) {
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) {
      append(chunk.substr(start));
      return;
    }
    append(chunk.substr(start, nl - start));
    commit();
    start = nl + 1;
  }
}

void EngineStderrTail::append(std::string_view piece) {
  if (overflowed_) return;
  partial_.append(piece);
  if (utf8_length(partial_) > kMaxChars) {
    partial_ = cut_partial_secret(utf8_prefix(partial_, kMaxChars), secrets_);
    overflowed_ = true;
  }
}

void EngineStderrTail::commit() {
  if (!is_blank(partial_)) {
    lines_.push_back(partial_);
    while (lines_.size() > kMaxLines) lines_.pop_front();
  }
  partial_.clear();
  overflowed_ = false;
}

std::string EngineStderrTail::text() const {
  std::vector<std::string> all;
  for (const auto& l : lines_) {
    std::string t = rtrim(l);
    if (!t.empty()) all.push_back(t);
  }
  {
    std::string t = rtrim(partial_);
    if (!t.empty()) all.push_back(t);
  }
  if (all.size() > kMaxLines) all.erase(all.begin(), all.end() - kMaxLines);
  std::string joined;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) joined += "\n";
    joined += all[i];
  }
  joined = redact_engine_secrets(joined, secrets_);
  std::vector<std::string> parts = split(joined, '\n');
  std::vector<std::string> kept;
  std::size_t total = 0;
  for (std::size_t i = parts.size(); i-- > 0;) {
    std::size_t add = utf8_length(parts[i]) + (kept.empty() ? 0 : 1);
    if (!kept.empty() && total + add > kMaxChars) break;
    kept.insert(kept.begin(), parts[i]);
    total += add;
    if (total > kMaxChars) break;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += "\n";
    out += kept[i];
  }
  return utf8_prefix(out, kMaxChars);
}

EnvMap env_from_json(const Json& value) {
  EnvMap out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

}  // namespace nv::core
