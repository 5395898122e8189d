// The pull: the change feed from this device's acknowledged revision is
// applied question by question under rules that end the same way when a
// change is applied again after a crash. Concurrent edits merge line by line
// against the last text both sides agreed on, or leave a conflict copy; a
// question that could not be applied is listed and holds back the
// acknowledgement, so the next pull asks for it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/sync_engine/db.hpp"
#include "app/sync_engine/detect.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::pull {

namespace fs = std::filesystem;

// The sync_meta key of what the last pull could not apply (its `unreadable`).
inline constexpr std::string_view kLastPullUnapplied = "last_pull_unapplied";

struct PullSummary {
  std::uint64_t pulled_new = 0;
  std::uint64_t pulled_updated = 0;
  std::uint64_t media_hydrated = 0;
  std::uint64_t media_failed = 0;
  std::uint64_t deleted_local = 0;
  std::uint64_t merged_written = 0;
  std::uint64_t conflicts_written = 0;
  std::uint64_t skipped_conflict = 0;
  std::uint64_t renamed = 0;
  std::vector<detect::UnreadableQuestion> unreadable;
};
nlohmann::ordered_json to_json(const PullSummary& s);
void to_json(nlohmann::ordered_json& j, const PullSummary& s);

// The start revision a stored `last_pull_rev` stands for: a signed decimal
// with an optional sign; anything else (or an overflow) is 0.
std::int64_t parse_rev(std::string_view text);

// A line-based three-way merge in diff3 style; `clean` is false when both
// sides changed the same lines, and `text` then holds the conflict blocks.
struct MergeResult {
  bool clean = false;
  std::string text;
};
Result<MergeResult, AppError> merge3(std::string_view base, std::string_view ours, std::string_view theirs);

Result<std::optional<db::SyncState>, AppError> state_for_change(db::SyncDb& db, const api::ChangeEntry& change);

// Writes mine.lrq, theirs.lrq and a new timestamped merged copy into the
// question's conflict folder; the path of the merged copy.
Result<fs::path, AppError> write_conflict_copy(const fs::path& root, std::string_view cloud_uuid,
                                               std::string_view mine, std::string_view theirs,
                                               std::string_view merged);
// The merged write found the file changed meanwhile: the newest local text
// becomes the conflict's mine side.
void handle_merge_cas_skipped(const fs::path& root, const fs::path& file, const api::ChangeEntry& change,
                              std::string_view theirs, std::string_view merged, PullSummary& summary);

Result<PullSummary, AppError> pull_library_with_downloader(api::SyncApi& api, std::string_view library_uuid,
                                                           const fs::path& root, db::SyncDb& db);

// For crash tests: called after a pulled file is written and before its
// sync_state row ("file-written").
void set_step_hook(std::function<void(std::string_view step)> hook);

}  // namespace lorvix::cloud_sync::pull
