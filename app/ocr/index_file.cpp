/*
 * Reads and replaces files under ".index" and turns failures into plain errors. Reading keeps an
 * absent file apart from a failed read, and writing puts the caller's own text for the failed step
 * before the message.
 */
#include "app/ocr/index_file.hpp"

#include <system_error>

#include "app/base/os/file.hpp"

namespace lorvix::ocr::index_file {

Result<std::optional<std::string>, CodedError> read(const fs::path& root, std::string_view name) {
  auto text = os::read_text(root / ".index" / name);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return fail(CodedError::plain(std::move(text).error().message));
}

Result<void, CodedError> write(const fs::path& root, std::string_view name, const nlohmann::ordered_json& doc,
                               const WriteTexts& texts) {
  std::error_code ec;
  const fs::path target = root / ".index" / name;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(CodedError::plain(std::string(texts.folder) + os::IoError::from_code(ec).message));
  std::string bytes;
  // dump throws when a string is not valid UTF-8. Catching it here turns that into an error
  // result, and the existing file has not been touched yet.
  try {
    bytes = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(CodedError::plain(std::string(texts.serialise) + e.what()));
  }
  if (auto written = os::atomic_write(target, bytes); !written)
    return fail(CodedError::plain(std::string(texts.write) + written.error().message));
  return {};
}

}  // namespace lorvix::ocr::index_file
