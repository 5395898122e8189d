// Safe file writes (temporary file, device flush, rename, directory flush) and
// the per-question backups under .index/backup with their retention and the
// quarantine of backups that are not valid UTF-8.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/result.hpp"

namespace lorvix::save {

namespace fs = std::filesystem;

// An operating-system I/O error: its kind (an errno value in the generic
// category) and its text. Validation failures are of kind invalid_argument.
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from_errno(int err);
  static IoError from_code(std::error_code ec);
  static IoError invalid_input(std::string message);
  static IoError invalid_data(std::string message);
};

template <class T = void>
using IoResult = Result<T, IoError>;

// Backups kept per question after pruning.
inline constexpr std::size_t kBackupsKept = 20;

IoResult<> atomic_write(const fs::path& target, std::string_view bytes);
IoResult<fs::path> write_tmp_synced(const fs::path& target, std::string_view bytes);
IoResult<> rename_synced(const fs::path& tmp, const fs::path& target);
// Like atomic_write, but the target must not exist yet: the complete file is
// moved into place without replacing anything (already-exists otherwise).
IoResult<> atomic_create(const fs::path& target, std::string_view bytes);
IoResult<> atomic_copy(const fs::path& source, const fs::path& target);
// `<dir>/.<name>.tmp-<pid>-<n>`; nothing is created.
fs::path unique_tmp(const fs::path& dir, std::string_view name);

// Removes temporary files of our naming in `dir` whose writing process no
// longer runs (left by a crash between write and rename). Returns how many.
std::size_t sweep_stale_tmps(const fs::path& dir);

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

// The size of a regular file, opened (without blocking, without following a
// final link) and closed again to be sure it can be read.
IoResult<std::uint64_t> probe_regular_file(const fs::path& path);
// Reads a whole file as bytes.
IoResult<std::string> read_file(const fs::path& path);
// Reads a whole file as UTF-8 text (invalid UTF-8 is an invalid-data error).
IoResult<std::string> read_text(const fs::path& path);

namespace test_hooks {
// Called by the safe write after the temporary file is flushed and before it
// is renamed into place. Tests use it to stop a process at the worst moment.
void set_before_rename(std::function<void(const fs::path& tmp)> hook);
}  // namespace test_hooks

}  // namespace lorvix::save
