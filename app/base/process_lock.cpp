// Lock files taken without waiting.
#include "app/base/process_lock.hpp"

#include <cerrno>

namespace lorvix::process_lock {

Result<TryLock> try_lock_file(const std::filesystem::path& path) {
  auto lock = os::FileLock::open(path);
  if (!lock) return fail(std::move(lock).error().message);
  // Two answers in one: an error, or a bool that is false when the lock is held elsewhere.
  auto taken = lock->try_lock();
  if (taken && *taken) return TryLock{.state = LockState::acquired, .lock = HeldLock(std::move(*lock))};
  if (taken) return TryLock{.state = LockState::busy};
  const int err = taken.error().code.value();
  // These errors become a state instead of a failure, so a caller can choose to go on without a
  // lock.
  if (err == ENOTSUP || err == EOPNOTSUPP || err == ENOLCK)
    return TryLock{.state = LockState::unsupported, .unsupported_error = std::move(taken).error().message};
  return fail(std::move(taken).error().message);
}

}  // namespace lorvix::process_lock
