/*
 * Builds the environment for child processes and keeps key values out of text taken from them. The
 * values found in the process environment go into one shared list, which env_secrets joins with
 * those of an engine's own settings for the redacting functions. StderrTail cuts incoming chunks
 * into a bounded set of recent lines and redacts them only when its text is asked for. It copies
 * the secrets when built, so set_environment_secrets has to run before that.
 */
#include "core/platform/env.h"

#include <algorithm>

#include "base/text.h"

namespace nv::core {

const std::vector<std::string>& stripped_env() {
  static const std::vector<std::string> names = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"};
  return names;
}

// The extra variables go in last, so they win over the base and may bring back PATH or a stripped
// name. An empty value is ignored and cannot clear a variable. The base's PATH is never passed on
// by itself.
Env child_env(const Env& base, const std::optional<std::string>& path_env, const Json& extra) {
  Env env = base;
  for (const auto& n : stripped_env()) env.erase(n);
  env.erase("PATH");
  if (path_env) env["PATH"] = *path_env;
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.value().is_string() && !it.value().get<std::string>().empty())
        env[it.key()] = it.value().get<std::string>();
    }
  }
  return env;
}

const std::vector<std::string>& engine_key_variables() {
  static const std::vector<std::string> names = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                 "OPENAI_API_KEY", "CODEX_API_KEY", "CURSOR_API_KEY"};
  return names;
}

namespace {
std::vector<std::string>& environment_secrets() {
  static std::vector<std::string> values;
  return values;
}
}  // namespace

void set_environment_secrets(const Env& env) {
  auto& values = environment_secrets();
  values.clear();
  for (const auto& name : engine_key_variables()) {
    auto it = env.find(name);
    if (it != env.end() && !it->second.empty()) values.push_back(it->second);
  }
}

// Every non-empty string in the engine's settings counts as a secret, whatever its name.
std::vector<std::string> env_secrets(const Json& engine_env) {
  std::vector<std::string> out = environment_secrets();
  if (engine_env.is_object()) {
    for (auto it = engine_env.begin(); it != engine_env.end(); ++it) {
      if (it.value().is_string() && !it.value().get<std::string>().empty())
        out.push_back(it.value().get<std::string>());
    }
  }
  // Longest first: with "abc" and "abcdef", replacing "abc" first would leave "def" readable.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      std::size_t hit = text.find(s, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += kRedacted;
      pos = hit + s.size();
    }
    // Secrets here are not empty, so any hit moves pos past 0; still 0 means nothing was found and
    // the text stays as it is.
    if (pos == 0) continue;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string redact_engine_env(const std::string& text, const Json& engine_env) {
  return redact_secrets(text, env_secrets(engine_env));
}

namespace {
// Byte length of the first `n` code points of `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  return utf8_prefix(s, n).size();
}
}  // namespace

std::string without_partial_secret(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    std::size_t len = utf8_length(s);
    // Tries the longest proper beginning first, down to one character: for "abcd" and a text
    // ending in "abc", k = 3 matches and three characters go. The whole secret is left to
    // redact_secrets.
    for (std::size_t k = len; k-- > 1;) {
      std::string_view pre(s.data(), prefix_bytes(s, k));
      if (ends_with(text, pre)) {
        text.erase(text.size() - pre.size());
        return text;
      }
    }
  }
  return text;
}

Env env_from_json(const Json& value) {
  Env out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

StderrTail::StderrTail(const Json& engine_env) : secrets_(env_secrets(engine_env)) {}

// What follows the last newline waits for the next chunk: "ab\ncd" and then "ef\n" give the lines
// "ab" and "cdef".
void StderrTail::push(std::string_view chunk) {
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

void StderrTail::append(std::string_view segment) {
  if (overflowed_ || segment.empty()) return;
  partial_.append(segment);
  // Counted on the raw bytes: a chunk may end inside a character, which is
  // completed by the next one.
  partial_chars_ = utf8_length(partial_);
  if (partial_chars_ > kStderrMaxChars) {
    // The cut may fall inside a secret, whose remaining head would no longer match as a whole in
    // text(), so that head is dropped too. The rest of the line is ignored until commit.
    partial_ = without_partial_secret(utf8_prefix(partial_, kStderrMaxChars), secrets_);
    partial_chars_ = utf8_length(partial_);
    overflowed_ = true;
  }
}

void StderrTail::commit() {
  if (!is_blank(partial_)) {
    lines_.push_back(partial_);
    if (lines_.size() > kStderrMaxLines) lines_.erase(lines_.begin());
  }
  partial_.clear();
  partial_chars_ = 0;
  overflowed_ = false;
}

namespace {
std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}
}  // namespace

std::string StderrTail::text() const {
  std::vector<std::string> kept;
  for (const auto& l : lines_) {
    auto t = rstrip(l);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  {
    auto t = rstrip(partial_);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  // The unfinished line can bring the count to one over the limit; the oldest goes.
  if (kept.size() > kStderrMaxLines) kept.erase(kept.begin(), kept.end() - kStderrMaxLines);
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i];
  }
  // Redacts before the length cut below, which could otherwise split a secret and hide it from the
  // search.
  joined = utf8_sanitize(redact_secrets(joined, secrets_));
  auto parts = split(joined, '\n');
  std::vector<std::string> tail;
  std::size_t total = 0;
  // Goes from the newest line back, counting one more for each joining newline. With a limit of 10
  // and lines of 6, 4 and 5 characters, 5 and then 4 + 1 fill it and the 6 is left out. The newest
  // line is kept even if too long, and the final prefix trims it.
  for (std::size_t i = parts.size(); i-- > 0;) {
    std::size_t add = utf8_length(parts[i]) + (tail.empty() ? 0 : 1);
    if (!tail.empty() && total + add > kStderrMaxChars) break;
    total += add;
    tail.push_back(parts[i]);
  }
  std::reverse(tail.begin(), tail.end());
  std::string out;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (i) out += '\n';
    out += tail[i];
  }
  return utf8_prefix(out, kStderrMaxChars);
}

}  // namespace nv::core
