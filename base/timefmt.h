#pragma once
#include <cstdint>
#include <string>

namespace nv {

// Whole seconds since the epoch, 0 when the clock reads earlier.
std::int64_t now_seconds();
std::int64_t now_millis();

// YYYY-MM-DDTHH:MM:SSZ in the proleptic Gregorian calendar; negative input counts as 0.
std::string utc_timestamp_format(std::int64_t seconds);

// YYYY-MM-DD HH:MM:SS in UTC; times before the epoch count back with the day floored.
std::string utc_datetime_text(std::int64_t seconds);

}  // namespace nv
