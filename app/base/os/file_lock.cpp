// flock-based lock files.
#include "app/base/os/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "app/base/os/clock.hpp"

namespace lorvix::os {

IoResult<FileLock> FileLock::open(const std::filesystem::path& path, Options options) {
  // The descriptor must not survive an exec, because a flock belongs to the open file description
  // and a child program would keep it held. O_NOFOLLOW checks just the last component of the path;
  // links in the folders above it are still followed.
  const int flags = O_RDWR | O_CLOEXEC | (options.create ? O_CREAT : 0) | (options.follow_links ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, options.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::from_errno(errno));
  return FileLock(UniqueFd(fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Lets go of the lock held so far before taking over the other's descriptor, which brings its
    // lock along. Without the self-check, this would close the very descriptor to be kept.
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // A moved-from lock has no descriptor left and nothing to undo.
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

IoResult<> FileLock::lock() {
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
  return {};
}

IoResult<> FileLock::lock_shared() {
  while (::flock(fd_.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
  return {};
}

// Success is true, a conflicting holder false, and anything but an interrupted call an error.
IoResult<bool> FileLock::try_flock(int operation) {
  while (::flock(fd_.get(), operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(IoError::from_errno(errno));
  }
  return true;
}

IoResult<bool> FileLock::try_lock() { return try_flock(LOCK_EX); }

IoResult<bool> FileLock::flock_within(int operation, std::chrono::milliseconds limit) {
  // flock has no time limit: a holder that lets go is seen at the next ask.
  constexpr std::chrono::milliseconds kAsk{10};
  const auto deadline = monotonic_now() + limit;
  while (true) {
    // Asked before the time is checked, so a limit of zero still gets one try.
    if (TRY(try_flock(operation))) return true;
    const auto left = deadline - monotonic_now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // The last sleep is cut to what is left: a limit of 25 ms sleeps about 10, 10 and 5 ms, then
    // asks once more.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kAsk, left));
  }
}

IoResult<bool> FileLock::lock_within(std::chrono::milliseconds limit) { return flock_within(LOCK_EX, limit); }

IoResult<bool> FileLock::lock_shared_within(std::chrono::milliseconds limit) { return flock_within(LOCK_SH, limit); }

}  // namespace lorvix::os
