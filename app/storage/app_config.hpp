// The application configuration directory shared by the desktop application
// and the command-line tool: set once at start-up, then read by the settings
// files that live in it (MCP and REST API settings, consent, ...).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace lorvix::app_config {

// The application identifier; the configuration folder is named after it so
// that both programs share one folder.
inline constexpr std::string_view kIdentifier = "app.lorvix.local";

// Records the directory for the rest of the process; a second call is ignored.
void set_dir(std::filesystem::path dir);

// The directory, or "app config 目录未初始化" while it has not been set.
Result<std::filesystem::path> dir();

// `name` inside the directory, or the same error.
Result<std::filesystem::path> file(std::string_view name);

// A settings file of the directory as UTF-8 text; none when it does not
// exist. Other failures: "读取 <name> 失败：<system text>".
Result<std::optional<std::string>> read_settings(std::string_view name);
// Replaces the settings file whole, creating the directory when missing:
// "创建 app config 目录失败：…", "原子写设置失败：…".
Result<void> write_settings(std::string_view name, std::string_view bytes, mode_t mode = 0666);

}  // namespace lorvix::app_config
