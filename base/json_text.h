#pragma once
// JSON text written piece by piece, byte for byte what dumping the same values would
// give, for answers too large to build as a value tree first: the tree and its dump
// cost several times the work that finds the values.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace nv {

class JsonText {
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
    out.push_back('"');
    escaped(s);
    out.push_back('"');
  }
  // A text's contents as they stand between its quotes.
  void escaped(std::string_view s) { append_escaped(out, s); }
  // Plain printable ASCII needs no escaping; anything else goes through the JSON library
  // so escapes and invalid UTF-8 come out exactly as its dump writes them.
  static void append_escaped(std::string& to, std::string_view s) {
    bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      to.append(s);
    } else {
      std::string quoted = json_dump(Json(std::string(s)));
      to.append(quoted, 1, quoted.size() - 2);
    }
  }

 private:
  bool first_ = true;
};

}  // namespace nv
