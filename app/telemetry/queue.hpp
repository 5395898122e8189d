// The outgoing queue of analytics events (telemetry-queue.db): one row per
// captured event until it is sent, given up after three failed attempts, or
// cleared. The caller holds the store's mutex for every call.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"

namespace lorvix::telemetry::queue {

inline constexpr const char* kFileName = "telemetry-queue.db";

class Queue {
 public:
  // Runs the schema on an open connection; the connection is closed on failure.
  static sqlite::SqlResult<Queue> init(sqlite::Connection conn);
  static sqlite::SqlResult<Queue> open_in_memory();

  // One more failed attempt on each row, then every row at three or more is
  // dropped (not only these).
  sqlite::SqlResult<void> increment_retry(std::span<const std::int64_t> ids);
  sqlite::SqlResult<void> mark_sent(std::span<const std::int64_t> ids);
  sqlite::SqlResult<void> clear_all();

  // For the statements capture and upload run themselves.
  sqlite::Connection& connection() { return conn_; }

 private:
  explicit Queue(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;
};

}  // namespace lorvix::telemetry::queue
