/*
 * Turns version text into numbers and identifiers, ranks two parsed versions, and looks for a
 * version inside free text. Parsing strips an optional "v", then the build metadata, then the
 * pre-release, and what remains must be three numeric parts. The ranking leans on what parsing has
 * already checked, such as the absence of leading zeros, so a Version built by hand must keep the
 * same rules. The text search works on raw strings with boundary rules of its own.
 */
#include "src/update/version.h"

#include <cctype>

namespace nv::update {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A numeric part: digits, no leading zero, small enough to compare as a number.
std::optional<unsigned long long> number_part(const std::string& s) {
  // Eighteen digits stay below 10^18, which fits unsigned long long, so std::stoull cannot throw
  // for range here.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  return std::stoull(s);
}

bool identifier_ok(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// Empty pieces are kept: "2..0" gives "2", "" and "0", and the callers' checks then reject the
// gap. Empty input gives one empty piece, not an empty list.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::optional<Version> version_parse(const std::string& input) {
  std::string text = input;
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.erase(0, 1);
  // Build metadata goes first because it may hold a hyphen itself: in "1.2.3+a-b" the search for
  // '-' below would otherwise find a pre-release.
  if (auto plus = text.find('+'); plus != std::string::npos) {
    for (const auto& id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text.resize(plus);
  }
  Version v;
  if (auto dash = text.find('-'); dash != std::string::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (const auto& id : v.pre) {
      if (!identifier_ok(id)) return std::nullopt;
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
    text.resize(dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto ma = number_part(core[0]), mi = number_part(core[1]), pa = number_part(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

int version_compare(const Version& a, const Version& b) {
  auto cmp = [](unsigned long long x, unsigned long long y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so "10" beats "2" on length alone
      // and numbers of any length compare without overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // The shared identifiers are all equal here, so the longer list ranks higher: "alpha.1" above
  // "alpha".
  return cmp(a.pre.size(), b.pre.size());
}

bool text_names_version(const std::string& text, const std::string& version) {
  std::string v = version;
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  if (v.empty()) return false;
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  // A rejected match does not end the search: in "12.1.0 2.1.0" the first hit fails on the '1'
  // before it and the second is accepted.
  for (auto at = text.find(v); at != std::string::npos; at = text.find(v, at + 1)) {
    std::size_t before = at;
    // "v2.1.0" names 2.1.0 when the "v" starts a word itself.
    if (before > 0 && (text[before - 1] == 'v' || text[before - 1] == 'V') &&
        (before == 1 || !alnum(text[before - 2])))
      --before;
    bool start_ok = before == 0 || (!alnum(text[before - 1]) && text[before - 1] != '.' && text[before - 1] != '+');
    std::size_t end = at + v.size();
    bool end_ok = end == text.size() ||
                  (!alnum(text[end]) && text[end] != '-' && text[end] != '+' &&
                   !(text[end] == '.' && end + 1 < text.size() && digit(text[end + 1])));
    if (start_ok && end_ok) return true;
  }
  return false;
}

}  // namespace nv::update
