// The plugin host as the rest of the application reaches it: the installed
// plugins (the registry, kept in "registry.json" in the plugins root), the
// runtime of their backends and the developer-mode switch.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugin/error.hpp"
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
  // An id that is not registered is no error.
  void remove(std::string_view id);
  const RegistryEntry* get(std::string_view id) const;
  // All entries, by id in byte order.
  std::vector<const RegistryEntry*> list() const;
  // The enabled entries whose backend declares `hook`, by install folder.
  std::vector<const RegistryEntry*> enabled_with_hook(std::string_view hook) const;
  // Writes "registry.json" into `plugins_root` (created when missing); the
  // failure is of kind io and leaves the previous file.
  Result<void, Error> save(const std::filesystem::path& plugins_root) const;

 private:
  std::map<std::string, RegistryEntry, std::less<>> entries_;
};

namespace runtime {
// The caches of compiled backends. The plugin host, which sits above the
// areas whose hooks it runs, defines it and makes it on first use.
class PluginRuntime;
}  // namespace runtime
using runtime::PluginRuntime;

struct PluginState {
  explicit PluginState(std::filesystem::path root, PluginRegistry initial = {})
      : plugins_root(std::move(root)), registry(std::move(initial)) {}

  // No plugins, a fresh runtime, developer mode off.
  static std::shared_ptr<PluginState> empty(std::filesystem::path plugins_root);

  // A copy of the entry, taken under the registry lock; the failure is the
  // lock's, or not_found "插件 {id} 未安装".
  Result<RegistryEntry, Error> entry(std::string_view id);

  const std::filesystem::path plugins_root;
  PoisonMutex<PluginRegistry> registry;
  // Made once by runtime::of (the plugin host); held here for the state's life.
  std::once_flag runtime_once;
  std::shared_ptr<PluginRuntime> runtime;
  // Developer mode: hooks run, and plugin lists, installation and panels open, only while on.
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
