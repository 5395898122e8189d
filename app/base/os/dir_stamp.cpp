// Folder stamps from the folder's status, stamped listings, and opens below
// a folder through openat2 where the system has it.
#include "app/base/os/dir_stamp.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

namespace lorvix::os {

namespace {

DirStamp stamp_of(const struct stat& st) {
  return DirStamp{.inode = static_cast<std::uint64_t>(st.st_ino),
                  .ctime_sec = st.st_ctim.tv_sec,
                  .ctime_nsec = st.st_ctim.tv_nsec};
}

// Plain components only: not absolute, no empty, "." or ".." component.
bool plain(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (std::size_t at = 0; at <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    const std::string_view part = rel.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Cleared once the system says it has no openat2 (an older kernel), so that
// later opens go the walk's way at once; a filter that refuses the call
// (EPERM) sends that one open the walk's way.
std::atomic<bool> have_openat2{true};

std::atomic<std::int64_t> clock_ahead{0};

}  // namespace

bool settled(std::int64_t ctime_sec, std::int64_t now_sec) {
  return ctime_sec + 2 < now_sec + clock_ahead.load(std::memory_order_relaxed);
}

void test_hooks::set_stamp_clock_ahead(std::int64_t seconds) { clock_ahead.store(seconds, std::memory_order_relaxed); }

IoResult<DirStamp> dir_stamp_at(const UniqueFd& base, const std::string& rel) {
  struct stat st {};
  const int rc = rel.empty() ? ::fstatat(base.get(), "", &st, AT_EMPTY_PATH)
                             : ::fstatat(base.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return fail(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return fail(IoError::from_errno(ENOTDIR));
  return stamp_of(st);
}

IoResult<StampedListing> list_dir_stamped(const UniqueFd& base, const std::string& rel) {
  int raw;
  do {
    raw = ::openat(base.get(), rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  const UniqueFd fd(raw);
  if (!fd) return fail(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno));
  StampedListing out{.stamp = stamp_of(st), .entries = TRY(list_dir(fd))};
  return out;
}

IoResult<OpenedFile> open_regular_below(const UniqueFd& dir, std::string_view rel) {
  if (!plain(rel)) return fail(IoError::invalid_input(fmt::format("not a plain relative path: {}", rel)));
  if (!have_openat2.load(std::memory_order_relaxed)) return open_regular_beneath(dir, fs::path(rel));
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(rel);
  long raw;
  do {
    raw = ::syscall(SYS_openat2, dir.get(), path.c_str(), &how, sizeof how);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0 && (errno == ENOSYS || errno == EPERM)) {
    if (errno == ENOSYS) have_openat2.store(false, std::memory_order_relaxed);
    return open_regular_beneath(dir, fs::path(rel));
  }
  UniqueFd fd(static_cast<int>(raw));
  if (!fd) return fail(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(IoError::invalid_input(fmt::format("not a regular file: {}", rel)));
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace lorvix::os
