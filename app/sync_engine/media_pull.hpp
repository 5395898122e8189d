// Media hydration at the end of a pull: the media the service lists for the
// synced questions are downloaded, verified and written without ever
// replacing different local content; media the cloud dropped since the last
// agreement are removed when still exactly as agreed; the agreed set is
// stored as the question's snapshot, and a question left half done is
// blocked so the media push does not send it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/error.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/sync_engine/db.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::media_pull {

namespace fs = std::filesystem;

struct MediaHydrateSummary {
  std::vector<std::pair<std::string, std::string>> failures;           // (question id, message)
  std::vector<std::pair<std::string, std::string>> written_snapshots;  // (question id, snapshot)
  std::set<std::string> blocked;
  std::uint64_t hydrated = 0;
};

inline constexpr std::size_t kManifestChunk = 1000;
inline constexpr std::size_t kMaxBody = 268'435'456;

Result<MediaHydrateSummary, AppError> hydrate_questions(api::SyncApi& api, std::string_view library_id,
                                                        const fs::path& root,
                                                        const std::vector<std::string>& question_ids,
                                                        const std::map<std::string, std::string>& previous_snapshots,
                                                        db::SyncDb& db);

Result<bool> existing_file_matches(const fs::path& path, std::uint64_t size, std::string_view hash);
Result<std::string> download_verified(const api::MediaManifestEntry& entry);
// True when written, false when the same bytes were already there.
Result<bool> write_without_overwrite(const fs::path& root, const fs::path& target, std::string_view bytes);

// For tests: the largest body a download takes (kMaxBody unless set), so the
// boundary can be shown without 256 MiB of bytes. 0 restores the default.
void set_download_cap(std::size_t bytes);

}  // namespace lorvix::cloud_sync::media_pull
