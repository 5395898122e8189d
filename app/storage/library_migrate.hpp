// In-place migration of a library from the old 0.1 layout: the conversion is
// written into a temporary folder beside the library, validated, and swapped
// in while the old library stays beside it as a backup. A lock file beside the
// library keeps two processes from migrating it at once, and the traces of a
// run cut off between its two renames are found and undone first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "app/base/process_lock.hpp"
#include "app/storage/library.hpp"
#include "app/storage/migrate_library.hpp"
#include "core/base/result.hpp"

namespace lorvix::library_migrate {

namespace fs = std::filesystem;

// The failure when another migration holds the lock, and its detail.
inline constexpr std::string_view kBusy =
    "E-LIB-MIGRATE-FAILED: 该题库正有另一个迁移在进行（App 后台或 lorvix migrate-library），请稍后再试";
inline constexpr std::string_view kBusyDetail = kBusy.substr(kBusy.find(' ') + 1);

// "<Unix seconds>-<uuid v4>": names the temporary folder and backup of one run.
std::string make_token();
bool is_token(std::string_view token);
// The seconds part of a token, 0 when it has none.
std::uint64_t token_epoch(std::string_view token);

// Path rules: the parent P (empty for the current directory) and the library
// folder's own name S.
library::LibResult<std::pair<fs::path, std::string>> parent_and_stem(const fs::path& path);
library::LibResult<fs::path> native_path_for(const fs::path& path);
library::LibResult<fs::path> migrating_tmp_path_for(const fs::path& path, std::string_view token);
library::LibResult<fs::path> backup_path_for(const fs::path& path, std::string_view token);

struct Sibling {
  std::string token;
  fs::path path;
};
struct Siblings {
  std::vector<Sibling> backups;
  std::vector<Sibling> tmps;
};
// One listing of P; fails when P cannot be listed.
library::LibResult<Siblings> scan_siblings(const fs::path& path);

// The backup of a run interrupted between its two renames, or none.
std::optional<fs::path> find_interrupted(const fs::path& path);
// Moves that backup back and sweeps the temporary folders; true when it
// restored one. Callers hold the migration lock.
library::LibResult<bool> restore_interrupted(const fs::path& path);
// Removes every temporary folder of the library; never touches backups.
void sweep_stale_tmps(const fs::path& path);

// The held cross-process lock of one migration. Released when dropped; the
// lock file stays on disk.
class MigrationLock {
 public:
  // None when another process or thread is migrating this library.
  static library::LibResult<std::optional<MigrationLock>> try_acquire(const fs::path& path);

  MigrationLock(MigrationLock&& other) noexcept;
  MigrationLock& operator=(MigrationLock&&) = delete;
  MigrationLock(const MigrationLock&) = delete;
  ~MigrationLock();

  const fs::path& lock_path() const { return lock_path_; }

 private:
  MigrationLock(fs::path lock_path, std::optional<process_lock::HeldLock> file_lock)
      : lock_path_(std::move(lock_path)), file_lock_(std::move(file_lock)) {}
  fs::path lock_path_;                               // empty once moved from
  std::optional<process_lock::HeldLock> file_lock_;  // none where the file system cannot lock
};

// Steps of a run.
library::LibResult<> build_folders_json(const fs::path& target, const std::vector<migrate_library::MigratedQuestion>& migrated);
library::LibResult<> write_native_marker(const fs::path& target, const library::LibraryMeta& old_meta);
// Warnings that do not block (lint problems), or the blocking message.
library::LibResult<std::vector<std::string>> validate_migrated_library(const fs::path& target, std::uint64_t expected,
                                                           const std::vector<std::string>& conversion_warnings);
void collect_lrq_files(const fs::path& folder, std::vector<fs::path>& out, int depth);

struct NotNeeded {};
struct Migrated {
  fs::path native_path;
  fs::path backup_path;
  std::uint64_t questions = 0;
  std::vector<std::string> warnings;
};
struct Failed {
  library::Error error;
};
using MigrationOutcome = std::variant<NotNeeded, Migrated, Failed>;

// The one rename of the swap; replaceable so that tests can make a move fail.
using Rename = std::function<std::error_code(const fs::path& from, const fs::path& to)>;
std::error_code plain_rename(const fs::path& from, const fs::path& to);

// The whole run, for a library whose marker the caller has seen at "0.1".
MigrationOutcome migrate_and_swap(const fs::path& path, const Rename& rename = plain_rename);

// Whether a failure left the folders for a person to put right.
inline bool needs_manual_recovery(const library::Error& error) {
  return error.code == library::Error::Code::migrate_rollback_failed;
}

}  // namespace lorvix::library_migrate
