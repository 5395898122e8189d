/*
 * Walks the service's manifest and uses it to bring the sync database up to date after bundle
 * uploads. The walk hands entries one at a time to a callback and ends at the last page, at the
 * first error or at a cursor that fails to advance. The backfill is such a callback: it filters
 * entries by uploaded set, local file and revision, then rewrites the question's row.
 */
#include "app/sync_engine/manifest.hpp"

#include "app/base/os/file.hpp"
#include "app/sync_engine/frame.hpp"
#include "app/sync_engine/now.hpp"
#include "app/cloud_sync/hash.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::cloud_sync {

AppError cursor_stuck(std::string_view cursor) {
  return commands::io_error("对账清单游标未前进（" + json_strict::debug_quote(cursor) + "），中止以避免死循环");
}

// The first cursor is accepted whatever it is. After "q9", "q90" passes, while "q9" again or "q10"
// is refused, since '1' sorts before '9'.
bool cursor_advances(const std::optional<std::string>& previous, const std::string& next) {
  return !previous || next > *previous;
}

Result<void, AppError> for_each_manifest_page(api::SyncApi& api, std::string_view library_id,
                                              const std::function<Result<void, AppError>(const api::ManifestEntry&)>& each) {
  std::optional<std::string> cursor;
  for (;;) {
    auto page = TRY(api.manifest_page(library_id, cursor));
    // Entries handled before a failing one keep their effect; the walk does not undo them.
    for (const auto& entry : page.entries) TRY(each(entry));
    if (!page.next_cursor) return {};
    if (!cursor_advances(cursor, *page.next_cursor)) return fail(cursor_stuck(*page.next_cursor));
    cursor = std::move(page.next_cursor);
  }
}

namespace bundle {

Result<void, AppError> backfill_from_manifest(api::SyncApi& api, std::string_view library_id,
                                              const std::set<std::string, std::less<>>& bundle_set,
                                              const LocalMap& local, std::uint64_t& skipped_writeback,
                                              std::uint64_t& hash_mismatch, db::SyncDb& db,
                                              std::vector<std::string>* recorded) {
  return for_each_manifest_page(api, library_id, [&](const api::ManifestEntry& entry) -> Result<void, AppError> {
    if (!bundle_set.contains(entry.local_qid)) return {};
    auto it = local.find(entry.local_qid);
    if (it == local.end()) return {};
    const auto& q = it->second;
    auto text = os::read_text(q.path);
    // The file may have been edited since the local map was built. Recording the old hash would
    // then be wrong, so the question is counted and left alone; an unreadable file is treated
    // alike.
    if (!text || hash::source_hash(*text) != q.hash) {
      ++skipped_writeback;
      return {};
    }
    auto row = db.get_state(entry.local_qid);
    if (!row) return fail(commands::io_error(row.error()));
    // With base_rev 5, an entry at rev 5 or lower changes nothing, and one at rev 6 is recorded.
    if (*row && (*row)->base_rev >= entry.rev) return {};
    if (!entry.source_hash.empty() && entry.source_hash != q.hash) ++hash_mismatch;
    // A real cloud uuid already known is kept; otherwise the prefix and the question id form a
    // placeholder.
    std::string cloud_uuid = (*row && !(*row)->cloud_uuid.starts_with(db::kPendingPrefix))
                                 ? (*row)->cloud_uuid
                                 : std::string(db::kPendingPrefix) + entry.local_qid;
    if (auto r = db.delete_state_by_local_qid(entry.local_qid); !r) return fail(commands::io_error(r.error()));
    if (auto r = db.delete_tombstone_by_local_qid(entry.local_qid); !r) return fail(commands::io_error(r.error()));
    if (auto r = db.upsert_state({std::move(cloud_uuid), entry.local_qid, q.rel_path, q.hash, entry.rev, sync_now()}); !r)
      return fail(commands::io_error(r.error()));
    if (recorded) recorded->push_back(entry.local_qid);
    return {};
  });
}

}  // namespace bundle
}  // namespace lorvix::cloud_sync
