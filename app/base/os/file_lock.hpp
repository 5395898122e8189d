// Lock files: an exclusive advisory flock on an open file gives exclusion
// between processes (and between two opens in one process); a shared one
// lets readers hold it together while no writer does. The file stays on
// disk; dropping the lock unlocks and closes it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "app/base/os/io_error.hpp"
#include "app/base/os/unique_fd.hpp"

namespace lorvix::os {

class FileLock {
 public:
  struct Options {
    mode_t mode = 0666;         // for a lock file that is created; the umask applies
    bool follow_links = true;   // false: a link in the lock file's place fails (ELOOP)
    bool create = true;         // false: a missing file fails (ENOENT) instead of being made
  };

  // Opens `path` for reading and writing, creating it when missing (unless
  // told not to); no lock is taken yet.
  static IoResult<FileLock> open(const std::filesystem::path& path, Options options);
  static IoResult<FileLock> open(const std::filesystem::path& path) { return open(path, Options{}); }

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the exclusive lock, waiting as long as another holds it.
  IoResult<> lock();
  // Takes the lock shared: many holders at once, none while another holds
  // it exclusively (waiting as long as that takes).
  IoResult<> lock_shared();
  // Takes it without waiting: false while another holds it. A file system
  // that cannot lock fails with its own error (ENOLCK, EOPNOTSUPP).
  IoResult<bool> try_lock();
  // Takes it, waiting at most about `limit` (the holder is asked again every
  // few milliseconds): false when another still holds it then.
  IoResult<bool> lock_within(std::chrono::milliseconds limit);
  // The shared lock, held beside other shared holders and never beside the
  // exclusive one, waited for as lock_within waits.
  IoResult<bool> lock_shared_within(std::chrono::milliseconds limit);

  // The lock file's descriptor, for the holder's own notes in it.
  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  void release();
  IoResult<bool> try_flock(int operation);
  IoResult<bool> flock_within(int operation, std::chrono::milliseconds limit);

  UniqueFd fd_;
};

}  // namespace lorvix::os
