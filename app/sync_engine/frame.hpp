// How every sync command starts: its library argument checked, one of the
// two process-wide try-locks taken, duplicate question ids refused, the
// library marker and its uuid read, this device's identifier obtained and
// the library's sync database for this device opened (created, versioned,
// and cleared of another device's links). Also the library-metadata
// refresh a push sends first.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/error.hpp"
#include "app/cloud_sync/api.hpp"
#include "app/sync_engine/db.hpp"
#include "app/storage/library.hpp"
#include "core/base/result.hpp"

namespace lorvix::cloud_sync::commands {

namespace fs = std::filesystem;

inline constexpr std::string_view kInvalidInput = "E-CMD-SYNC-INVALID-INPUT";
inline constexpr std::string_view kInProgress = "E-CMD-SYNC-IN-PROGRESS";
inline constexpr std::string_view kNoUuid = "E-CMD-SYNC-NO-UUID";
inline constexpr std::string_view kDeviceUnsupported = "E-CMD-DEVICE-UNSUPPORTED";
inline constexpr std::string_view kScopeConflict = "E-CMD-SYNC-SCOPE-CONFLICT";
inline constexpr std::string_view kDuplicateId = "E-CMD-SYNC-DUPLICATE-ID";
inline constexpr std::string_view kIo = "E-CMD-IO";

inline constexpr std::string_view kInProgressText = "已有一轮同步正在进行，请等它结束后再试。";
inline constexpr std::string_view kNoUuidText =
    "该题库尚未分配同步用的 uuid（可能是 0.1 旧库迁移写回失败）。请确认题库目录可写后重新打开题库，再试一次同步。";

inline constexpr int kSchemaVersion = 2;

// An error of the sync commands: "errors.cloudSync.command" with the code.
AppError command_error(std::string_view code, std::string detail);
inline AppError io_error(std::string detail) { return command_error(kIo, std::move(detail)); }
inline AppError io_error(db::Error e) { return io_error(std::move(e.message)); }
// What a record of a question passed over says of an error: its detail
// without the code, or its one-line text for an error that has no detail.
std::string detail_of(const AppError& e);

// Where the commands find this device's folders and identifier: the
// application's data and configuration folders and the identifier derived
// from the configuration folder. Managed state, so that one test machine can
// act as two devices.
struct SyncPaths {
  std::function<Result<fs::path>()> app_data_dir;
  std::function<Result<fs::path>()> app_config_dir;
  std::function<Result<std::string>(const fs::path& config_dir)> stable_device_id;

  // The product's: the XDG folders of the application identifier and the
  // machine's identifier.
  static SyncPaths product();
};

// The two try-locks; they hold no data. A push or a deletion confirmation
// takes the push lock, a pull the pull lock, conflict resolution both (push
// first). Never waited on.
std::mutex& sync_push_lock();
std::mutex& sync_pull_lock();
Result<std::unique_lock<std::mutex>, AppError> try_take(std::mutex& lock);

Result<fs::path, AppError> validate_long_task_input(std::string_view task, const std::string& library_path);
Result<std::string, AppError> device_id(const SyncPaths& paths);
// The lower-case hyphenated form of a UUID given as 32 digits, hyphenated,
// in braces or as a URN; none when it is no UUID.
std::optional<std::string> canonical_uuid(std::string_view text);
// <data dir>/sync/<canonical uuid>/sync.db.
Result<db::SyncDb, AppError> open_db(const SyncPaths& paths, std::string_view library_uuid);
Result<void, AppError> sync_library_meta_if_changed(api::SyncApi& api, const library::LibraryMeta& meta,
                                                    db::SyncDb& db);

// The request registration and the metadata refresh send: name as stored,
// subject and stage trimmed (absent when blank).
api::RegisterLibraryRequest register_request(const library::LibraryMeta& meta, std::string device_id,
                                             std::optional<std::string> organization_id,
                                             std::optional<std::string> subject_id);

// The common steps of a command, each where the command runs it.
struct Steps {
  std::optional<std::string_view> validate_task;  // the long-task check with this task name
  std::mutex* lock = nullptr;
  bool duplicate_check = true;
  bool device_step = true;  // else the identifier is only asked inside open_db
};

struct Session {
  std::unique_lock<std::mutex> guard;  // held until the command returns
  fs::path root;
  library::LibraryMeta meta;
  std::string library_uuid;
  std::string device;  // empty when the command did not ask for it
  db::SyncDb db;
  api::HttpSyncApi api;
};

Result<Session, AppError> begin(const SyncPaths& paths, const std::string& library_path, const Steps& steps);

}  // namespace lorvix::cloud_sync::commands
