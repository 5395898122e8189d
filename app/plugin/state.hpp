// The plugin host as the rest of the application reaches it: the installed
// plugins (the registry, kept in "registry.json" in the plugins root), the
// runtime of their backends and the developer-mode switch. Until the host
// itself is built the runtime holds no compiled plugin.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugin/manifest.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::plugin {

inline constexpr const char* kRegistryFile = "registry.json";

enum class PluginSource { builtin, user };

// One installed plugin.
struct RegistryEntry {
  manifest::Manifest manifest;
  std::vector<std::string> authorized_permissions;  // a subset of manifest.permissions
  std::filesystem::path install_dir;                // the plugins root joined with the id
  bool enabled = false;
  PluginSource source = PluginSource::user;
};

// Installed plugins by manifest id. Callers hold the state's lock.
class PluginRegistry {
 public:
  // Replaces an entry with the same id.
  void upsert(RegistryEntry entry);
  const RegistryEntry* get(std::string_view id) const;
  // All entries, by id in byte order.
  std::vector<const RegistryEntry*> list() const;

 private:
  std::map<std::string, RegistryEntry, std::less<>> entries_;
};

namespace runtime {
// Caches of compiled plugin backends; empty until the plugin host is built.
class PluginRuntime {};
}  // namespace runtime
using runtime::PluginRuntime;

struct PluginState {
  explicit PluginState(std::filesystem::path root, PluginRegistry initial = {})
      : plugins_root(std::move(root)), registry(std::move(initial)) {}

  // No plugins, a fresh runtime, developer mode off.
  static std::shared_ptr<PluginState> empty(std::filesystem::path plugins_root);

  const std::filesystem::path plugins_root;
  PoisonMutex<PluginRegistry> registry;
  PluginRuntime runtime;
  // Developer mode: plugin lists, installation and panels only while on.
  std::atomic<bool> dev_mode{false};
};

// One record of "registry.json" as stored.
struct RegistryFileEntry {
  std::string manifest_json;
  std::vector<std::string> authorized_permissions;
  std::string install_dir;
  bool enabled = false;
  PluginSource source = PluginSource::user;  // absent, or any text but "builtin": user
};

struct RegistryFile {
  std::vector<RegistryFileEntry> entries;  // absent: none
};

// The plugin state of the start-up hook: the registry read from
// `<data dir>/plugins/registry.json`. Never fails: without a data folder,
// with an unreadable or invalid file, the registry is empty; a bad record
// is skipped and a permission its manifest does not declare dropped.
std::shared_ptr<PluginState> load_plugin_state(const Result<std::filesystem::path>& data_dir);

Result<void> read_value(const json_strict::Value& v, RegistryFileEntry& out);
// The object {"entries": [...]}, or a one-element array holding the records.
Result<void> read_value(const json_strict::Value& v, RegistryFile& out);

}  // namespace lorvix::plugin
