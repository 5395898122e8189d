// What a library holds for sync: its question sources read once and hashed,
// the folders that take no part (with why), the META block as the JSON the
// service keeps beside a question, and the questions changed since the last
// exchange recorded on this device. Nothing here talks to the service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/sync_engine/db.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::detect {

namespace fs = std::filesystem;

// Why a question took no part, for the interface to say in its own
// language; the reason beside it says the same in Chinese, with the detail.
enum class Cause : std::uint8_t {
  unreadable_source,    // its source file cannot be read
  conflict_folder,      // a file-sync service's copy of a question folder
  invalid_id,           // the cloud names it with an id that is not allowed
  no_source_text,       // the cloud holds no text for it
  path_exists,          // another file of that name is here
  write_failed,         // the cloud's text could not be written here
  read_failed,          // the local file could not be read for the merge or the deletion
  rename_blocked,       // renamed in the cloud onto a folder that exists here
  rename_failed,        // the rename could not be made here
  conflict_copy_failed, // its conflict copy could not be written
  backup_failed,        // the backup before a merge could not be written
  delete_failed,        // deleted in the cloud, but the file here could not be removed
  media,                // its media could not be brought in line
  deletion_not_sent,    // its confirmed deletion could not be reported
};
std::string_view cause_name(Cause c);

struct UnreadableQuestion {
  std::string local_qid;
  std::string reason;
  Cause cause = Cause::unreadable_source;

  bool operator==(const UnreadableQuestion&) const = default;
};
nlohmann::ordered_json to_json(const UnreadableQuestion& q);
nlohmann::ordered_json to_json(const std::vector<UnreadableQuestion>& list);
// The list to_json wrote; none when the text is not one.
std::optional<std::vector<UnreadableQuestion>> read_unreadable_list(std::string_view text);

inline constexpr std::string_view kConflictCopyReason =
    "网盘生成的冲突副本目录，不参与同步；请对照正本合并后删除该目录";

struct LocalQuestion {
  std::string local_qid;
  std::string rel_path;  // "items/<id>.q/source.lrq"
  fs::path path;
  std::string text;
  std::string hash;
};

struct ScanResult {
  std::vector<LocalQuestion> questions;  // by local id
  std::vector<UnreadableQuestion> unreadable;
};

struct Change {
  LocalQuestion question;
  bool had_state = false;  // an update of a question already linked
};

std::string rel_path_of(std::string_view local_qid);

Result<ScanResult, AppError> scan_library(const fs::path& root);
// Always an object; keys in byte order; a non-finite float becomes null.
nlohmann::json meta_to_json(std::string_view text);
db::DbResult<std::vector<Change>> detect_changes(const std::vector<LocalQuestion>& questions, db::SyncDb& db);
// The same against every row of sync_state just read, without a query per
// question (the status and the push have read them anyway).
std::vector<Change> detect_changes(const std::vector<LocalQuestion>& questions, const std::vector<db::SyncState>& states);
// Runs the full index scan (which also refreshes the library's index) and
// refuses a library whose question ids repeat.
Result<void, AppError> ensure_no_duplicate_ids(const fs::path& root);

}  // namespace lorvix::cloud_sync::detect
