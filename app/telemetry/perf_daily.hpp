// Daily performance samples (telemetry-perf-daily.db): per UTC day and metric
// a JSON array of at most 1000 durations, summarised by the daily roll-up.
// The caller holds the store's mutex for every call.
#pragma once

#include <cstdint>
#include <string>

#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"

namespace lorvix::telemetry::perf_daily {

inline constexpr const char* kFileName = "telemetry-perf-daily.db";

class PerfDaily {
 public:
  static sqlite::SqlResult<PerfDaily> init(sqlite::Connection conn);
  static sqlite::SqlResult<PerfDaily> open_in_memory();

  // Today's date in UTC, "%Y-%m-%d".
  static std::string today_utc();
  // The UTC date of a wall-clock instant in ms since the Unix epoch.
  static std::string day_of(std::int64_t wall_ms);

  sqlite::Connection& connection() { return conn_; }

 private:
  explicit PerfDaily(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;
};

}  // namespace lorvix::telemetry::perf_daily
