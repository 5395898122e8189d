// Where the command-line tool finds its configuration: the application
// configuration directory it shares with the desktop application, and its own
// small settings file cli-config.json (today only `default_lib` is settable).
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "cli/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::cli_config {

// Key text to value text, in ascending byte order of the keys.
using Config = std::map<std::string, std::string>;

// LORVIX_APP_CONFIG_DIR when set and not blank (verbatim, possibly relative);
// else the per-user configuration folder named after the application
// identifier ($XDG_CONFIG_HOME, else $HOME/.config); else "./<identifier>".
// Nothing is created.
std::filesystem::path app_config_dir();

// <per-user configuration folder>/lorvix/cli-config.json, or
// "./cli-config.json" without a usable home. LORVIX_APP_CONFIG_DIR does not move it.
std::filesystem::path config_path();

// The settings file; empty when it is missing, unreadable or not an object of strings.
Config load();

// Writes the settings file (creating its folder); the error's text is user-facing.
cli::CliResult<> save(const Config& config);

// The written form: pretty JSON, two-space indentation, keys in byte order.
std::string serialise(const Config& config);

}  // namespace lorvix::cli_config
