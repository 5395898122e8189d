#include "app/base/resource_dirs.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace lorvix::resource_dirs {

namespace fs = std::filesystem;

namespace {

fs::path locate(const char* env, std::string_view beside_exe, const char* staged) {
  if (const char* v = std::getenv(env); v && *v) return fs::path(v);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path prefix = exe.parent_path().parent_path();
    // The full command-line program lives in libexec/lorvix/ itself.
    if (exe.parent_path().filename() == "lorvix" && prefix.filename() == "libexec") prefix = prefix.parent_path();
    fs::path candidate = prefix / beside_exe;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return fs::path(staged);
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
  return locate("LORVIX_SEGMENT_TABLES", "libexec/lorvix/segment-tables.bin", LORVIX_SEGMENT_TABLES_FILE);
}

fs::path resource_dir() {
  return locate("LORVIX_RESOURCE_DIR", "share/lorvix", LORVIX_STAGED_RESOURCE_DIR);
}

}  // namespace lorvix::resource_dirs
