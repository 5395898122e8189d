// flock-based lock files.
#include "app/base/process_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace lorvix::process_lock {
namespace {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

}  // namespace

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

HeldLock::~HeldLock() { release(); }

void HeldLock::release() {
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<TryLock> try_lock_file(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  os::UniqueFd fd(raw);
  if (!fd) return fail(os_error_text(errno));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return TryLock{.state = LockState::acquired, .lock = HeldLock(std::move(fd))};
  const int err = errno;
  if (err == EWOULDBLOCK) return TryLock{.state = LockState::busy};
  if (err == ENOTSUP || err == EOPNOTSUPP || err == ENOLCK)
    return TryLock{.state = LockState::unsupported, .unsupported_error = os_error_text(err)};
  return fail(os_error_text(err));
}

}  // namespace lorvix::process_lock
