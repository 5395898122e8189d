// The file system's clock, read off the times of a file made for the purpose.
#include "app/base/os/file_clock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/file.hpp"
#include "app/base/os/unique_fd.hpp"

namespace lorvix::os {

namespace {

constexpr auto kReadEvery = std::chrono::seconds(1);

// A file without a name in `dir`, where the file system makes one.
UniqueFd open_unnamed(const fs::path& dir) {
  int raw;
  do {
    raw = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  return UniqueFd(raw);
}

std::chrono::nanoseconds since_epoch(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
}

}  // namespace

IoResult<std::int64_t> file_system_now_nanos(const fs::path& dir) {
  UniqueFd fd = open_unnamed(dir);
  if (!fd) {
    // A file system without unnamed files (or a kernel without them): a
    // named one, gone before anyone lists the folder for it.
    const fs::path named = unique_tmp(dir, "clock");
    auto made = create_new_file(named);
    if (!made) return fail(std::move(made).error());
    (void)::unlink(named.c_str());
    fd = std::move(*made);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno));
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::int64_t FileClock::now_secs() {
  // The system's own monotonic clock, not a test's: file times move on with
  // real time whatever a test does to the program's clock.
  const auto monotonic = std::chrono::steady_clock::now();
  if (!offset_ || monotonic - read_at_ >= kReadEvery) {
    const auto read = file_system_now_nanos(dir_);
    const auto now = read ? std::chrono::nanoseconds(*read) : since_epoch(wall_now());
    offset_ = now - monotonic.time_since_epoch();
    read_at_ = monotonic;
  }
  const auto now = monotonic.time_since_epoch() + *offset_;
  return std::chrono::floor<std::chrono::seconds>(now).count();
}

}  // namespace lorvix::os
