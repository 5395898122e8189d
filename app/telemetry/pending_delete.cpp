/*
 * Reads and writes a small JSON list of identifiers in a given directory. Both load and save pass
 * their entries through keep, so bad or repeated ones are dropped whichever way the list travels.
 */
#include "app/telemetry/pending_delete.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/base/ascii.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::telemetry::pending_delete {
namespace {

// The comparison is exact, so the same digits in upper and lower case count as two identifiers.
// The first occurrence fixes the position.
void keep(std::vector<std::string>& out, std::string_view id) {
  if (is_identifier(id) && std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
}

}  // namespace

bool is_identifier(std::string_view text) {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return ascii::is_hex_digit(static_cast<unsigned char>(c)); });
}

std::vector<std::string> load(const std::filesystem::path& dir) {
  auto text = os::read_text(dir / kFileName);
  if (!text) return {};
  auto doc = json_strict::Document::parse(*text);
  if (!doc) {
    fmt::print(stderr, "[telemetry] 待删除标识文件损坏（忽略，按无待重试处理）：{}\n", doc.error());
    return {};
  }
  std::vector<std::string> out;
  const nlohmann::json& list = doc->value();
  // Well-formed JSON that is not an array gives an empty list with no message.
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_string()) keep(out, item.get_ref<const std::string&>());
  return out;
}

os::IoResult<> save(const std::filesystem::path& dir, const std::vector<std::string>& ids) {
  std::vector<std::string> valid;
  for (const auto& id : ids) keep(valid, id);
  const auto path = dir / kFileName;
  // Removing a file that does not exist leaves ec clear, so saving an empty list twice succeeds
  // both times.
  if (valid.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail(os::IoError::from_code(ec));
    return {};
  }
  return os::atomic_write(path, nlohmann::json(valid).dump() + "\n");
}

}  // namespace lorvix::telemetry::pending_delete
