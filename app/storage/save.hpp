// The per-question backups under .index/backup with their retention and the
// quarantine of backups that are not valid UTF-8, and the compare-then-write
// of cloud sync, on top of the file layer's safe writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/os/file.hpp"
#include "core/base/result.hpp"

namespace lorvix::save {

namespace fs = std::filesystem;

// The safe writes are the file layer's; the names below are the ones the
// rest of the application calls them by.
using os::IoError;
template <class T = void>
using IoResult = os::IoResult<T>;
using os::atomic_copy;
using os::atomic_create;
using os::atomic_write;
using os::rename_synced;
using os::sweep_stale_tmps;
using os::unique_tmp;

// Backups kept per question after pruning.
inline constexpr std::size_t kBackupsKept = 20;

IoResult<> validate_question_id(std::string_view id);
IoResult<> validate_backup_timestamp(std::string_view ts);

fs::path backup_dir(const fs::path& root, std::string_view qid);
fs::path backup_file(const fs::path& root, std::string_view qid, std::string_view ts);
IoResult<std::optional<fs::path>> backup_question(const fs::path& root, std::string_view qid,
                                                  std::string_view previous);
IoResult<> prune_question_backups(const fs::path& root, std::string_view qid);
IoResult<fs::path> quarantine_backup(const fs::path& root, std::string_view qid,
                                     std::string_view ts);
IoResult<std::vector<std::string>> list_question_revisions(const fs::path& root,
                                                           std::string_view qid);

struct WriteIfUnchangedOutcome {
  bool written = false;
  std::string found_hash;  // set when not written: the hash of the file as found
};
IoResult<WriteIfUnchangedOutcome> write_if_unchanged(const fs::path& target,
                                                     std::string_view bytes,
                                                     std::string_view expected_hash);

namespace test_hooks {
using os::test_hooks::set_before_rename;
}  // namespace test_hooks

}  // namespace lorvix::save
