/*
 * Puts one path check in front of each file system operation here. ensure_no_symlink_ancestor
 * compares the path with the root by components, then looks at what exists on disk below the root;
 * the other functions call it first and go on only when it succeeds. Failures come back as values
 * that join a message with the operating system's text, and no state is kept between calls.
 */
#include "app/cloud_sync/fs_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

namespace lorvix::cloud_sync::fs_guard {

namespace {

// Components as a lexical comparison sees them: repeated and trailing
// separators and "." carry no meaning.
std::vector<fs::path> components(const fs::path& p) {
  // For example, "/a//b/./c/" gives "/", "a", "b", "c". A ".." is kept, because below_root has to
  // see it.
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// The part of `path` below `root`, or none when the path does not start with
// the root's components or climbs out again.
std::optional<std::vector<fs::path>> below_root(const fs::path& root, const fs::path& path) {
  const auto r = components(root);
  auto p = components(path);
  // Keeps p[i] in range in the loop below. Comparing components and not characters keeps "/lib2/x"
  // from counting as below "/lib".
  if (p.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return std::nullopt;
  }
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(r.size()));
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
  }
  return p;
}

std::string os_text(int err) { return os::IoError::from_errno(err).message; }
std::string os_text(const std::error_code& ec) { return os::IoError::from_code(ec).message; }

Result<void> failed(std::string_view what, int err) { return fail(std::string(what) + os_text(err)); }
Result<void> failed(std::string_view what, const std::error_code& ec) {
  return fail(std::string(what) + os_text(ec));
}

}  // namespace

Result<void> ensure_no_symlink_ancestor(const fs::path& root, const fs::path& path) {
  auto rest = below_root(root, path);
  if (!rest) return fail(std::string("路径逃出题库目录"));
  fs::path walked = root;
  for (const auto& part : *rest) {
    walked /= part;
    struct stat st {};
    // lstat reports on a link itself, where stat would follow it. For root "/r" and path "/r/a/b"
    // this looks at "/r/a" and then "/r/a/b": the last component is tested too, the root is not.
    if (::lstat(walked.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail("路径包含符号链接：" + walked.string());
      continue;
    }
    // Copied at once, because later library calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) continue;  // still to be created
    return fail("检查路径失败：" + os_text(err));
  }
  return {};
}

Result<void> safe_rename(const fs::path& root, const fs::path& from, const fs::path& to) {
  TRY(ensure_no_symlink_ancestor(root, from));
  TRY(ensure_no_symlink_ancestor(root, to));
  if (::rename(from.c_str(), to.c_str()) != 0) return failed("重命名失败：", errno);
  return {};
}

Result<void> safe_write_new(const fs::path& root, const fs::path& path, std::string_view bytes) {
  TRY(ensure_no_symlink_ancestor(root, path));
  int raw;
  // O_NOFOLLOW makes the open itself fail when the last component is a symbolic link. An open
  // interrupted by a signal is repeated.
  do raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return failed("写文件失败：", errno);
  os::UniqueFd fd(raw);
  auto written = os::write_all(fd.get(), bytes);
  // Closed before either result is looked at, so both outcomes release the descriptor. A write
  // error is reported ahead of a close error.
  const int closed = fd.close();
  if (!written) return fail("写文件失败：" + written.error().message);
  if (closed != 0) return failed("写文件失败：", closed);
  return {};
}

Result<void> safe_remove_dir(const fs::path& root, const fs::path& path) {
  TRY(ensure_no_symlink_ancestor(root, path));
  if (::rmdir(path.c_str()) != 0) return failed("删除目录失败：", errno);
  return {};
}

Result<void> safe_remove_file(const fs::path& root, const fs::path& path) {
  TRY(ensure_no_symlink_ancestor(root, path));
  if (::unlink(path.c_str()) != 0) return failed("删除文件失败：", errno);
  return {};
}

Result<void> safe_create_dir_all(const fs::path& root, const fs::path& path) {
  TRY(ensure_no_symlink_ancestor(root, path));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return failed("创建目录失败：", ec);
  return {};
}

Result<void> safe_remove_dir_all(const fs::path& root, const fs::path& path) {
  TRY(ensure_no_symlink_ancestor(root, path));
  std::error_code ec;
  // A path that does not exist is no error here, and links inside the tree are removed without
  // being followed.
  fs::remove_all(path, ec);
  if (ec) return failed("删除目录树失败：", ec);
  return {};
}

os::IoResult<std::string> safe_read_to_string(const fs::path& root, const fs::path& path) {
  // The check fails with plain text, so it is wrapped under a generic I/O code to fit this
  // function's error type.
  if (auto ok = ensure_no_symlink_ancestor(root, path); !ok)
    return fail(os::IoError{std::make_error_code(std::errc::io_error), std::move(ok).error()});
  return os::read_text(path);
}

}  // namespace lorvix::cloud_sync::fs_guard
