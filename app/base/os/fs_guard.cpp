#include "app/base/os/fs_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace lorvix::os::fs_guard {

namespace {

// Components as a lexical comparison sees them: repeated and trailing
// separators and "." carry no meaning.
std::vector<fs::path> components(const fs::path& p) {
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

Result<void> failed(std::string_view what, int err) { return fail(std::string(what) + os::errno_text(err)); }

}  // namespace

Result<void> ensure_no_symlink_ancestor(const fs::path& root, const fs::path& path) {
  auto rest = below_root(root, path);
  if (!rest) return fail(std::string("路径逃出题库目录"));
  fs::path walked = root;
  for (const auto& part : *rest) {
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail("路径包含符号链接：" + walked.string());
      continue;
    }
    const int err = errno;
    if (err == ENOENT) continue;  // still to be created
    return fail("检查路径失败：" + os::errno_text(err));
  }
  return {};
}

namespace {

// Where a guarded operation acts: the folder holding the path, opened from
// the root with no link followed (a link swapped in after the guard fails
// there instead of leading outside), and the name in it. The root itself has
// no folder below the root: it is acted on by its path.
struct Place {
  os::UniqueFd dir;  // AT_FDCWD stands in when acting on the root by path
  fs::path name;
  int at() const { return dir ? dir.get() : AT_FDCWD; }
};

os::IoResult<Place> place_of(const fs::path& root, const fs::path& path) {
  auto rest = below_root(root, path);
  if (!rest) return fail(os::IoError::invalid_input("路径逃出题库目录"));
  if (rest->empty()) return Place{os::UniqueFd(), path};
  fs::path parent;
  for (std::size_t i = 0; i + 1 < rest->size(); ++i) parent /= (*rest)[i];
  return Place{TRY(os::open_dir_beneath(root, parent)), rest->back()};
}

// Removes `name` in `dir` and, when it is a folder, all it holds; no link is
// followed. A name that is not there is success.
int remove_tree_at(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
  if (!listing) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(listing.get());
    if (e == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    const std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    if (const int err = remove_tree_at(::dirfd(listing.get()), e->d_name); err != 0) return err;
  }
  listing.reset();
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

Result<void> safe_rename(const fs::path& root, const fs::path& from, const fs::path& to) {
  TRY(ensure_no_symlink_ancestor(root, from));
  TRY(ensure_no_symlink_ancestor(root, to));
  auto a = place_of(root, from);
  if (!a) return fail("重命名失败：" + a.error().message);
  auto b = place_of(root, to);
  if (!b) return fail("重命名失败：" + b.error().message);
  if (::renameat(a->at(), a->name.c_str(), b->at(), b->name.c_str()) != 0) return failed("重命名失败：", errno);
  return {};
}

Result<void> safe_remove_dir(const fs::path& root, const fs::path& path) {
  TRY(ensure_no_symlink_ancestor(root, path));
  auto place = place_of(root, path);
  if (!place) return fail("删除目录失败：" + place.error().message);
  if (::unlinkat(place->at(), place->name.c_str(), AT_REMOVEDIR) != 0) return failed("删除目录失败：", errno);
  return {};
}

Result<void> safe_remove_file(const fs::path& root, const fs::path& path) {
  TRY(ensure_no_symlink_ancestor(root, path));
  auto place = place_of(root, path);
  if (!place) return fail("删除文件失败：" + place.error().message);
  if (::unlinkat(place->at(), place->name.c_str(), 0) != 0) return failed("删除文件失败：", errno);
  return {};
}

Result<void> safe_create_dir_all(const fs::path& root, const fs::path& path) {
  TRY(ensure_no_symlink_ancestor(root, path));
  auto rest = below_root(root, path);
  if (!rest) return fail(std::string("路径逃出题库目录"));
  // Each folder is made in the one opened before it, so none is made through a link.
  os::UniqueFd at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return failed("创建目录失败：", errno);
  for (const auto& part : *rest) {
    if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return failed("创建目录失败：", errno);
    os::UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failed("创建目录失败：", errno);
    at = std::move(next);
  }
  return {};
}

Result<void> safe_remove_dir_all(const fs::path& root, const fs::path& path) {
  TRY(ensure_no_symlink_ancestor(root, path));
  auto place = place_of(root, path);
  if (!place) {
    if (place.error().code == std::errc::no_such_file_or_directory) return {};  // nothing left to remove
    return fail("删除目录树失败：" + place.error().message);
  }
  if (const int err = remove_tree_at(place->at(), place->name.c_str()); err != 0) return failed("删除目录树失败：", err);
  return {};
}

os::IoResult<std::string> safe_read_to_string(const fs::path& root, const fs::path& path) {
  if (auto ok = ensure_no_symlink_ancestor(root, path); !ok)
    return fail(os::IoError{std::make_error_code(std::errc::io_error), std::move(ok).error()});
  auto rest = below_root(root, path);
  if (!rest || rest->empty()) return os::read_text(path);
  fs::path rel;
  for (const auto& part : *rest) rel /= part;
  const os::UniqueFd fd = TRY(os::open_regular_beneath(root, rel));
  return os::read_text(fd);
}

}  // namespace lorvix::os::fs_guard
