/*
 * Reads the system clock, with times before the epoch clamped to 0, and turns epoch seconds into
 * UTC text by integer arithmetic alone, without the C library's calendar calls or time zone.
 */
#include "base/timefmt.h"

#include <chrono>
#include <cstdio>

namespace nv {

std::int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::int64_t now_millis() {
  auto s = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

namespace {

// Date and time of day in UTC, floored for times before the epoch (Howard Hinnant's
// days-to-civil algorithm); `sep` between date and time, `zone` appended.
std::string utc_format(std::int64_t seconds, char sep, const char* zone) {
  // Division truncates toward zero, so negative times are rounded down by hand: -1 gives day -1
  // and second 86399, which is 1969-12-31 23:59:59.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t sod = seconds - days * 86400;
  // Days are counted from 1 March of year 0, which puts the leap day at the end of the computed
  // year.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  if (m <= 2) ++y;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld%c%02lld:%02lld:%02lld%s", (long long)y, (long long)m,
                (long long)d, sep, (long long)(sod / 3600), (long long)(sod / 60 % 60), (long long)(sod % 60), zone);
  return buf;
}

}  // namespace

std::string utc_timestamp_format(std::int64_t seconds) { return utc_format(seconds < 0 ? 0 : seconds, 'T', "Z"); }

std::string utc_datetime_text(std::int64_t seconds) { return utc_format(seconds, ' ', ""); }

}  // namespace nv
