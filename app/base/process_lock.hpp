// Lock files: an exclusive advisory flock on a file gives exclusion between
// processes (and between two opens in one process). The file stays on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/base/os/unique_fd.hpp"
#include "core/base/result.hpp"

namespace lorvix::process_lock {

// Owns one open file on which this process holds an exclusive lock; dropping
// it unlocks and closes the file.
class HeldLock {
 public:
  explicit HeldLock(os::UniqueFd fd) : fd_(std::move(fd)) {}
  HeldLock(HeldLock&& other) noexcept = default;
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();

 private:
  void release();
  os::UniqueFd fd_;
};

enum class LockState { acquired, busy, unsupported };

struct TryLock {
  LockState state;
  std::optional<HeldLock> lock;  // set when acquired
  std::string unsupported_error;  // the system's error when unsupported
};

// Opens (creating with 0666 when missing) and tries to lock without waiting.
// An open failure or another lock error is the error text.
Result<TryLock> try_lock_file(const std::filesystem::path& path);

}  // namespace lorvix::process_lock
