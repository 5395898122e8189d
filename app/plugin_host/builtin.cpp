/*
 * Lists the plugins shipped in the application's resources and installs one of them. Both
 * operations receive the root folder as a result, report its failure first and then ask for
 * developer mode. Listing reads the manifests from disk before it takes the registry lock, which
 * it needs just to mark what is installed. Installing makes sure that no user plugin has the id
 * and that folder name and manifest id agree, then hands the folder to the ordinary installation
 * with builtin as its origin.
 */
#include "app/plugin_host/builtin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/resource_dirs.hpp"
#include "app/logging/log.hpp"
#include "app/storage/sync_util.hpp"

namespace lorvix::plugin::builtin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::plugin";

// Follows links, so a link to a folder counts as a folder; an error, such as a missing path, gives
// false instead of an exception.
bool is_dir_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const BuiltinPluginSummary& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["version"] = s.version;
  j["author"] = s.author;
  j["description"] = s.description;
  j["permissions"] = s.permissions;
  j["hasPanel"] = s.has_panel;
  j["installed"] = s.installed;
  j["installedVersion"] =
      s.installed_version ? nlohmann::ordered_json(*s.installed_version) : nlohmann::ordered_json(nullptr);
}

// Just composes the path. Whether the folder exists shows later, as an empty list or as a plugin
// not found.
Result<fs::path, Error> builtin_root() { return resource_dirs::resource_dir() / "resources" / "builtin-plugins"; }

Result<manifest::Manifest, Error> read_manifest(const fs::path& folder) {
  auto text = os::read_text(folder / "manifest.json");
  if (!text) return fail(Error::manifest("读 manifest.json 失败：" + text.error().message));
  return manifest::parse_manifest(*text);
}

Result<std::vector<BuiltinPluginSummary>, Error> list_builtin_impl(PluginState& state,
                                                                   const Result<fs::path, Error>& root) {
  if (!root) return fail(Error::not_found("无法定位内置插件目录：" + root.error().text()));
  TRY(commands::require_dev_mode(state));
  std::vector<manifest::Manifest> manifests;
  if (auto entries = os::list_dir(*root)) {
    for (const os::DirEntry& e : *entries) {
      // Loose files beside the plugin folders are passed over without a warning.
      if (!is_dir_followed(e.path)) continue;
      auto m = read_manifest(e.path);
      if (!m) {
        log::warn(kLogTarget, fmt::format("[plugin] 内置插件 {} 的 manifest 无效，已跳过：{}", e.path.string(), m.error().text()));
        continue;
      }
      manifests.push_back(std::move(*m));
    }
  }
  std::vector<BuiltinPluginSummary> out;
  {
    auto registry = sync_util::lock_or_report(state.registry);
    if (!registry) return fail(Error::lock(registry.error()));
    for (auto& m : manifests) {
      // Points into the registry, so it is used up inside this block while the lock is held.
      const RegistryEntry* installed = (*registry)->get(m.id);
      out.push_back(BuiltinPluginSummary{
          .id = m.id,
          .name = m.name,
          .version = m.version,
          .author = m.author,
          .description = m.description,
          .permissions = m.permissions,
          .has_panel = m.panel.has_value(),
          .installed = installed != nullptr,
          .installed_version = installed ? std::optional(installed->manifest.version) : std::nullopt});
    }
  }
  // Sorted by the manifest's id, which listing does not compare with the folder name.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

Result<commands::PluginSummary, Error> install_builtin_impl(PluginState& state, const Result<fs::path, Error>& root,
                                                            std::string_view id, std::vector<std::string> authorized) {
  if (!root) return fail(Error::not_found("无法定位内置插件目录：" + root.error().text()));
  TRY(commands::require_dev_mode(state));
  // Three ways on: a user plugin with this id refuses the installation, a built-in one is
  // installed over, and an id not found goes ahead. Another failure, such as the lock's, is
  // returned as it is.
  if (auto installed = state.entry(id)) {
    if (installed->source == PluginSource::user)
      return fail(Error::manifest(fmt::format(
          "已存在同 id 的用户插件 {}（版本 {}），内置插件不会覆盖它；"
          "如需安装内置版，请先在「已安装」列表中卸载该用户插件",
          id, installed->manifest.version)));
  } else if (installed.error().kind != Error::Kind::not_found) {
    return fail(std::move(installed).error());
  }
  // Uncoded on purpose: the interface reports it as E-CMD-IO.
  TRY(manifest::check_plugin_id(id));
  // The checked id contains neither "/" nor ".", so this names a direct child of the root.
  const fs::path folder = *root / std::string(id);
  if (!is_dir_followed(folder)) return fail(Error::not_found(fmt::format("内置插件 {} 不存在", id)));
  const manifest::Manifest m = TRY(read_manifest(folder));
  // The installation names its target after the manifest's id. With a differing id it would write
  // to a plugin that the check for user plugins above never looked at.
  if (m.id != id)
    return fail(Error::manifest(fmt::format("内置插件目录 {} 的 manifest.id（{}）与目录名不一致", id, m.id)));
  return commands::plugin_install_from_dir_impl(state, folder.string(), std::move(authorized), PluginSource::builtin);
}

}  // namespace lorvix::plugin::builtin
