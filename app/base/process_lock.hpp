// The lock file of a run that must not wait: the file layer's FileLock taken
// without waiting, with the file systems that cannot lock told apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/base/os/file_lock.hpp"
#include "core/base/result.hpp"

namespace lorvix::process_lock {

// Owns one open file on which this process holds an exclusive lock; dropping
// it unlocks and closes the file.
class HeldLock {
 public:
  explicit HeldLock(os::FileLock lock) : lock_(std::move(lock)) {}

 private:
  os::FileLock lock_;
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
