#include "src/cli/run_readers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace nv::cli {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> timestamp_parse(std::string_view raw) {
  std::string text = trim(raw);
  std::size_t sep = text.find_first_of("T ");
  if (sep == std::string::npos) return std::nullopt;
  std::string date = text.substr(0, sep), time = text.substr(sep + 1);
  auto parts = split(date, '-');
  if (parts.size() < 3) return std::nullopt;
  auto y = parse_int64(parts[0], false), mo = parse_int64(parts[1], false), d = parse_int64(parts[2], false);
  if (!y || !mo || !d || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  std::size_t z = time.find_first_of("Zz+-");
  std::string clock = z == std::string::npos ? time : time.substr(0, z);
  std::string zone = z == std::string::npos ? "" : time.substr(z);
  auto cparts = split(clock, ':');
  if (cparts.size() < 2) return std::nullopt;
  auto h = parse_int64(cparts[0], true), mi = parse_int64(cparts[1], true);
  if (!h || !mi) return std::nullopt;
  std::int64_t sec = 0;
  if (cparts.size() >= 3) {
    std::string s = cparts[2];
    if (auto dot = s.find('.'); dot != std::string::npos) s = s.substr(0, dot);
    auto v = parse_int64(s, true);
    if (!v) return std::nullopt;
    sec = *v;
  }
  std::int64_t offset = 0;
  bool west = false;
  if (!zone.empty() && zone != "Z" && zone != "z") {
    west = zone[0] == '-';
    std::string rest = zone.substr(1);
    if (rest.size() < 2) return std::nullopt;
    std::string hh, mm;
    if (auto colon = rest.find(':'); colon != std::string::npos) {
      hh = rest.substr(0, colon);
      mm = rest.substr(colon + 1);
    } else {
      hh = rest.substr(0, 2);
      mm = rest.substr(2);
    }
    auto oh = parse_int64(hh, true);
    if (!oh) return std::nullopt;
    auto om = parse_int64(mm, true);
    offset = *oh * 3600 + (om ? *om : 0) * 60;
  }
  std::int64_t t = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
                   *mi * 60 + sec;
  return west ? t + offset : t - offset;
}

std::optional<std::string> json_text_field(const Json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string t = trim(it->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::uint32_t> json_u32_text_field(const Json& value, const char* name) {
  auto t = json_text_field(value, name);
  if (!t) return std::nullopt;
  auto v = parse_int64(*t, false);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::int64_t leading_integer(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::size_t i = 0;
  const std::string& s = *text;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (i == 0 && s[i] == '-'))) ++i;
  auto v = parse_int64(std::string_view(s).substr(0, i), true);
  return v ? *v : 0;
}

std::vector<SnapshotPhase> run_snapshot_phases(const Json& reply) {
  if (!reply.is_object() || !reply.contains("matched") || reply["matched"] != true) return {};
  const Json* phases = nullptr;
  try {
    phases = &reply.at("state").at("run").at("phases");
  } catch (...) {
    return {};
  }
  if (!phases->is_array()) return {};
  std::vector<SnapshotPhase> out;
  out.reserve(std::min<std::size_t>(phases->size(), 9362));
  static const char* names[] = {"num", "title", "status", "attempt", "model", "effort"};
  for (const auto& el : *phases) {
    Json fields[6];
    bool present[6] = {false, false, false, false, false, false};
    if (el.is_object()) {
      for (int k = 0; k < 6; ++k)
        if (el.contains(names[k])) {
          fields[k] = el[names[k]];
          present[k] = true;
        }
    } else if (el.is_array()) {
      if (el.size() > 6) return {};
      for (std::size_t k = 0; k < el.size(); ++k) {
        fields[k] = el[k];
        present[k] = true;
      }
    } else {
      return {};
    }
    SnapshotPhase p;
    auto non_negative = [](const Json& j) {
      return j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0);
    };
    if (!present[0] || !non_negative(fields[0]) || fields[0].get<std::uint64_t>() > 0xFFFFFFFFull) return {};
    p.num = static_cast<std::uint32_t>(fields[0].get<std::uint64_t>());
    auto text = [&](int k, std::string& dst) {
      if (!present[k] || fields[k].is_null()) return true;
      if (!fields[k].is_string()) return false;
      dst = fields[k].get<std::string>();
      return true;
    };
    auto opt_text = [&](int k, std::optional<std::string>& dst) {
      if (!present[k] || fields[k].is_null()) return true;
      if (!fields[k].is_string()) return false;
      dst = fields[k].get<std::string>();
      return true;
    };
    if (!text(1, p.title) || !text(2, p.status) || !opt_text(4, p.model) || !opt_text(5, p.effort)) return {};
    if (present[3] && !fields[3].is_null()) {
      if (!non_negative(fields[3])) return {};
      p.attempt = fields[3].get<std::uint64_t>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::uint64_t RunTokens::total() const {
  std::uint64_t t = 0;
  for (std::int64_t v : {in, out, cache_read, cache_create})
    if (v > 0) t += static_cast<std::uint64_t>(v);
  return t;
}

RunTokens run_tokens(const Json& meta) {
  RunTokens t;
  t.in = leading_integer(json_text_field(meta, "tokens_in"));
  t.out = leading_integer(json_text_field(meta, "tokens_out"));
  t.cache_read = leading_integer(json_text_field(meta, "tokens_cache_read"));
  t.cache_create = leading_integer(json_text_field(meta, "tokens_cache_create"));
  return t;
}

std::optional<double> run_cost(const Json& meta) {
  auto t = json_text_field(meta, "cost_usd");
  if (!t) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t->c_str(), &end);
  if (end == t->c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace nv::cli
