// Calendar texts, leap days and five-digit years.
#include "core/time.hpp"

#include <gtest/gtest.h>

namespace lorvix::time {
namespace {

TEST(Time, FormatsUtc) {
  struct Case {
    std::uint64_t seconds;
    const char* rfc3339;
  };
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

}  // namespace
}  // namespace lorvix::time
