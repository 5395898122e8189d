// The application configuration directory shared by the desktop application
// and the command-line tool: set once at start-up, then read by the settings
// files that live in it (MCP and REST API settings, consent, ...).
#pragma once

#include <filesystem>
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

}  // namespace lorvix::app_config
