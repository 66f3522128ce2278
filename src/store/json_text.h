#pragma once
// An answer's JSON text written straight from the rows of a statement, byte for byte what
// dumping the same values would give, without building the value tree first: on large
// lists the tree and its dump cost several times the query itself.
#include <cmath>
#include <string>

#include "base/json.h"
#include "base/json_text.h"
#include "src/store/store.h"

namespace nv::store {

// The generic writer with what reading a statement's columns adds.
class JsonTextWriter : public nv::JsonText {
 public:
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
};

}  // namespace nv::store
