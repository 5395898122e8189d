// The process-wide application configuration directory.
#include "app/storage/app_config.hpp"

#include "app/base/set_once.hpp"

namespace lorvix::app_config {
namespace {
SetOnce<std::filesystem::path> g_dir;
constexpr const char* kUnset = "app config 目录未初始化";
}  // namespace

void set_dir(std::filesystem::path dir) { g_dir.set(std::move(dir)); }

Result<std::filesystem::path> dir() {
  if (const auto* d = g_dir.get()) return *d;
  return fail(kUnset);
}

Result<std::filesystem::path> file(std::string_view name) {
  return TRY(dir()) / name;
}

}  // namespace lorvix::app_config
