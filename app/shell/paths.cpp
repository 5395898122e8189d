/*
 * Builds the per-user folders by appending the identifier to an XDG base folder, and resource
 * paths by appending a checked relative path to the resource folder. A missing base folder comes
 * back as an error, so the identifier alone is never used as a relative path.
 */
#include "app/shell/paths.hpp"

#include "app/base/os/xdg.hpp"
#include "app/base/resource_dirs.hpp"

namespace lorvix::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoHome = "无法确定用户主目录";

Result<fs::path, Error> with_identifier(std::optional<fs::path> base, const std::string& identifier) {
  if (!base) return fail(Error{std::string(kNoHome)});
  return *base / identifier;
}

}  // namespace

Result<fs::path, Error> PathService::app_config_dir() const { return with_identifier(os::xdg::config_home(), identifier_); }
Result<fs::path, Error> PathService::app_data_dir() const { return with_identifier(os::xdg::data_home(), identifier_); }
Result<fs::path, Error> PathService::app_cache_dir() const { return with_identifier(os::xdg::cache_home(), identifier_); }

Result<fs::path, Error> PathService::resource_dir() const { return resource_dirs::resource_dir(); }

Result<fs::path, Error> PathService::resolve_resource(std::string_view relative) const {
  fs::path rel(relative);
  if (rel.is_absolute()) return fail(Error{"资源路径必须是相对路径：" + std::string(relative)});
  // Whole components are compared: "a..b" passes while "a/../b" is refused. The check works on the
  // text and follows no symbolic links.
  for (const auto& part : rel)
    if (part == "..") return fail(Error{"资源路径不能包含 ..：" + std::string(relative)});
  return resource_dirs::resource_dir() / rel;
}

}  // namespace lorvix::shell
