// Compact JSON settings files written atomically.
#include "app/storage/settings_file.hpp"

namespace lorvix::settings_file {

save::IoResult<> persist_json(const std::filesystem::path& path, const nlohmann::ordered_json& record) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(save::IoError::from_code(ec));
  }
  std::string bytes;
  try {
    bytes = record.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(save::IoError::invalid_data(e.what()));
  }
  return save::atomic_write(path, bytes);
}

}  // namespace lorvix::settings_file
