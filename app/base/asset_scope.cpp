/*
 * Collects canonical folders and files and decides whether a requested path falls among them.
 * Additions and requests are resolved before the lock is taken, so file system calls run outside
 * it and only the list work runs inside. Entries are added once and never removed.
 */
#include "app/base/asset_scope.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace lorvix::asset_scope {

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    // With root /x/data, the path /x/dataextra/f differs at the third component, and /x runs out
    // before the root does.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

Result<void> AssetScope::allow(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // Anything but a regular file, a missing path included, goes on to allow_tree.
  if (!ec && fs::is_regular_file(status)) {
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail(fmt::format("{}：{}", path.string(), ec.message()));
    std::lock_guard lock(mutex_);
    if (std::find(files_.begin(), files_.end(), canonical) == files_.end()) files_.push_back(std::move(canonical));
    return {};
  }
  return allow_tree(path);
}

Result<void> AssetScope::allow_tree(const fs::path& dir) {
  if (!dir.is_absolute()) return fail(fmt::format("不是绝对路径：{}", dir.string()));
  std::error_code ec;
  // A folder that does not exist yet keeps the canonical form of its existing part.
  fs::path canonical = fs::weakly_canonical(dir, ec);
  if (ec) return fail(fmt::format("{}：{}", dir.string(), ec.message()));
  std::lock_guard lock(mutex_);
  if (std::find(trees_.begin(), trees_.end(), canonical) == trees_.end()) trees_.push_back(std::move(canonical));
  return {};
}

Result<fs::path> AssetScope::resolve(const fs::path& requested) const {
  if (!requested.is_absolute()) return fail(fmt::format("不是绝对路径：{}", requested.string()));
  std::error_code ec;
  // Unlike weakly_canonical in allow_tree, this fails when any part is missing, so a missing file
  // is refused even below an allowed folder.
  fs::path canonical = fs::canonical(requested, ec);
  if (ec) return fail(fmt::format("{}：{}", requested.string(), ec.message()));
  std::lock_guard lock(mutex_);
  if (std::find(files_.begin(), files_.end(), canonical) != files_.end()) return canonical;
  for (const auto& root : trees_)
    if (is_within(canonical, root)) return canonical;
  return fail(fmt::format("不在资源访问范围内：{}", requested.string()));
}

}  // namespace lorvix::asset_scope
