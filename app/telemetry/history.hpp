// The local history of recorded analytics events (telemetry-history.db), which
// the user can view and export; capture keeps its last 30 days. The caller
// holds the store's mutex for every call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/sqlite.hpp"
#include "core/base/result.hpp"

namespace lorvix::telemetry::history {

inline constexpr const char* kFileName = "telemetry-history.db";

struct HistoryEntry {
  std::int64_t id = 0;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::string event;
  nlohmann::json properties;  // null when the stored text is not JSON
};

// {id, created_at, event, properties} in this order.
nlohmann::ordered_json to_json_value(const HistoryEntry& entry);
void to_json(nlohmann::ordered_json& j, const HistoryEntry& entry);

class History {
 public:
  static sqlite::SqlResult<History> init(sqlite::Connection conn);
  static sqlite::SqlResult<History> open_in_memory();

  // Newest first. A limit beyond the signed 64-bit range fails.
  sqlite::SqlResult<std::vector<HistoryEntry>> recent(std::uint64_t limit);
  sqlite::SqlResult<void> clear_all();

  sqlite::Connection& connection() { return conn_; }

 private:
  explicit History(sqlite::Connection conn) : conn_(std::move(conn)) {}
  sqlite::Connection conn_;
};

}  // namespace lorvix::telemetry::history
