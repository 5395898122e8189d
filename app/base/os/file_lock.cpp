// flock-based lock files.
#include "app/base/os/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

namespace lorvix::os {

IoResult<FileLock> FileLock::open(const std::filesystem::path& path, Options options) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, options.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::from_errno(errno));
  return FileLock(UniqueFd(fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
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

IoResult<bool> FileLock::try_lock() {
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(IoError::from_errno(errno));
  }
  return true;
}

}  // namespace lorvix::os
