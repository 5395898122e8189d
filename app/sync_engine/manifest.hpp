// The service's manifest walked page by page, and the reconciliation that
// records, after bundle uploads, every uploaded question whose file is still
// the one sent. A cursor that does not move forward ends the walk instead of
// looping.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/sync_engine/db.hpp"
#include "app/sync_engine/detect.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync {

// The error of a next cursor that does not sort after the one it was asked with.
AppError cursor_stuck(std::string_view cursor);
// A next cursor is acceptable after `previous` when it sorts strictly after it
// (byte-wise; a longer text with the same start sorts after).
bool cursor_advances(const std::optional<std::string>& previous, const std::string& next);

Result<void, AppError> for_each_manifest_page(api::SyncApi& api, std::string_view library_id,
                                              const std::function<Result<void, AppError>(const api::ManifestEntry&)>& each);

namespace bundle {

using LocalMap = std::map<std::string, detect::LocalQuestion, std::less<>>;

// `recorded`, when given, gets the id of every question whose row it wrote.
Result<void, AppError> backfill_from_manifest(api::SyncApi& api, std::string_view library_id,
                                              const std::set<std::string, std::less<>>& bundle_set,
                                              const LocalMap& local, std::uint64_t& skipped_writeback,
                                              std::uint64_t& hash_mismatch, db::SyncDb& db,
                                              std::vector<std::string>* recorded = nullptr);

}  // namespace bundle
}  // namespace lorvix::cloud_sync
