#pragma once
// Strict readers of Trello's answers. Keys not listed are ignored; a missing required
// key, a value of another JSON type (null included, unless the record allows it) or a
// record that is neither an object nor an array of its values in table order makes
// the whole answer unreadable: "bad_response: resposta inesperada do Trello".
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace nv::trello {

// Throws the bad_response text.
[[noreturn]] void unreadable();

// The members of one record, by the order of its table: each entry points at the
// value given for that key, or is null when the key is absent.
class Fields {
 public:
  Fields(const Json& record, std::initializer_list<const char*> names);
  const Json* operator[](std::size_t i) const { return values_[i]; }

  // Typed access; `i` is the key's place in the table.
  std::string text(std::size_t i) const;                                 // required string
  std::string text_or(std::size_t i, const std::string& fallback) const; // string, default when absent
  std::optional<std::string> text_or_null(std::size_t i) const;          // string or null; absent: null
  double number(std::size_t i) const;                                    // required number
  bool flag(std::size_t i, bool fallback) const;                         // true/false, default when absent
  // Absent or null: none; an object: the record; anything else is unreadable.
  const Json* object_or_null(std::size_t i) const;

 private:
  std::vector<const Json*> values_;
};

// Every element of a JSON array read with `read`; anything but an array is unreadable.
template <class F>
auto read_array(const Json& v, F read) -> std::vector<decltype(read(v))> {
  if (!v.is_array()) unreadable();
  std::vector<decltype(read(v))> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read(e));
  return out;
}

// A record of texts only, stored by this application (an active card, a rule): an
// object with every key holding a string (other keys ignored), or an array of exactly
// those strings in order. None for anything else.
std::optional<std::vector<std::string>> text_record(const Json& v, std::initializer_list<const char*> keys);

struct ApiBoard {
  std::string id, name, url;
};
struct ApiList {
  std::string id, name;
  double pos = 0;
  bool closed = false;
};
struct ApiLabel {
  std::string name;
  std::optional<std::string> color;
};
struct ApiCard {
  std::string id, name, id_list;
  double pos = 0;
  std::string url;
  std::optional<std::string> due;
  bool closed = false;
  std::vector<ApiLabel> labels;
  std::vector<std::string> id_members;
  std::uint32_t attachments = 0;
};
struct ApiMember {
  std::string id, full_name;
  std::optional<std::string> initials, username;
};
struct ApiBoardLabel {
  std::string id;
  std::optional<std::string> name, color;
};

ApiBoard read_board(const Json& v);
ApiList read_list(const Json& v);
ApiLabel read_label(const Json& v);
ApiCard read_card(const Json& v);
ApiMember read_member(const Json& v);
ApiBoardLabel read_board_label(const Json& v);

// The label of a board as the interface gets it: {id, name, color}.
Json board_label_json(const ApiBoardLabel& l);

// A Trello time stamp "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in whole seconds since the
// Unix epoch; none for anything else.
std::optional<std::int64_t> trello_time_parse(const std::string& stamp);

// Doubles by their total order (negative zero before zero), for stable sorts by pos.
bool pos_less(double a, double b);

}  // namespace nv::trello
