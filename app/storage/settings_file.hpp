// Small settings records persisted as JSON files through the safe write, and
// their tolerant read: a missing, unreadable or invalid file never fails the
// caller, who falls back to its defaults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/storage/save.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::settings_file {

// Creates missing parent folders, then writes `record` as compact JSON (no
// white space, no final line feed). The old file stays intact on failure.
save::IoResult<> persist_json(const std::filesystem::path& path, const nlohmann::ordered_json& record);

// The warnings of read_tolerant: "[tag] 读取 <path> 失败，按默认规则降级：<error>"
// and "[tag] <path> 内容非法（<error>），按默认规则降级".
void warn_unreadable(std::string_view tag, const std::filesystem::path& path, std::string_view error);
void warn_invalid(std::string_view tag, const std::filesystem::path& path, std::string_view error);

// The record in `path` read strictly as T; none, silently, for a missing
// file, and none with one of the warnings above otherwise.
template <class T>
std::optional<T> read_tolerant(std::string_view tag, const std::filesystem::path& path) {
  auto text = os::read_text(path);
  if (!text) {
    if (text.error().code != std::errc::no_such_file_or_directory) warn_unreadable(tag, path, text.error().message);
    return std::nullopt;
  }
  auto parsed = json_strict::read<T>(*text);
  if (!parsed) {
    warn_invalid(tag, path, parsed.error().text());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace lorvix::settings_file
