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

// How a statement's column is written as a member of its row's object.
enum class ColumnForm {
  integer,
  text,
  opt_text,
  opt_integer,
  cost,
  opt_cost,
  sorted_json,    // stored JSON, keys sorted at every depth
  ordered_json,   // stored JSON, its own key order
  text_or_unknown  // a text, "unknown" when the column is null
};

// A record's member: its key and the form of the column at the same position.
struct RowColumn {
  const char* key;
  ColumnForm form;
};

// The generic writer with what reading a statement's columns adds.
class JsonTextWriter : public nv::JsonText {
 public:
  // Each remaining row of the statement as an element of the array being written: an
  // object with column i under columns[i] (any table whose entries have a key and a form).
  template <class Column, std::size_t N>
  void rows(Stmt& st, const Column (&columns)[N]) {
    std::string last_text, last_out;
    while (st.step()) {
      item();
      open('{');
      for (std::size_t i = 0; i < N; ++i) {
        const int col = static_cast<int>(i);
        key(columns[i].key);
        switch (columns[i].form) {
          case ColumnForm::integer: integer(st.get_int(col)); break;
          case ColumnForm::text: text(st.get_text(col)); break;
          case ColumnForm::opt_text: opt_text(st, col); break;
          case ColumnForm::opt_integer: opt_integer(st, col); break;
          case ColumnForm::cost: cost(st.get_real(col)); break;
          case ColumnForm::opt_cost: opt_cost(st, col); break;
          case ColumnForm::sorted_json: stored_json(st.get_text(col), last_text, last_out); break;
          case ColumnForm::ordered_json: stored_json_in_order(st.get_text(col), last_text, last_out); break;
          case ColumnForm::text_or_unknown: text(st.is_null(col) ? std::string("unknown") : st.get_text(col)); break;
        }
      }
      close('}');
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
};

}  // namespace nv::store
