// Test fixture of plugin tests: a temporary plugins root into which the WAT
// test plugins (built by wat2wasm into <build>/test-plugins) are installed
// as registry entries.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/plugin/state.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::plugin_testing {

inline std::filesystem::path wasm(std::string_view name) {
  return std::filesystem::path(LORVIX_BINARY_DIR) / "test-plugins" / (std::string(name) + ".wasm");
}

struct PluginsRoot {
  test_support::TempDir dir;
  std::filesystem::path root = dir.path() / "plugins";

  // The plugin `id` with the test module `module` as its backend "plugin.wasm".
  plugin::RegistryEntry install(std::string_view id, std::string_view module, std::vector<std::string> hooks,
                                std::vector<std::string> permissions = {}, std::string min_app_version = "0.1.0",
                                bool enabled = true) const {
    plugin::RegistryEntry e;
    e.manifest.id = std::string(id);
    e.manifest.name = std::string(id);
    e.manifest.version = "1.0.0";
    e.manifest.min_app_version = std::move(min_app_version);
    e.manifest.backend = plugin::manifest::BackendSpec{"plugin.wasm", std::move(hooks)};
    e.manifest.permissions = permissions;
    e.authorized_permissions = std::move(permissions);
    e.install_dir = root / std::string(id);
    e.enabled = enabled;
    std::filesystem::create_directories(e.install_dir);
    std::filesystem::copy_file(wasm(module), e.install_dir / "plugin.wasm",
                               std::filesystem::copy_options::overwrite_existing);
    return e;
  }
  void install_into(plugin::PluginState& state, std::string_view id, std::string_view module,
                    std::vector<std::string> hooks, std::vector<std::string> permissions = {},
                    std::string min_app_version = "0.1.0", bool enabled = true) const {
    auto registry = state.registry.lock_or_recover();
    registry->upsert(install(id, module, std::move(hooks), std::move(permissions), std::move(min_app_version), enabled));
  }
  // A fresh state on this root, developer mode on.
  std::shared_ptr<plugin::PluginState> state() const {
    auto s = plugin::PluginState::empty(root);
    s->dev_mode = true;
    return s;
  }
};

}  // namespace lorvix::plugin_testing
