/*
 * Decides at start-up whether developer mode is on and serves the commands that read and change it
 * later. load_or_migrate asks stored_setting for the saved choice and falls back to the plugin
 * count when there is none; it returns the decision without touching the flag. At run time the
 * value lives in the atomic flag of PluginState: dev_mode_get reads only that flag, while
 * dev_mode_set writes the file first and the flag second.
 */
#include "app/app_setup/dev_mode.hpp"

#include <mutex>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/logging/log.hpp"
#include "app/shell/shell.hpp"
#include "app/storage/settings_file.hpp"

namespace lorvix::dev_mode {

namespace {

constexpr std::string_view kSettingsTarget = "lorvix_local_lib::settings_file";
constexpr std::string_view kDevModeTarget = "lorvix_local_lib::dev_mode";

// Held across the file write and the flag store of dev_mode_set.
std::mutex& set_mutex() {
  // Built on the first call; the language makes that construction thread-safe.
  static std::mutex m;
  return m;
}

// A missing, unreadable or invalid file gives nullopt alike, so the caller needs one default rule.
// Only the missing file is silent, since it just means that no choice was stored.
std::optional<bool> stored_setting(const std::filesystem::path& file) {
  auto text = os::read_text(file);
  if (!text) {
    if (text.error().code != std::errc::no_such_file_or_directory)
      log::warn(kSettingsTarget,
                fmt::format("[dev_mode] 读取 {} 失败，按默认规则降级：{}", file.string(), text.error().message));
    return std::nullopt;
  }
  auto parsed = json_strict::read<DevModeSettingsFile>(*text);
  if (!parsed) {
    log::warn(kSettingsTarget, fmt::format("[dev_mode] {} 内容非法（{}），按默认规则降级", file.string(), parsed.error()));
    return std::nullopt;
  }
  return parsed->enabled;
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, DevModeSettingsFile& out) {
  json_strict::ObjectReader r(v, "struct DevModeSettingsFile");
  r.accept_array();
  r.required("enabled", out.enabled);
  return r.finish();
}

nlohmann::ordered_json to_json_value(const DevModeSettingsFile& file) {
  return nlohmann::ordered_json{{"enabled", file.enabled}};
}

bool load_or_migrate(const std::filesystem::path& config_dir, std::size_t plugin_count) {
  const std::filesystem::path file = config_dir / kFileName;
  // This tests the optional, not the boolean in it: a stored false returns false here even with 3
  // plugins installed.
  if (auto stored = stored_setting(file)) return *stored;
  // Nothing is written, so the question stays open: a later start that finds plugins still turns
  // the mode on.
  if (plugin_count == 0) return false;
  // Existing plugin users keep their plugins: on, and remembered.
  if (auto written = settings_file::persist_json(file, to_json_value(DevModeSettingsFile{true})); !written)
    log::warn(kDevModeTarget, "[dev_mode] 迁移结果落盘失败（本次仍按开启运行）：" + written.error().message);
  return true;
}

namespace commands {

void to_json(nlohmann::json& j, const DevModeWire& w) { j = nlohmann::json{{"enabled", w.enabled}}; }

DevModeWire dev_mode_get(plugin::PluginState& state) {
  return DevModeWire{state.dev_mode.load(std::memory_order_relaxed)};
}

Result<DevModeWire, AppError> dev_mode_set(const Result<std::filesystem::path>& config_dir,
                                           plugin::PluginState& state, bool enabled) {
  if (!config_dir)
    return fail(AppError::command("E-CMD-IO", "errors.cmd.io", "获取应用配置目录失败：" + config_dir.error()));
  const std::filesystem::path file = *config_dir / kFileName;
  // Without the lock, two calls could write true then false to the file but store false then true
  // in the flag.
  std::lock_guard lock(set_mutex());
  if (auto written = settings_file::persist_json(file, to_json_value(DevModeSettingsFile{enabled})); !written)
    return fail(AppError::command("E-CMD-IO", "errors.cmd.io",
                                  fmt::format("写开发者模式设置失败（{}）：{}", file.string(), written.error().message)));
  state.dev_mode.store(enabled, std::memory_order_relaxed);
  return DevModeWire{enabled};
}

}  // namespace commands

void register_commands(lorvix::commands::Registry& registry) {
  using lorvix::commands::Mode;
  registry.add("dev_mode_get", Mode::Async, {"state"},
               [](plugin::PluginState& state) { return commands::dev_mode_get(state); });
  registry.add("dev_mode_set", Mode::Async, {"app", "state", "enabled"},
               [](shell::App& app, plugin::PluginState& state, bool enabled) {
                 // The path result is passed on unopened, so a missing directory becomes the
                 // E-CMD-IO reply of dev_mode_set.
                 return commands::dev_mode_set(lorvix::as_text(app.paths().app_config_dir()), state, enabled);
               });
}

}  // namespace lorvix::dev_mode
