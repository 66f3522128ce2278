/*
 * Turns parsed Trello JSON into typed records and refuses a whole answer when one value does not
 * fit. Each read_ function builds a Fields table of its keys and then picks values by their place
 * in it, so the order of names and the indexes must change together. A mismatch ends in
 * unreadable(), which throws, so no half-filled record reaches the caller. Time stamps and
 * text_record report bad input with an empty optional instead. pos_less gives the order used for
 * sorting by position.
 */
#include "src/trello/readers.h"

#include <cstring>
#include <limits>

#include "src/bus/dispatcher.h"
#include "src/trello/http.h"

namespace nv::trello {

void unreadable() { throw app::CommandError(kBadResponse); }

// Stores pointers into record, not copies, so the record must outlive this object and stay
// unchanged.
Fields::Fields(const Json& record, std::initializer_list<const char*> names) : values_(names.size(), nullptr) {
  if (record.is_object()) {
    std::size_t i = 0;
    for (const char* n : names) {
      auto it = record.find(n);
      // A key given as null gets a pointer to a JSON null, while an absent key stays nullptr. The
      // accessors rely on this difference to tell a default from an error.
      if (it != record.end()) values_[i] = &*it;
      ++i;
    }
  } else if (record.is_array()) {
    // A record written as its values in table order; values missing at the end take
    // their defaults, one too many is unreadable.
    if (record.size() > names.size()) unreadable();
    for (std::size_t i = 0; i < record.size(); ++i) values_[i] = &record[i];
  } else {
    unreadable();
  }
}

std::string Fields::text(std::size_t i) const {
  if (!values_[i] || !values_[i]->is_string()) unreadable();
  return values_[i]->get<std::string>();
}

// The fallback covers absence only: an explicit null reaches text() and is unreadable.
// text_or_null is the accessor that allows null.
std::string Fields::text_or(std::size_t i, const std::string& fallback) const {
  return values_[i] ? text(i) : fallback;
}

std::optional<std::string> Fields::text_or_null(std::size_t i) const {
  if (!values_[i] || values_[i]->is_null()) return std::nullopt;
  return text(i);
}

double Fields::number(std::size_t i) const {
  if (!values_[i] || !values_[i]->is_number()) unreadable();
  return values_[i]->get<double>();
}

bool Fields::flag(std::size_t i, bool fallback) const {
  if (!values_[i]) return fallback;
  if (!values_[i]->is_boolean()) unreadable();
  return values_[i]->get<bool>();
}

// An array passes as well, because Fields can read a record from its values in order.
const Json* Fields::object_or_null(std::size_t i) const {
  if (!values_[i] || values_[i]->is_null()) return nullptr;
  if (!values_[i]->is_object() && !values_[i]->is_array()) unreadable();
  return values_[i];
}

std::optional<std::vector<std::string>> text_record(const Json& v, std::initializer_list<const char*> keys) {
  // Stricter than Fields: an array that is too short is refused too. The check must come first, as
  // it keeps v[i] below within range.
  if (v.is_array() && v.size() != keys.size()) return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 0;
  for (const char* key : keys) {
    const Json* e = nullptr;
    if (v.is_object()) {
      auto it = v.find(key);
      if (it != v.end()) e = &*it;
    } else if (v.is_array()) {
      e = &v[i];
    }
    if (!e || !e->is_string()) return std::nullopt;
    out.push_back(e->get<std::string>());
    ++i;
  }
  return out;
}

ApiBoard read_board(const Json& v) {
  Fields f(v, {"id", "name", "url"});
  return {f.text(0), f.text(1), f.text_or(2, "")};
}

ApiList read_list(const Json& v) {
  Fields f(v, {"id", "name", "pos", "closed"});
  return {f.text(0), f.text(1), f.number(2), f.flag(3, false)};
}

ApiLabel read_label(const Json& v) {
  Fields f(v, {"name", "color"});
  return {f.text_or(0, ""), f.text_or_null(1)};
}

namespace {

// The count is read in 64 bits and checked before narrowing; otherwise 4294967296 would wrap to 0.
// Absence gives 0, but null, a fraction such as 1.5 or a negative number is unreadable.
std::uint32_t read_attachments(const Json& badges) {
  Fields f(badges, {"attachments"});
  const Json* n = f[0];
  if (!n) return 0;
  if (!n->is_number_integer()) unreadable();
  if (n->is_number_unsigned()) {
    auto u = n->get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) unreadable();
    return static_cast<std::uint32_t>(u);
  }
  auto s = n->get<std::int64_t>();
  if (s < 0 || s > std::numeric_limits<std::uint32_t>::max()) unreadable();
  return static_cast<std::uint32_t>(s);
}

}  // namespace

ApiCard read_card(const Json& v) {
  Fields f(v, {"id", "name", "idList", "pos", "url", "due", "closed", "labels", "idMembers", "badges"});
  ApiCard c;
  c.id = f.text(0);
  c.name = f.text(1);
  c.id_list = f.text(2);
  c.pos = f.number(3);
  c.url = f.text_or(4, "");
  c.due = f.text_or_null(5);
  c.closed = f.flag(6, false);
  // Tests for presence only, so labels given as null still reach read_array and are refused. The
  // same holds for idMembers.
  if (f[7]) c.labels = read_array(*f[7], read_label);
  if (f[8]) c.id_members = read_array(*f[8], [](const Json& e) {
    if (!e.is_string()) unreadable();
    return e.get<std::string>();
  });
  if (f[9]) {
    if (!f[9]->is_object() && !f[9]->is_array()) unreadable();
    c.attachments = read_attachments(*f[9]);
  }
  return c;
}

ApiMember read_member(const Json& v) {
  Fields f(v, {"id", "fullName", "initials", "username"});
  return {f.text(0), f.text_or(1, ""), f.text_or_null(2), f.text_or_null(3)};
}

ApiBoardLabel read_board_label(const Json& v) {
  Fields f(v, {"id", "name", "color"});
  return {f.text(0), f.text_or_null(1), f.text_or_null(2)};
}

Json board_label_json(const ApiBoardLabel& l) {
  Json j = Json::object();
  j["id"] = l.id;
  // A missing name becomes empty text, while a missing color stays null.
  j["name"] = l.name.value_or("");
  j["color"] = l.color ? Json(*l.color) : Json(nullptr);
  return j;
}

namespace {

// Accepts digits alone, so a sign as in "+024" fails where a general number parser might take it.
// *out is written only on success.
bool digits(const std::string& s, std::size_t from, std::size_t n, int* out) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day at the end of the year and makes month
  // lengths regular. January and February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps the year within its 400-year era in 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> trello_time_parse(const std::string& stamp) {
  if (stamp.empty() || stamp.back() != 'Z') return std::nullopt;
  std::string s = stamp.substr(0, stamp.size() - 1);
  auto t = s.find('T');
  if (t == std::string::npos) return std::nullopt;
  std::string date = s.substr(0, t), time = s.substr(t + 1);
  int year, month, day;
  // The length is tested first, so the fixed positions that follow exist.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !digits(date, 0, 4, &year) ||
      !digits(date, 5, 2, &month) || !digits(date, 8, 2, &day))
    return std::nullopt;
  if (month < 1 || month > 12) return std::nullopt;
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int month_days = lengths[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days) return std::nullopt;
  // The fraction is cut off without being looked at, so "05.678" and "05.garbage!" both count as
  // 05.
  if (auto dot = time.find('.'); dot != std::string::npos) time.resize(dot);
  int h, mi, se;
  if (time.size() != 8 || time[2] != ':' || time[5] != ':' || !digits(time, 0, 2, &h) || !digits(time, 3, 2, &mi) ||
      !digits(time, 6, 2, &se))
    return std::nullopt;
  // Second 60 is let through for leap seconds: 23:59:60 gives the same number as the next
  // midnight.
  if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + h * 3600 +
         mi * 60 + se;
}

// A plain < treats -0.0 and 0.0 as equal and breaks a sort that meets NaN. Comparing the bits as
// integers orders all values: -0.0 maps to -1 and 0.0 to 0.
bool pos_less(double a, double b) {
  auto key = [](double d) {
    std::int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // Flip the magnitude bits of negatives so that integer order is total order.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

}  // namespace nv::trello
