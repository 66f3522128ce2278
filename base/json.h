#pragma once
// JSON for every message and answer: member order is part of the wire format, so
// the ordered type is the default everywhere.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

using Json = nlohmann::ordered_json;

// Serialises without ever throwing: text from engines, scripts and files may hold
// invalid UTF-8, which is replaced instead of failing the whole message.
std::string json_dump(const Json& value);
// The same text as json_dump, appended to `out`.
void json_append(std::string& out, const Json& value);
// A text as json_append writes it as a JSON string, without making it a value first.
void json_append_text(std::string& out, const std::string& text);

// Parses one JSON text; nullopt when it is not valid JSON. `error` receives the
// parser's description when given (without the library's internal error id).
std::optional<Json> json_parse(std::string_view text, std::string* error = nullptr);

// Strict parse: like json_parse, but an object with a repeated key is refused with
// the text "chave repetida: <key>".
std::optional<Json> json_parse_strict(std::string_view text, std::string* error = nullptr);

}  // namespace nv
