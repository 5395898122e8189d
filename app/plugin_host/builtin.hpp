// The built-in plugins: the folder "builtin-plugins" among the application's
// resources, one folder per plugin named by its id. Listing them, and
// installing one through the ordinary installation, which never replaces a
// plugin the user installed himself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/plugin/manifest.hpp"
#include "app/plugin/state.hpp"
#include "app/plugin_host/commands.hpp"
#include "core/base/result.hpp"

namespace lorvix::plugin::builtin {

struct BuiltinPluginSummary {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::vector<std::string> permissions;
  bool has_panel = false;
  bool installed = false;                       // any origin
  std::optional<std::string> installed_version;
};
void to_json(nlohmann::ordered_json& j, const BuiltinPluginSummary& s);

// "builtin-plugins" in the resource folder.
Result<std::filesystem::path, Error> builtin_root();
Result<manifest::Manifest, Error> read_manifest(const std::filesystem::path& folder);

// Ascending by id; an unlistable folder is an empty set, a bad manifest is skipped.
Result<std::vector<BuiltinPluginSummary>, Error> list_builtin_impl(PluginState& state,
                                                                   const Result<std::filesystem::path, Error>& root);
Result<commands::PluginSummary, Error> install_builtin_impl(PluginState& state,
                                                            const Result<std::filesystem::path, Error>& root,
                                                            std::string_view id, std::vector<std::string> authorized);

}  // namespace lorvix::plugin::builtin
