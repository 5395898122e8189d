/*
 * Sets up the per-day sample table and turns wall-clock instants into the UTC date text that keys
 * it. The samples themselves are read and written through connection().
 */
#include "app/telemetry/perf_daily.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "app/base/os/clock.hpp"
#include "app/telemetry/stores.hpp"

namespace lorvix::telemetry::perf_daily {
namespace {

// The (day, metric) key is the conflict target that the sample upsert names.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS perf_daily (\n"
    "  day TEXT NOT NULL,\n"
    "  metric TEXT NOT NULL,\n"
    "  samples_json TEXT NOT NULL,\n"
    "  PRIMARY KEY (day, metric)\n"
    ");\n"
    "PRAGMA journal_mode=DELETE;\n"
    "PRAGMA busy_timeout=5000;";

}  // namespace

sqlite::SqlResult<PerfDaily> PerfDaily::init(sqlite::Connection conn) {
  if (auto r = conn.exec(kSchema); !r) return fail(std::move(r).error());
  return PerfDaily(std::move(conn));
}

sqlite::SqlResult<PerfDaily> PerfDaily::open_in_memory() { return stores::open_memory<PerfDaily>(); }

std::string PerfDaily::day_of(std::int64_t wall_ms) {
  // Floor division, so an instant before 1970 still lands on its own day.
  std::int64_t secs = wall_ms / 1000 - (wall_ms % 1000 < 0 ? 1 : 0);
  // For -1 ms the quotient is 0 and the remainder -1, so secs is -1 and the date 1969-12-31.
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the local tm, so concurrent callers share no buffer.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string PerfDaily::today_utc() {
  return day_of(static_cast<std::int64_t>(os::now_millis()));
}

}  // namespace lorvix::telemetry::perf_daily
