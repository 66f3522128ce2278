#pragma once
// An answer's JSON text written straight from the rows of a statement, byte for byte what
// dumping the same values would give, without building the value tree first: on large
// lists the tree and its dump cost several times the query itself.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "src/store/store.h"

namespace nv::store {

class JsonTextWriter {
 public:
  std::string out;

  void raw(std::string_view s) { out.append(s); }
  void key(std::string_view k) {
    if (!first_) out.push_back(',');
    first_ = false;
    out.push_back('"');
    out.append(k);
    out.append("\":");
  }
  // Opens an object or array; the next key (or item, through `item`) needs no comma.
  void open(char c) {
    out.push_back(c);
    first_ = true;
  }
  void close(char c) {
    out.push_back(c);
    first_ = false;
  }
  // Before each element of an array.
  void item() {
    if (!first_) out.push_back(',');
    first_ = false;
  }
  void integer(std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
  void text(std::string_view s) {
    // Plain printable ASCII needs no escaping; anything else goes through the JSON
    // library so escapes and invalid UTF-8 come out exactly as its dump writes them.
    bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      out.push_back('"');
      out.append(s);
      out.push_back('"');
    } else {
      out.append(json_dump(Json(std::string(s))));
    }
  }
  void opt_text(const Stmt& r, int col) {
    if (r.is_null(col)) raw("null");
    else text(r.get_text(col));
  }
  void opt_integer(const Stmt& r, int col) {
    if (r.is_null(col)) raw("null");
    else integer(r.get_int(col));
  }
  void cost(double v) {
    if (std::isfinite(v)) raw(json_dump(Json(v)));
    else raw("null");
  }
  void opt_cost(const Stmt& r, int col) {
    if (r.is_null(col)) raw("null");
    else cost(r.get_real(col));
  }
  // A stored JSON column with its keys sorted at every depth, "{}" when unreadable. Rows
  // mostly repeat the same few texts, so the last one's form is kept.
  void stored_json(const std::string& text, std::string& last_text, std::string& last_out) {
    if (text != last_text || last_out.empty()) {
      last_text = text;
      // The unordered JSON type keeps its keys sorted by bytes, as json_sorted does.
      nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
      last_out = v.is_discarded() ? "{}" : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    out.append(last_out);
  }
  // The same with the stored key order kept.
  void stored_json_in_order(const std::string& text, std::string& last_text, std::string& last_out) {
    if (text != last_text || last_out.empty()) {
      last_text = text;
      auto v = json_parse(text);
      last_out = v ? json_dump(*v) : "{}";
    }
    out.append(last_out);
  }

 private:
  bool first_ = true;
};

}  // namespace nv::store
