#include "base/json.h"

#include <set>
#include <vector>

namespace nv {

std::string json_dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The parser's description without the library's own error id
// ("[json.exception.parse_error.101] "), which means nothing to whoever reads the message.
std::string parse_fault(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

std::optional<Json> json_parse(std::string_view text, std::string* error) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = parse_fault(e);
    return std::nullopt;
  }
}

std::optional<Json> json_parse_strict(std::string_view text, std::string* error) {
  // One set of seen keys per open object, kept by the SAX-style callback.
  std::vector<std::set<std::string>> seen;
  std::string repeated;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.empty() && !seen.back().insert(key).second && repeated.empty()) repeated = key;
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    Json out = Json::parse(text.begin(), text.end(), cb);
    if (!repeated.empty()) {
      if (error) *error = "chave repetida: " + repeated;
      return std::nullopt;
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = parse_fault(e);
    return std::nullopt;
  }
}

}  // namespace nv
