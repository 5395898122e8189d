#include "app/base/resource_dirs.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace lorvix::resource_dirs {

namespace fs = std::filesystem;

namespace {

// The running program; empty when it cannot be told.
fs::path running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// `rel` below the prefix of the running program `exe` (`<prefix>/bin/…`, or
// the command-line programs in `<prefix>/libexec/lorvix/` themselves).
fs::path beside(const fs::path& exe, std::string_view rel) {
  fs::path prefix = exe.parent_path().parent_path();
  if (exe.parent_path().filename() == "lorvix" && prefix.filename() == "libexec") prefix = prefix.parent_path();
  return prefix / rel;
}

fs::path locate(const char* env, std::string_view beside_exe, const char* staged) {
  if (const char* v = std::getenv(env); v && *v) return fs::path(v);
  std::error_code ec;
  if (const fs::path exe = running_program(); !exe.empty())
    if (fs::path candidate = beside(exe, beside_exe); fs::exists(candidate, ec)) return candidate;
  return fs::path(staged);
}

// Whether `path` lies inside the folder `dir`.
bool inside(const fs::path& path, const fs::path& dir) {
  auto [end, at] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return end == dir.end() && at != path.end();
}

}  // namespace

fs::path node_binary() {
  return locate("LORVIX_NODE", "libexec/lorvix/node", LORVIX_STAGED_NODE);
}

fs::path typst_worker_dir() {
  return locate("LORVIX_TYPST_WORKER_DIR", "libexec/lorvix/typst-worker", LORVIX_STAGED_TYPST_WORKER_DIR);
}

fs::path pdf_page_walk_module() {
  return locate("LORVIX_PDF_PAGE_WALK", "libexec/lorvix/pdf-page-walk.so", LORVIX_PDF_PAGE_WALK_MODULE);
}

fs::path segment_tables() {
  if (const char* v = std::getenv("LORVIX_SEGMENT_TABLES"); v && *v) return fs::path(v);
  const fs::path exe = running_program();
  const fs::path own = beside(exe, "libexec/lorvix/segment-tables.bin");
  std::error_code ec;
  if (fs::exists(own, ec)) return own;
  // Only a program of the build's own folder (a tool or a test beside its
  // sources' folders) takes the build's copy: an installed tree whose file
  // is missing must say so, not read tables another build may change.
  const fs::path staged(LORVIX_SEGMENT_TABLES_FILE);
  if (inside(exe, staged.parent_path().parent_path().parent_path())) return staged;
  return own;
}

fs::path resource_dir() {
  return locate("LORVIX_RESOURCE_DIR", "share/lorvix", LORVIX_STAGED_RESOURCE_DIR);
}

}  // namespace lorvix::resource_dirs
