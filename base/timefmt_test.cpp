/*
 * Checks the timestamp text at the epoch, below it, on a leap day and at the last second of year
 * 9999.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

TEST(TimeFormat, Table) {
  struct { long long s; const char* text; } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-5, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1772373909, "2026-03-01T14:05:09Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (auto& c : cases) EXPECT_EQ(nv::utc_timestamp_format(c.s), c.text) << c.s;
}
