// Local deletions of synced questions: found by the status, turned into
// tombstones only when the user confirms them, and then only under the
// deletion breaker (two or more deletions within a seven-day window that
// exceed 5 % of the questions synced when the window began are refused).
// Tombstones are reported in delete requests of at most 200 and purged 30
// days after their confirmation once reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/sync_engine/db.hpp"
#include "app/sync_engine/detect.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::deletions {

namespace fs = std::filesystem;

inline constexpr std::string_view kBreakerKey = "cloud_sync.deletion_breaker";
inline constexpr std::int64_t kBreakerWindowSecs = 604800;
inline constexpr std::int64_t kTombstoneKeepSecs = 2592000;
inline constexpr std::size_t kDeleteBatch = 200;

struct LocalDeletion {
  std::string cloud_uuid;
  std::string local_qid;
  std::string rel_path;
};

struct DeletionBreakerState {
  std::int64_t window_started_at = 0;
  std::uint64_t baseline_total = 0;
  std::uint64_t confirmed_count = 0;

  bool operator==(const DeletionBreakerState&) const = default;
};
// Read as an object (the three members required, others ignored) or as an
// array of the three values.
std::optional<DeletionBreakerState> parse_breaker_state(std::string_view text);
json_strict::ReadResult<> read_value(const json_strict::Value& v, DeletionBreakerState& out);

struct ConfirmDeletionsResult {
  std::uint64_t confirmed = 0;
  std::vector<detect::UnreadableQuestion> failed;
  bool refused = false;
  std::uint64_t refused_count = 0;
};
nlohmann::ordered_json to_json(const ConfirmDeletionsResult& r);
void to_json(nlohmann::ordered_json& j, const ConfirmDeletionsResult& r);

struct PendingTombstonePushResult {
  std::vector<detect::UnreadableQuestion> failed;
  std::set<std::string> failed_set;
  std::uint64_t pending = 0;
};

db::DbResult<std::vector<LocalDeletion>> detect_local_deletions(db::SyncDb& db, const fs::path& root);
// The same over states the caller has just read (the status reads them once).
db::DbResult<std::vector<LocalDeletion>> detect_local_deletions(db::SyncDb& db, const fs::path& root,
                                                                std::vector<db::SyncState> states);
Result<ConfirmDeletionsResult, AppError> confirm_deletions(api::SyncApi& api, std::string_view library_id,
                                                           std::string_view device_id, db::SyncDb& db,
                                                           const fs::path& root,
                                                           const std::vector<std::string>& local_qids);
Result<void, AppError> save_deletion_breaker_state(db::SyncDb& db, const DeletionBreakerState& state);
Result<PendingTombstonePushResult, AppError> push_pending_tombstones_with_details(api::SyncApi& api,
                                                                                  std::string_view library_id,
                                                                                  std::string_view device_id,
                                                                                  db::SyncDb& db);
db::DbResult<> gc_tombstones(db::SyncDb& db);

}  // namespace lorvix::cloud_sync::deletions
