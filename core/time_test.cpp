// Calendar texts and dates, leap days and five-digit years.
#include "core/time.hpp"

#include <gtest/gtest.h>

namespace lorvix::time {
namespace {

TEST(Time, FormatsUtc) {
  struct Case {
    std::uint64_t seconds;
    const char* rfc3339;
  };
  // 2000 is a leap year and 2100 is not, so both century rules are covered. The pair around
  // 253402300800 steps from four year digits to five, as the format's width of 4 is only a
  // minimum.
  for (const Case& c : {Case{0, "1970-01-01T00:00:00Z"}, {951782400, "2000-02-29T00:00:00Z"},
                        {4102444799, "2099-12-31T23:59:59Z"}, {1769846709, "2026-01-31T08:05:09Z"},
                        {253402300799, "9999-12-31T23:59:59Z"}, {253402300800, "10000-01-01T00:00:00Z"},
                        {4107542400, "2100-03-01T00:00:00Z"}}) {
    EXPECT_EQ(format_rfc3339_utc(c.seconds), c.rfc3339);
  }
  EXPECT_EQ(timestamp_filename_safe(0), "19700101T000000Z");
  EXPECT_EQ(timestamp_filename_safe(1769846709), "20260131T080509Z");
  EXPECT_EQ(timestamp_filename_safe(253402300800), "100000101T000000Z");
}

TEST(Time, CivilDatesBeforeAndAfterTheEpoch) {
  struct Case {
    std::int64_t days;
    std::int64_t year;
    unsigned month, day;
  };
  // Day -135081 is the last day of a 400-year era: its day of era is 146096, where the last
  // correction term keeps the year of era at 399 instead of 400. Day -719162 shifts to 306, which
  // gives month index 10, so January of year 1.
  for (const Case& c : {Case{0, 1970, 1, 1}, {-1, 1969, 12, 31}, {-25567, 1900, 1, 1}, {-25568, 1899, 12, 31},
                        {-24107, 1904, 1, 1}, {-135081, 1600, 2, 29}, {-719162, 1, 1, 1}, {11016, 2000, 2, 29}}) {
    const CivilDate d = civil_from_days(c.days);
    EXPECT_EQ(d.year, c.year) << c.days;
    EXPECT_EQ(d.month, c.month) << c.days;
    EXPECT_EQ(d.day, c.day) << c.days;
  }
}

}  // namespace
}  // namespace lorvix::time
