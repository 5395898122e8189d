// Developer mode: one application-wide switch that opens the plugin features,
// kept in PluginState.dev_mode and in "dev-mode.json" in the application
// configuration directory. Start-up decides it once (a stored choice wins;
// without one, installed plugins turn it on and the choice is written), and
// the two commands read and change it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "app/base/error.hpp"
#include "app/commands/registry.hpp"
#include "app/plugin/state.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::dev_mode {

inline constexpr const char* kFileName = "dev-mode.json";

struct DevModeSettingsFile {
  bool enabled = false;
};
// {"enabled": bool} (other members ignored, a repeated one refused) or [bool].
json_strict::ReadResult<> read_value(const json_strict::Value& v, DevModeSettingsFile& out);
// The file's exact text: {"enabled":true} or {"enabled":false}.
nlohmann::ordered_json to_json_value(const DevModeSettingsFile& file);

// The start-up decision; never fails, its problems are logged.
bool load_or_migrate(const std::filesystem::path& config_dir, std::size_t plugin_count);

namespace commands {

// The reply of both commands: {"enabled": bool}.
struct DevModeWire {
  bool enabled = false;
};
void to_json(nlohmann::json& j, const DevModeWire& w);

DevModeWire dev_mode_get(plugin::PluginState& state);

// Writes the choice, then stores it in the flag; a failed write leaves the
// flag as it was. Calls are serialised, so file and flag never disagree.
Result<DevModeWire, AppError> dev_mode_set(const Result<std::filesystem::path>& config_dir,
                                           plugin::PluginState& state, bool enabled);

}  // namespace commands

// Registers dev_mode_get and dev_mode_set (both asynchronous); the set asks
// the application's path service for the configuration directory.
void register_commands(lorvix::commands::Registry& registry);

}  // namespace lorvix::dev_mode
