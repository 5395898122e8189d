/*
 * Holds the installed plugins in a map by id, writes them to the registry file and rebuilds them
 * from it at start-up. Loading goes from file text to stored records to checked entries, with each
 * record's manifest parsed again and its folder and permissions derived from the result. A fault
 * in the file as a whole gives an empty registry, while a bad manifest costs just its own record.
 * PluginRegistry does no locking: the pointers it returns lead into the map and are good while the
 * caller holds the lock, which is why PluginState::entry returns a copy.
 */
#include "app/plugin/state.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/logging/log.hpp"
#include "app/storage/sync_util.hpp"

namespace lorvix::plugin {

namespace fs = std::filesystem;

namespace {

// The start-up hook's log targets: its own, and that of single records.
constexpr std::string_view kLogTarget = "lorvix_local_lib::app_setup";
constexpr std::string_view kPluginTarget = "lorvix_local_lib::plugin";


// An unknown word is no error: "Builtin" with a capital simply becomes user, so one odd value does
// not fail the reading.
Result<void> read_source(const json_strict::Value& v, PluginSource& out) {
  std::string text;
  TRY(json_strict::read_value(v, text));
  out = text == "builtin" ? PluginSource::builtin : PluginSource::user;
  return {};
}

// Reads and parses the registry file; none when its metadata cannot be read.
Result<std::optional<RegistryFile>, Error> read_registry_file(const fs::path& file) {
  struct stat st;
  // Whatever makes stat fail counts as having no registry, which load_plugin_state takes without a
  // warning. A file that is there but cannot be read or parsed is an error, and that one is
  // logged.
  if (::stat(file.c_str(), &st) != 0) return std::optional<RegistryFile>{};
  auto text = os::read_text(file);
  if (!text) return fail(Error::io("读 registry.json 失败：" + text.error().message));
  auto parsed = json_strict::read<RegistryFile>(*text);
  if (!parsed) return fail(Error::io("registry.json 解析失败：" + parsed.error()));
  return std::optional(std::move(*parsed));
}

// Turns stored records into entries. When two records carry the same manifest id the later one
// stays, since upsert replaces.
PluginRegistry registry_from(RegistryFile file, const fs::path& root) {
  PluginRegistry registry;
  for (auto& record : file.entries) {
    // The manifest is stored as JSON text inside the record and passes the same checks as one from
    // a package, so the id used for the folder below has only lower-case letters, digits and
    // hyphens.
    auto manifest = manifest::parse_manifest(record.manifest_json);
    if (!manifest) {
      log::warn(kPluginTarget,
                "[plugin] registry.json 中一条插件记录 manifest 解析失败，跳过该条目（其余插件不受影响）：" +
                    manifest.error().text());
      continue;
    }
    RegistryEntry entry;
    // Keeps the rule that authorized permissions are a subset of the declared ones. With
    // "kv.readwrite" declared, a stored list of "kv.readwrite" and "net.fetch" keeps the first and
    // logs the second.
    for (auto& p : record.authorized_permissions) {
      if (std::find(manifest->permissions.begin(), manifest->permissions.end(), p) != manifest->permissions.end()) {
        entry.authorized_permissions.push_back(std::move(p));
      } else {
        log::warn(kPluginTarget,
                  fmt::format("[plugin] 插件 {} 的 authorized_permissions 里的 {} 未在 manifest.permissions 中声明，已丢弃",
                              manifest->id, p));
      }
    }
    // The stored install_dir is not trusted: a plugin lives in the folder named by its id.
    entry.install_dir = root / manifest->id;
    entry.enabled = record.enabled;
    entry.source = record.source;
    // Moved last, because the permission loop and the folder above still read from it.
    entry.manifest = std::move(*manifest);
    registry.upsert(std::move(entry));
  }
  return registry;
}

}  // namespace

void PluginRegistry::upsert(RegistryEntry entry) {
  // The key needs its own copy of the id, since the entry holding it is moved into the map on the
  // next line.
  std::string id = entry.manifest.id;
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

const RegistryEntry* PluginRegistry::get(std::string_view id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

void PluginRegistry::remove(std::string_view id) {
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

std::vector<const RegistryEntry*> PluginRegistry::enabled_with_hook(std::string_view hook) const {
  std::vector<const RegistryEntry*> out;
  for (const auto& [id, entry] : entries_) {
    // A plugin with just a panel has no hooks to search; the test also guards the dereference that
    // follows.
    if (!entry.enabled || !entry.manifest.backend) continue;
    const auto& hooks = entry.manifest.backend->hooks;
    if (std::find(hooks.begin(), hooks.end(), hook) != hooks.end()) out.push_back(&entry);
  }
  // fs::path compares component by component.
  std::stable_sort(out.begin(), out.end(),
                   [](const RegistryEntry* a, const RegistryEntry* b) { return a->install_dir < b->install_dir; });
  return out;
}

Result<void, Error> PluginRegistry::save(const fs::path& plugins_root) const {
  std::error_code ec;
  // An existing folder sets no error here, so repeated saves pass.
  fs::create_directories(plugins_root, ec);
  if (ec) return fail(Error::io("创建插件目录失败：" + ec.message()));
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& [id, entry] : entries_) {  // the map keeps ids in byte order
    // ordered_json keeps insertion order, so the order of these keys is the layout of the file.
    entries.push_back(nlohmann::ordered_json{
        {"manifest_json", manifest::write_manifest(entry.manifest)},
        {"enabled", entry.enabled},
        {"authorized_permissions", entry.authorized_permissions},
        {"install_dir", entry.install_dir.string()},
        {"source", entry.source == PluginSource::builtin ? "builtin" : "user"},
    });
  }
  std::string text;
  // dump throws on a string that is not valid UTF-8, which a folder path may contain. The whole
  // text is made before the file is touched, so such a failure leaves the old file as it was.
  try {
    text = nlohmann::ordered_json{{"entries", std::move(entries)}}.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::io(std::string("序列化 registry.json 失败：") + e.what()));
  }
  if (auto written = os::atomic_write(plugins_root / kRegistryFile, text); !written)
    return fail(Error::io("写 registry.json 失败：" + written.error().message));
  return {};
}

std::vector<const RegistryEntry*> PluginRegistry::list() const {
  std::vector<const RegistryEntry*> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(&entry);
  return out;
}

std::shared_ptr<PluginState> PluginState::empty(std::filesystem::path plugins_root) {
  return std::make_shared<PluginState>(std::move(plugins_root));
}

Result<RegistryEntry, Error> PluginState::entry(std::string_view id) {
  auto locked = sync_util::lock_or_report(registry);
  if (!locked) return fail(Error::lock(locked.error()));
  const RegistryEntry* found = (*locked)->get(id);
  if (!found) return fail(Error::not_found(fmt::format("插件 {} 未安装", id)));
  // Copied while the lock is still held; after that another thread may replace or remove what the
  // pointer refers to.
  return *found;
}

Result<void> read_value(const json_strict::Value& v, RegistryFileEntry& out) {
  json_strict::ObjectReader r(v, "struct RegistryFileEntry");
  r.accept_array();
  // The manifest stays plain text at this stage, so a faulty one does not fail the file and is
  // left to registry_from.
  r.required("manifest_json", out.manifest_json);
  r.required("authorized_permissions", out.authorized_permissions);
  r.required("install_dir", out.install_dir);
  r.required("enabled", out.enabled);
  r.optional("source", out.source, read_source);
  return r.finish();
}

Result<void> read_value(const json_strict::Value& v, RegistryFile& out) {
  json_strict::ObjectReader r(v, "struct RegistryFile");
  r.accept_array();
  r.optional("entries", out.entries);
  return r.finish();
}

std::shared_ptr<PluginState> load_plugin_state(const Result<fs::path>& data_dir) {
  if (!data_dir) {
    log::warn(kLogTarget, "[plugin] 获取 app_data_dir 失败，插件系统本次降级为空状态：" + data_dir.error());
    // Without a data folder there is nothing to join to, so the root is the bare relative path
    // "plugins".
    return PluginState::empty("plugins");
  }
  const fs::path root = *data_dir / "plugins";
  auto file = read_registry_file(root / kRegistryFile);
  if (!file) {
    log::warn(kLogTarget, "[plugin] 初始化插件状态失败，插件系统本次降级为空状态：" + file.error().text());
    return PluginState::empty(root);
  }
  if (!*file) return PluginState::empty(root);
  return std::make_shared<PluginState>(root, registry_from(std::move(**file), root));
}

}  // namespace lorvix::plugin
