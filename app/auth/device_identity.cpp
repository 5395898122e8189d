// The device identifier from the system's machine id.
#include "app/auth/device_identity.hpp"

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "core/base/sha256.hpp"

namespace lorvix::device_identity {
namespace fs = std::filesystem;
namespace {

Result<std::string> read_id(const fs::path& path) {
  auto text = os::read_regular_file(path);
  if (!text) return fail(std::move(text).error().message);
  auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return fail("empty");  // an unset id would be the same everywhere
  auto last = text->find_last_not_of(" \t\r\n");
  return text->substr(first, last - first + 1);
}

}  // namespace

Result<std::string> stable_device_id_from(std::span<const fs::path> sources) {
  std::string why;
  for (const fs::path& source : sources) {
    auto id = read_id(source);
    if (id) return sha256::hex(*id);
    why += fmt::format("{}{}：{}", why.empty() ? "" : "；", source.string(), id.error());
  }
  return fail(fmt::format("读取机器标识失败：{}", why));
}

Result<std::string> stable_device_id(const fs::path& /*config_dir*/) {
  return stable_device_id_from(kMachineIdFiles);
}

}  // namespace lorvix::device_identity
