/*
 * Hands out the one mutex that question writers share and refuses a library path that does not
 * resolve to the root of the loaded index.
 */
#include "app/index/write_lock.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace lorvix::index {

namespace fs = std::filesystem;

namespace {
std::string lossy(const fs::path& p) { return utf8::to_valid_lossy(p.string()); }
}  // namespace

PoisonMutex<>& library_write_lock() {
  static PoisonMutex<> lock;
  return lock;
}

Result<void, CodedError> check_loaded_root(const fs::path& lib_path, const Index& idx) {
  auto canon = [](const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    // Canonicalising fails on a missing path; the weak form resolves what exists and normalises
    // the rest.
    return ec ? fs::weakly_canonical(p, ec) : c;
  };
  if (canon(lib_path) == canon(idx.root())) return {};
  return fail(CodedError::colon(
      "E-CMD-IO", fmt::format("题库路径与已加载的题库不一致：{}（已加载：{}）", lossy(lib_path), lossy(idx.root()))));
}

}  // namespace lorvix::index
