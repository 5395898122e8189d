// Unix seconds as UTC calendar texts: RFC 3339 and a compact form for file
// names, and the calendar date of a day count. Years past 9999 simply get
// more digits.
#pragma once

#include <cstdint>
#include <string>

namespace lorvix::time {

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

// The date of a day counted from 1970-01-01, negative before it.
CivilDate civil_from_days(std::int64_t days);

// 2026-01-31T08:05:09Z
std::string format_rfc3339_utc(std::uint64_t seconds);

// 20260131T080509Z
std::string timestamp_filename_safe(std::uint64_t seconds);

}  // namespace lorvix::time
