#pragma once
// The line protocol: how one input line becomes a request and how the common
// error events look. Events are nv::Json (insertion ordered): build them with
// their members in wire order.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace nv::core {

// Sends one event line.
using EmitFn = std::function<void(const Json&)>;

// Result of validating one input line.
struct ParsedLine {
  bool ok = false;
  Json value;         // the request when ok
  std::string error;  // the transport error text otherwise
};

ParsedLine parse_line(std::string_view line);

// {"type":"error","context":"transport","message":...}
Json transport_error(const std::string& message);

// The transport error answering a request of `type` whose handler threw `failure`:
// "falha ao tratar <type>: <what>".
Json handler_failure(const std::string& type, std::exception_ptr failure);

// {"type":"error","context":...,"message":...} plus "project" and "sessionId" copied
// from `request` when it carries them as texts.
Json error_event(const std::string& context, const std::string& message,
                 const Json* request = nullptr);

// ISO 8601 UTC with milliseconds ("2026-01-02T03:04:05.678Z") for event time stamps.
std::string iso_millis(std::int64_t epoch_ms);

// Text member of a request, or nullopt when absent or not a text.
std::optional<std::string> text_field(const Json& msg, const char* key);

}  // namespace nv::core
