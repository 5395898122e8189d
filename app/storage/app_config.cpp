// The process-wide application configuration directory.
#include "app/storage/app_config.hpp"

#include <system_error>

#include "app/base/os/file.hpp"
#include "app/base/set_once.hpp"

namespace lorvix::app_config {
namespace {
// Filled by set_dir and read through dir(), so every path built here follows one process-wide
// value.
SetOnce<std::filesystem::path> g_dir;
}  // namespace

std::string Error::text() const {
  switch (kind) {
    case Kind::unset: return "app config 目录未初始化";
    case Kind::read: return "读取 " + name + " 失败：" + detail;
    case Kind::create_dir: return "创建 app config 目录失败：" + detail;
    case Kind::write: return "原子写设置失败：" + detail;
  }
  // Only a kind outside the enumerators gets here; without a default label the compiler can point
  // out a kind added without its text.
  return detail;
}

AppError to_app_error(Error e) { return AppError::io(e.text()); }

CodedError coded(Error e) { return CodedError::plain(e.text()); }

void set_dir(std::filesystem::path dir) { g_dir.set(std::move(dir)); }

Result<std::filesystem::path, Error> dir() {
  // Hands out a copy, so callers never hold a reference into the cell.
  if (const auto* d = g_dir.get()) return *d;
  return fail(Error{.kind = Error::Kind::unset});
}

Result<std::filesystem::path, Error> file(std::string_view name) {
  // An unset directory returns early through TRY. The name has to be relative, because joining an
  // absolute path would drop the directory.
  return TRY(dir()) / name;
}

Result<std::optional<std::string>, Error> read_settings(std::string_view name) {
  const auto path = TRY(file(name));
  auto text = os::read_text(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only a missing file reads as none; an empty file gives an empty string.
  if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return fail(Error{.kind = Error::Kind::read, .name = std::string(name), .detail = text.error().message});
}

Result<void, Error> write_settings(std::string_view name, std::string_view bytes, mode_t mode) {
  const auto path = TRY(file(name));
  std::error_code ec;
  // Works on the parent of the joined path, so a name with a subfolder gets that folder too.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error{.kind = Error::Kind::create_dir, .detail = os::IoError::from_code(ec).message});
  if (auto w = os::atomic_write(path, bytes, mode); !w)
    return fail(Error{.kind = Error::Kind::write, .detail = w.error().message});
  return {};
}

}  // namespace lorvix::app_config
