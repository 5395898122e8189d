// Civil dates from day counts in the proleptic Gregorian calendar, computed
// in 400-year eras so the whole unsigned 64-bit range is exact.
#include "core/time.hpp"

#include <fmt/format.h>

namespace lorvix::time {

namespace {

struct Civil {
  std::uint64_t year;
  unsigned month, day, hour, minute, second;
};

Civil to_civil(std::uint64_t seconds) {
  // Every day count of 64-bit seconds fits a signed 64-bit one.
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(seconds / 86400));
  const std::uint64_t sod = seconds % 86400;
  return Civil{static_cast<std::uint64_t>(date.year), date.month, date.day, static_cast<unsigned>(sod / 3600),
               static_cast<unsigned>(sod / 60 % 60), static_cast<unsigned>(sod % 60)};
}

}  // namespace

CivilDate civil_from_days(std::int64_t days) {
  // Shift the epoch to 0000-03-01 so leap days fall at the end of a year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string format_rfc3339_utc(std::uint64_t seconds) {
  const Civil c = to_civil(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string timestamp_filename_safe(std::uint64_t seconds) {
  const Civil c = to_civil(seconds);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace lorvix::time
