// A library's media as the sync service sees them: the entity files found in
// each question's assets folder and the shared objects of the media
// database, one reference per use; the snapshot text that fingerprints a
// question's media; and the media push that makes the service's references
// match the library, uploading what the service lacks first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/os/unique_fd.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/cloud_sync/api_records.hpp"
#include "app/cloud_sync/media_push.hpp"
#include "app/sync_engine/db.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync {

namespace fs = std::filesystem;

struct MediaSnapshotEntry {
  std::string filename;
  std::string hash;
  std::string ext;
  std::string placement;  // "shared" or "entity"
};

// The compact JSON array of the entries, sorted by filename, hash, ext and
// placement; "[]" for none.
std::string media_snapshot(std::vector<MediaSnapshotEntry> entries);
std::string media_snapshot(const std::vector<api::SyncMediaRef>& refs);
// The entries of a snapshot text, in stored order: an array of records, each
// an object with the four keys as strings (other keys ignored) or an array of
// exactly four strings in field order. None when the text is anything else.
std::optional<std::vector<MediaSnapshotEntry>> read_media_snapshot(std::string_view text);
// The digest older versions stored for the same snapshot; none when the text
// is not a snapshot.
std::optional<std::string> legacy_media_snapshot(std::string_view snapshot);

std::string_view placement_text(api::MediaPlacement p);

}  // namespace lorvix::cloud_sync

namespace lorvix::cloud_sync::media_push {

struct UploadObject {
  std::string hash;
  std::string ext;
  std::string mime;
  fs::path path;
  std::uint64_t size = 0;
};
using ObjectMap = std::map<std::string, UploadObject>;

// <root>/shared/media/<first two of hash>/<hash>[.<ext>]
fs::path shared_path(const fs::path& root, std::string_view hash, std::string_view ext);

struct EntityScan {
  std::vector<api::SyncMediaRef> refs;     // by question id, then filename
  std::vector<std::string> question_ids;  // sorted
};
// What the sync database knows of the questions' `assets` folders: for a
// folder with no sub-folder, its stamp and the entity files it held under
// it (sync_meta "media_folder:" and the question id). A scan takes such a
// folder from its record while the stamp holds, instead of listing it; the
// files are still read. What it learns of the folders it listed goes to
// `learnt`, for the caller to store.
struct AssetsMemory {
  std::unordered_map<std::string, std::string> known;        // question id -> record
  std::vector<std::pair<std::string, std::string>> learnt;  // sync_meta keys and values
};
Result<AssetsMemory, AppError> assets_memory(db::SyncDb& db);

// An `assets` link is walked only when its real path lies inside the
// library. The file of a reference is `items/<id>.q/assets/<filename>`.
Result<EntityScan, AppError> scan_entity_assets(const fs::path& root, AssetsMemory* memory = nullptr);
// The walk of one folder below `assets`, open as `dir`; its files are
// named `prefix` followed by their names. `folders`: set when it held a
// folder.
Result<void, AppError> collect_entity_files(const os::UniqueFd& dir, std::string_view prefix, std::string_view qid,
                                            std::vector<api::SyncMediaRef>& out, bool* folders = nullptr);

// Question id -> snapshot text of what the library holds; a question with a
// reference to a missing shared object has none.
Result<std::map<std::string, std::string>, AppError> local_media_snapshots(const fs::path& root);

struct MediaPushFailure {
  std::string hash;
  std::string filename;
  std::string reason;
};

struct MediaPushSummary {
  std::uint64_t uploaded = 0;
  std::uint64_t deduped = 0;
  std::uint64_t refs_registered = 0;
  std::vector<MediaPushFailure> failed;
  std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const MediaPushSummary& s);

inline constexpr std::size_t kExistsBatch = 500;
inline constexpr std::size_t kRefsBatch = 200;
inline constexpr std::size_t kReplaceBatch = 200;
inline constexpr std::size_t kRefsPerQuestion = 1000;

Result<MediaPushSummary, AppError> media_push_impl(api::SyncApi& api, std::string_view library_uuid,
                                                   const fs::path& root, db::SyncDb& db);

// The one-line text of an error as replies carry it: "CODE: detail" for a
// command error.
std::string one_line(const AppError& e);

}  // namespace lorvix::cloud_sync::media_push
