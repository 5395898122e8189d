// The question push: local edits since the last exchange recorded on this
// device go up in push requests of at most 200, or (more than 200) as
// bundles cut at 1000 items or 3,500,000 bytes of item JSON, after which the
// manifest tells which arrived. Each stored question's row is written only
// when its file still holds the text sent, so an edit made during the push
// is sent again next time; then pending deletions are reported and old
// reported tombstones purged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/sync_engine/db.hpp"
#include "app/sync_engine/detect.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::push {

inline constexpr std::size_t kPushBatch = 200;
inline constexpr std::size_t kBundleMaxItems = 1000;
inline constexpr std::uint64_t kBundleMaxBytes = 3'500'000;

struct PushSummary {
  std::uint64_t pushed = 0;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
  std::uint64_t skipped_writeback = 0;
  std::uint64_t rebuilt_from_manifest = 0;
  std::vector<detect::UnreadableQuestion> unreadable;
  std::uint64_t hash_mismatch = 0;
  std::uint64_t deleted_pushed = 0;
  std::int64_t rev = 0;
  std::uint64_t bundled = 0;
  std::uint64_t partial_rejected = 0;
};
nlohmann::ordered_json to_json(const PushSummary& s);

// Logs the shortfall of an answer that accounted for fewer questions than
// were sent, and counts it.
void record_partial_rejection(PushSummary& summary, std::string_view channel, std::uint64_t requested,
                              std::uint64_t returned);

// The chunks a list of item byte lengths is cut into (index ranges).
std::vector<std::pair<std::size_t, std::size_t>> cut_bundles(const std::vector<std::uint64_t>& lengths);

Result<PushSummary, AppError> push_library(api::SyncApi& api, std::string_view library_id, std::string_view device_id,
                                           const std::filesystem::path& root, db::SyncDb& db);

// For crash tests: called between the write-back statements of a pushed
// question ("state-deleted", "tombstone-deleted", "state-written",
// "base-written").
void set_writeback_hook(std::function<void(std::string_view step)> hook);

}  // namespace lorvix::cloud_sync::push
