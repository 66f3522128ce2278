/*
 * Validates an input line as a request and builds the error events for failures. parse_line()
 * either sets ok and value or leaves ok false with a text in error. transport_error() and
 * handler_failure() end in error_event(), so their members come in the same order.
 */
#include "core/protocol/protocol.h"

#include <ctime>

#include "base/text.h"

namespace nv::core {

ParsedLine parse_line(std::string_view line) {
  ParsedLine r;
  // Input is decoded as UTF-8 with replacement, so stray bytes never make an
  // otherwise good request unreadable.
  std::string sanitized;
  if (!utf8_valid(line)) {
    sanitized = utf8_sanitize(line);
    // The view now points into `sanitized`, declared outside this block so that it outlives the
    // parse.
    line = sanitized;
  }
  std::string err;
  auto v = json_parse(line, &err);
  if (!v) {
    r.error = "JSON inválido: " + err;
    return r;
  }
  if (!v->is_object()) {
    r.error = "mensagem não é um objeto JSON";
    return r;
  }
  auto it = v->find("type");
  if (it == v->end() || !it->is_string()) {
    r.error = "mensagem sem campo `type`";
    return r;
  }
  r.ok = true;
  r.value = std::move(*v);
  return r;
}

Json transport_error(const std::string& message) {
  return error_event("transport", message);
}

Json handler_failure(const std::string& type, std::exception_ptr failure) {
  std::string what = "exceção desconhecida";
  // Rethrowing gives access to the exception behind the pointer. Something that is not a
  // std::exception, such as a thrown int, keeps the default text.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return transport_error("falha ao tratar " + type + ": " + what);
}

Json error_event(const std::string& context, const std::string& message, const Json* request) {
  Json e = Json::object();
  e["type"] = "error";
  e["context"] = context;
  e["message"] = message;
  if (request && request->is_object()) {
    if (auto p = text_field(*request, "project")) e["project"] = *p;
    if (auto s = text_field(*request, "sessionId")) e["sessionId"] = *s;
  }
  return e;
}

std::string iso_millis(std::int64_t epoch_ms) {
  // Times before 1970 become the epoch itself, which also keeps the remainder of the division by
  // 1000 from printing as a negative number.
  if (epoch_ms < 0) epoch_ms = 0;
  std::time_t secs = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(epoch_ms % 1000));
  return buf;
}

std::optional<std::string> text_field(const Json& msg, const char* key) {
  if (!msg.is_object()) return std::nullopt;
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace nv::core
