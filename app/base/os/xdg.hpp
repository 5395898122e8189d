// The per-user base folders of the XDG base-directory rules: the variable
// when it holds an absolute path, else its default under the home folder.
// A relative value is ignored, as the rules say.
#pragma once

#include <filesystem>
#include <optional>

namespace lorvix::os::xdg {

// $HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home();

std::optional<std::filesystem::path> config_home();  // $XDG_CONFIG_HOME, ~/.config
std::optional<std::filesystem::path> data_home();    // $XDG_DATA_HOME, ~/.local/share
std::optional<std::filesystem::path> cache_home();   // $XDG_CACHE_HOME, ~/.cache
// $XDG_RUNTIME_DIR when absolute; it has no default.
std::optional<std::filesystem::path> runtime_dir();

}  // namespace lorvix::os::xdg
