#include "app/ocr/index_file.hpp"

#include <system_error>

#include "app/base/os/file.hpp"

namespace lorvix::ocr::index_file {

Result<std::optional<std::string>> read(const fs::path& root, std::string_view name) {
  auto text = os::read_text(root / ".index" / name);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return fail(std::move(text).error().message);
}

Result<void> write(const fs::path& root, std::string_view name, const nlohmann::ordered_json& doc, const WriteTexts& texts) {
  std::error_code ec;
  fs::create_directories(root / ".index", ec);
  if (ec) return fail(std::string(texts.folder) + os::IoError::from_code(ec).message);
  std::string bytes;
  try {
    bytes = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(texts.serialise) + e.what());
  }
  if (auto written = os::atomic_write(root / ".index" / name, bytes); !written)
    return fail(std::string(texts.write) + written.error().message);
  return {};
}

}  // namespace lorvix::ocr::index_file
