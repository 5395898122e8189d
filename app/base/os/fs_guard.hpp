// File operations inside a library that refuse to act through a symbolic
// link: before touching a path they check that it lies below the library root
// and that no existing component from the root down is a link, then act in
// its folder opened from the root with no link followed, so a link swapped in
// after the check cannot lead outside. Sync, conflict handling, handouts and
// the live exam preview read, rename and delete through here; a file that
// must survive a crash is written with AtomicFile.
#pragma once

#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include "app/base/os/file.hpp"
#include "core/base/result.hpp"

namespace lorvix::os::fs_guard {

namespace fs = std::filesystem;

// Success when `path` lies lexically below `root` (no `..` in the rest) and
// no existing component below the root is a symbolic link, the last one
// included; components that do not exist yet pass. Texts: "路径逃出题库目录",
// "路径包含符号链接：<path up to the link>", "检查路径失败：<error>". The
// root itself is never examined, so a root given through a link is fine.
Result<void> ensure_no_symlink_ancestor(const fs::path& root, const fs::path& path);

// Runs the guard on `path`; a refusal becomes `refused(text)` and `op` is not
// run; otherwise `op()`'s result is returned unchanged.
template <class Refused, class Op>
auto guard_delegate(const fs::path& root, const fs::path& path, Refused&& refused, Op&& op)
    -> std::invoke_result_t<Op&> {
  if (auto ok = ensure_no_symlink_ancestor(root, path); !ok) return fail(refused(std::move(ok).error()));
  return op();
}

// The guarded operations: each checks every path it touches, in argument
// order, then makes one file-system call. A failure of the call is the text
// shown in its comment followed by the system's error text.
Result<void> safe_rename(const fs::path& root, const fs::path& from, const fs::path& to);  // "重命名失败："
Result<void> safe_remove_dir(const fs::path& root, const fs::path& path);  // "删除目录失败："
Result<void> safe_remove_file(const fs::path& root, const fs::path& path);  // "删除文件失败："
// An existing folder is success.
Result<void> safe_create_dir_all(const fs::path& root, const fs::path& path);  // "创建目录失败："
Result<void> safe_remove_dir_all(const fs::path& root, const fs::path& path);  // "删除目录树失败："
// The file as UTF-8 text; a refusal is an I/O error carrying the guard's text.
os::IoResult<std::string> safe_read_to_string(const fs::path& root, const fs::path& path);

}  // namespace lorvix::os::fs_guard
