// Plugin management as the interface reaches it: listing the installed
// plugins with their health, previewing and installing a plugin folder
// (through a staging folder, carrying the plugin's data files over),
// enabling, disabling, uninstalling, the panel address and the panel's calls
// into the host operations. Failures are plugin errors, made into the
// command error at the boundary.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/os/io_error.hpp"
#include "app/commands/registry.hpp"
#include "app/plugin/state.hpp"
#include "app/plugin_host/host.hpp"
#include "core/base/result.hpp"

namespace lorvix::plugin::commands {

namespace fs = std::filesystem;

// The files that belong to an installation rather than to its package; they
// survive upgrades and are never served to a panel.
inline constexpr std::string_view kDataFiles[] = {"kv.sqlite", "plugin.log", "plugin.log.1", "plugin.log.2"};
inline constexpr std::uintmax_t kMaxBackendBytes = 33554432;
// The detail of the not_found failure while developer mode is off.
inline constexpr std::string_view kDevModeOff = "开发者模式未开启，插件面板不可用";
// The loopback host of the window shell's custom schemes, in both forms of
// a panel address.
inline constexpr const char* kPanelScheme = "plugin-panel";
inline constexpr const char* kPanelHost = "localhost";

// kDevModeOff while developer mode is off.
Result<void, Error> require_dev_mode(const PluginState& state);

struct PluginSummary {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  bool enabled = false;
  bool has_panel = false;
  std::optional<std::string> broken;  // why it cannot run; none when nothing is known to be wrong
  std::vector<std::string> declared_permissions;
  std::vector<std::string> authorized_permissions;
};
void to_json(nlohmann::ordered_json& j, const PluginSummary& s);

PluginSummary summarize(const RegistryEntry& entry, std::optional<std::string> broken);

// Copies a plugin package; a symbolic link anywhere ends the copy. What was
// copied before a failure stays for the caller to remove.
Result<void, Error> copy_dir_recursive(const fs::path& source, const fs::path& destination);

// Installs or upgrades the plugin of `source_dir`. Every failure before the
// final swap leaves the installed version, its data and "registry.json" as
// they were; so does a failed swap, which keeps the new copy in the staging
// folder.
Result<PluginSummary, Error> plugin_install_from_dir_impl(PluginState& state, std::string_view source_dir,
                                                          std::vector<std::string> authorized, PluginSource origin);
Result<manifest::Manifest, Error> preview_manifest(std::string_view source_dir);
// Every installed plugin by id, with `broken` from the version gate and, for
// enabled backends, from compiling them for `library`.
Result<std::vector<PluginSummary>, Error> list_plugins(PluginState& state, const fs::path& library,
                                                       const host::Services& services);
Result<void, Error> set_enabled(PluginState& state, std::string_view id, bool enabled);
Result<void, Error> uninstall(PluginState& state, std::string_view id);
// "plugin-panel://localhost/{id}/{entry without leading /}".
Result<std::string, Error> panel_entry_path(PluginState& state, std::string_view id);

// The panel's call of a host operation, under the plugin's own permissions.
Result<nlohmann::json, Error> plugin_panel_invoke_impl(PluginState& state, const fs::path& library,
                                                       std::string_view id, std::string_view method,
                                                       const nlohmann::json& params, const host::Services& services);
namespace plugin_panel_invoke_detail {
Result<std::string, Error> require_str(const nlohmann::json& params, std::string_view name);
}

// The ten plugin commands (all synchronous); host operations and compiles
// reach libraries through `services`.
void register_plugin_commands(lorvix::commands::Registry& registry, host::Services services);

namespace test_hooks {
// Replaces the rename that moves the staging folder into place; empty restores it.
void set_swap_rename(std::function<os::IoResult<>(const fs::path& from, const fs::path& to)> rename);
}  // namespace test_hooks

}  // namespace lorvix::plugin::commands
