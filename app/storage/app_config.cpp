// The process-wide application configuration directory.
#include "app/storage/app_config.hpp"

#include <system_error>

#include "app/base/os/file.hpp"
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

Result<std::optional<std::string>> read_settings(std::string_view name) {
  const auto path = TRY(file(name));
  auto text = os::read_text(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return fail("读取 " + std::string(name) + " 失败：" + text.error().message);
}

Result<void> write_settings(std::string_view name, std::string_view bytes, mode_t mode) {
  const auto path = TRY(file(name));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建 app config 目录失败：" + os::IoError::from_code(ec).message);
  if (auto w = os::atomic_write(path, bytes, mode); !w) return fail("原子写设置失败：" + w.error().message);
  return {};
}

}  // namespace lorvix::app_config
