// Compact JSON settings files written atomically, and the tolerant read's warnings.
#include "app/storage/settings_file.hpp"

#include <fmt/format.h>

#include "app/logging/log.hpp"

namespace lorvix::settings_file {

namespace {
// Renders a settings record to text in memory and hands it to the atomic write, and words the two
// warnings that the tolerant read logs.
constexpr std::string_view kLogTarget = "lorvix::settings_file";
}

save::IoResult<> persist_json(const std::filesystem::path& path, const nlohmann::ordered_json& record) {
  // A bare file name has no parent, so there is no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(save::IoError::from_code(ec));
  }
  std::string bytes;
  try {
    // dump throws on a string that is not valid UTF-8. It runs before the write, so such a record
    // leaves the old file untouched.
    bytes = record.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(save::IoError::invalid_data(e.what()));
  }
  return save::atomic_write(path, bytes);
}

void warn_unreadable(std::string_view tag, const std::filesystem::path& path, std::string_view error) {
  log::warn(kLogTarget, fmt::format("[{}] 读取 {} 失败，按默认规则降级：{}", tag, path.string(), error));
}

void warn_invalid(std::string_view tag, const std::filesystem::path& path, std::string_view error) {
  log::warn(kLogTarget, fmt::format("[{}] {} 内容非法（{}），按默认规则降级", tag, path.string(), error));
}

}  // namespace lorvix::settings_file
