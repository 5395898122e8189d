// The file layer: every read of a file, every safe write and every folder
// listing goes through here. Reads open without blocking and refuse what is
// not a regular file, so a FIFO or a device where a file is expected fails at
// once instead of hanging the caller. Writes go through a fresh temporary file
// beside the target, flushed and renamed, so a crash leaves the old file or
// the complete new one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/os/io_error.hpp"
#include "app/base/os/unique_fd.hpp"

namespace lorvix::os {

namespace fs = std::filesystem;

// Opens `path` for reading when it is a regular file (symbolic links
// followed). A directory fails with EISDIR, anything else that is not a
// regular file with an invalid-input error; the open itself never waits.
IoResult<UniqueFd> open_regular(const fs::path& path);
// Like open_regular for `dir`/`rel`, but no symbolic link below `dir` is
// followed: a component of `rel` that is a link fails (ELOOP or ENOTDIR), so
// a link swapped in after a check cannot lead anywhere else. `rel` must be
// relative and free of ".." (invalid input otherwise).
IoResult<UniqueFd> open_regular_beneath(const fs::path& dir, const fs::path& rel);
// The folder `dir`/`rel` opened by the same rule, as the base of *at calls
// (O_PATH); an empty `rel` opens `dir` itself.
IoResult<UniqueFd> open_dir_beneath(const fs::path& dir, const fs::path& rel);
// One step down from an open folder (from open_dir_beneath or open_dir_at),
// for walking a tree a component at a time instead of from its top on every
// file: `name` must be one plain component (not empty, ".", ".." or holding a
// "/"; invalid input otherwise) and is never followed when it is a link
// (ELOOP or ENOTDIR), so nothing reached this way lies outside the tree.
// The folder `name` in `dir`, as the base of the next step (O_PATH).
IoResult<UniqueFd> open_dir_at(const UniqueFd& dir, std::string_view name);
// Removes the entry `name` of `dir` and, for a folder, everything below it.
// Nothing is followed: a link is removed as itself, and a folder swapped for
// a link meanwhile fails to open instead of leading elsewhere. A missing
// entry is success.
IoResult<> remove_tree_at(const UniqueFd& dir, std::string_view name);
// The regular file `name` in `dir`, refused as open_regular refuses.
IoResult<UniqueFd> open_regular_at(const UniqueFd& dir, std::string_view name);
// A new folder `name` (one plain component, as for open_dir_at) in `dir`,
// opened as the base of the next step; IoError::already_exists() when the
// name is taken. Not synced into `dir`: a writer making many folders in one
// syncs it once after the last (sync_dir).
IoResult<UniqueFd> make_dir_at(const UniqueFd& dir, std::string_view name, mode_t mode = 0777);
// open_dir_beneath and open_regular_beneath below a folder already open as
// `dir`, for a caller that visits many entries of one folder at some depth:
// its path is resolved once. The folder is opened for reading, so it can be
// listed too; the file comes with its size.
IoResult<UniqueFd> open_dir_beneath(const UniqueFd& dir, const fs::path& rel);
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};
IoResult<OpenedFile> open_regular_beneath(const UniqueFd& dir, const fs::path& rel);
// The same, making the folders of `rel` that are missing (with `mode` before
// the file-creation mask). A link or a file where a folder should be fails
// (ELOOP or ENOTDIR) and nothing is made through it. `created`: the last
// folder of `rel` was made by this call. Each folder it makes is synced
// into its parent.
struct MadeDir {
  UniqueFd fd;
  bool created = false;
};
IoResult<MadeDir> make_dir_beneath(const fs::path& dir, const fs::path& rel, mode_t mode = 0777);
// The whole content of a regular file.
IoResult<std::string> read_regular_file(const fs::path& path);
// What is left to read of an open regular file.
IoResult<std::string> read_regular_file(const UniqueFd& fd);
// At most `limit` bytes of what is left to read of an open file: a caller
// that refuses a file past a size asks for one byte more than it takes.
IoResult<std::string> read_at_most(const UniqueFd& fd, std::size_t limit);
// The same with the file's status, taken from the descriptor the bytes were
// read through, so that the two belong together even while the file is
// replaced. Reads a small file in one call.
struct ReadFile {
  std::string bytes;
  struct stat status {};
};
IoResult<ReadFile> read_regular_file_with_status(const fs::path& path);
// The same, required to be UTF-8 (otherwise an invalid-data error).
IoResult<std::string> read_text(const fs::path& path);
// What is left to read of an open file, required to be UTF-8.
IoResult<std::string> read_text(const UniqueFd& fd);

// Creates `path` (it must not exist), writes `bytes`, flushes them to the
// device when `flush`, and closes it; on failure the new file is removed.
IoResult<> write_new_file(const fs::path& path, std::string_view bytes, bool flush);
// The same in two steps, for a caller that must own the name before it knows
// the bytes: the file is created exclusively (0666 before the umask) and its
// descriptor handed back; fill_new_file then writes, flushes when asked and
// closes it, removing the file on failure.
IoResult<UniqueFd> create_new_file(const fs::path& path);
IoResult<> fill_new_file(UniqueFd fd, const fs::path& path, std::string_view bytes, bool flush);
// Writes all of `bytes` to `fd`; interrupted writes are repeated.
IoResult<> write_all(int fd, std::string_view bytes);

// `<dir>/.<name>.tmp-<pid>-<n>`; nothing is created.
fs::path unique_tmp(const fs::path& dir, std::string_view name);
// Permission bits of new files unless a caller asks for fewer (the process's
// file-creation mask applies on top).
inline constexpr mode_t kDefaultFileMode = 0666;

// Renames an existing file over `target` and syncs the folder.
IoResult<> rename_synced(const fs::path& from, const fs::path& target);
// Renames a file or a whole folder to `target`, which must not exist yet
// (IoError::already_exists() otherwise, even for an empty folder), and syncs
// the folder: publishing that never replaces anything.
IoResult<> rename_new(const fs::path& from, const fs::path& target);
// The writes below are single uses of AtomicFile (atomic_file.hpp).
// The target ends up with the temporary file's `mode`, whatever it had before.
IoResult<> atomic_write(const fs::path& target, std::string_view bytes, mode_t mode = kDefaultFileMode);
// Like atomic_write, but the target must not exist yet: the complete file is
// moved into place without replacing anything (IoError::already_exists()
// otherwise).
IoResult<> atomic_create(const fs::path& target, std::string_view bytes, mode_t mode = kDefaultFileMode);
IoResult<> atomic_copy(const fs::path& source, const fs::path& target);
// Flushes the file's bytes to the device; interrupted calls are repeated.
IoResult<> sync_fd(int fd);
// Makes the renames and creations in `dir` durable; a failure is not reported
// (some file systems cannot sync folders).
void sync_dir(const fs::path& dir);
// The same for an open folder (a path handle will do), shown to the test
// hook as `shown`.
void sync_dir(const UniqueFd& dir, const fs::path& shown);
// Creates `dir` and its missing parents, syncing the parent of each folder it
// makes: a file made durable in a new folder is lost in a crash unless the
// folder's own entry is on the device too.
IoResult<> create_dirs_durable(const fs::path& dir);

// A folder of work files for one run of a writer, named by unique_tmp's rule
// and made with mode 0700, so that a sweep of `dir` removes it once its
// writer is dead; removed with all it holds when the object goes.
class TmpDir {
 public:
  static IoResult<TmpDir> create(const fs::path& dir, std::string_view name);
  TmpDir(TmpDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TmpDir& operator=(TmpDir&&) = delete;
  TmpDir(const TmpDir&) = delete;
  ~TmpDir();
  const fs::path& path() const { return path_; }

 private:
  explicit TmpDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The process writing a temporary of unique_tmp's naming
// (".<name>.tmp-<pid>-<n>"); none for any other name.
std::optional<pid_t> tmp_writer(std::string_view file_name);
// Whether the process `pid` has ended; never so for this process, whose
// other threads may be writing.
bool writer_ended(pid_t pid);
// Removes those of `tmps` (files or TmpDir folders of unique_tmp's naming)
// whose writing process no longer runs: left by a crash between write and
// rename, or by a run killed at its work. Returns how many.
std::size_t remove_stale_tmps(std::span<const fs::path> tmps);
// The same for the temporaries in `dir`.
std::size_t sweep_stale_tmps(const fs::path& dir);
// The same for the folder `target` goes into (the working folder for a bare
// name): a writer calls it before it writes there, so the temporaries of its
// killed runs go at its next one.
std::size_t sweep_stale_tmps_beside(const fs::path& target);

struct DirEntry {
  fs::path path;
  fs::file_type type = fs::file_type::unknown;  // of the entry itself: links are not followed
};
// The entries of `dir` without "." and "..", in the order the system lists
// them. Failing to open the folder, or to read on in it, is the error.
IoResult<std::vector<DirEntry>> list_dir(const fs::path& dir);
// The same for an open folder (from open_dir_beneath or open_dir_at) that
// has not been read from yet; each entry's `path` is its bare name.
IoResult<std::vector<DirEntry>> list_dir(const UniqueFd& dir);

namespace test_hooks {
// Called by every AtomicFile commit after the temporary file is flushed to
// the device and closed, and before it takes the target's name, and before
// every move_new_at. Tests use it to stop a process at the worst moment.
void set_before_rename(std::function<void(const fs::path& tmp)> hook);
// Called with every folder sync_dir syncs, the commits of an AtomicFile in
// an open folder included.
void set_on_sync_dir(std::function<void(const fs::path& dir)> hook);
}  // namespace test_hooks

}  // namespace lorvix::os
