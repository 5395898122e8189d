/*
 * Carries out the plugin commands: installing, listing, switching on and off, uninstalling, and
 * serving calls from a plugin's panel. An installation is prepared in a staging folder, swapped in
 * by renames while the plugin's store gate is held, and entered in the registry last. Registry
 * changes are made and saved under the registry lock, and the runtime is told to drop or readmit
 * the id along with them. A panel call passes developer mode, enabled state and permission before
 * it reaches a host function. register_plugin_commands binds all this to command names and
 * converts the errors.
 */
#include "app/plugin_host/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "app/base/asset_scope.hpp"
#include "app/base/os/file.hpp"
#include "app/logging/log.hpp"
#include "app/plugin_host/builtin.hpp"
#include "app/plugin_host/runtime.hpp"
#include "app/base/version.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::plugin::commands {

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::plugin";
constexpr unsigned char kWasmMagic[4] = {0x00, 0x61, 0x73, 0x6D};

// A function-local static is created on first use, so it is ready whatever the order in which
// other files initialise.
std::mutex& swap_hook_mutex() {
  static std::mutex m;
  return m;
}
// Empty unless test_hooks::set_swap_rename has filled it; access goes through the mutex above.
std::function<os::IoResult<>(const fs::path&, const fs::path&)>& swap_hook() {
  static std::function<os::IoResult<>(const fs::path&, const fs::path&)> hook;
  return hook;
}

// The second rename of the installation's swap, which a test can replace to make it fail.
os::IoResult<> swap_rename(const fs::path& from, const fs::path& to) {
  std::function<os::IoResult<>(const fs::path&, const fs::path&)> hook;
  {
    std::lock_guard lock(swap_hook_mutex());
    // Copied under the mutex and called outside it, so a hook may replace itself while running
    // without blocking on the mutex or destroying the function being executed.
    hook = swap_hook();
  }
  if (hook) return hook(from, to);
  return os::rename_new(from, to);
}

// Looks at the entry itself, so a link whose target is gone still counts as present. Following
// links would miss it, and a later rename would meet a name believed free.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Returns the error text, with an empty string for success. A path that does not exist is a
// success, so callers can clear leftovers without looking first.
std::string remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec ? os::IoError::from_code(ec).message : std::string();
}

// Gives a failed lock the plugin error type, so callers can use TRY. On success the guard is moved
// out, and the lock lasts as long as the caller's variable.
template <class T>
Result<T, Error> locked(Result<T, AppError> r) {
  if (!r) return fail(Error::lock(r.error()));
  return std::move(*r);
}

// The backend's health at installation: none, or why it cannot be loaded.
std::optional<std::string> check_backend(const fs::path& target, const manifest::Manifest& m) {
  if (!m.backend) return std::nullopt;
  const std::string& rel = m.backend->wasm;
  const fs::path file = target / rel;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fmt::format("声明的 wasm 文件 {} 在安装目录中不存在", rel);
  // A file of exactly the limit still passes. The size is looked at before the file is opened.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxBackendBytes)
    return fmt::format("声明的 wasm 文件 {} 体积 {} 字节超出上限 {} 字节", rel, st.st_size, kMaxBackendBytes);
  auto fd = os::open_regular(file);
  if (!fd) return fmt::format("声明的 wasm 文件 {} 读取失败：{}", rel, fd.error().message);
  unsigned char head[4];
  std::size_t got = 0;
  // read may deliver fewer bytes than asked for, so the loop collects until it has four and
  // repeats an interrupted call. A file of three bytes gives 3 and then 0, which is reported as
  // too short.
  while (got < sizeof head) {
    const ssize_t n = ::read(fd->get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::format("声明的 wasm 文件 {} 读取失败：{}", rel, os::errno_text(errno));
    if (n == 0) return fmt::format("声明的 wasm 文件 {} 读取失败：{}", rel, "文件不足 4 字节");
    got += static_cast<std::size_t>(n);
  }
  if (!std::equal(std::begin(head), std::end(head), std::begin(kWasmMagic)))
    return fmt::format("声明的 wasm 文件 {} 不是合法的 WASM 二进制（文件头不匹配）", rel);
  // Just the size and the first four bytes have been examined. A damaged module with a proper
  // header passes here and is found out when list_plugins compiles it.
  return std::nullopt;
}

// Moves the data files that `carried` names from `staging` back into
// `target`; false when one stayed behind in `staging`.
bool move_back(const std::vector<std::string_view>& carried, const fs::path& staging, const fs::path& target) {
  // Goes on after a failure so that the other files still get back; the result tells the caller
  // whether staging may be deleted.
  bool all = true;
  for (std::string_view name : carried) {
    if (auto back = os::rename_synced(staging / name, target / name); !back) {
      all = false;
      log::warn(kLogTarget, fmt::format("[plugin] 数据文件 {} 移回 {} 失败：{}", name, target.string(),
                                        back.error().message));
    }
  }
  return all;
}

}  // namespace

Result<void, Error> require_dev_mode(const PluginState& state) {
  // Relaxed order is enough, because the flag stands alone and no other data is published through
  // it.
  if (!state.dev_mode.load(std::memory_order_relaxed)) return fail(Error::not_found(std::string(kDevModeOff)));
  return {};
}

void to_json(nlohmann::ordered_json& j, const PluginSummary& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["version"] = s.version;
  j["author"] = s.author;
  j["description"] = s.description;
  j["enabled"] = s.enabled;
  j["hasPanel"] = s.has_panel;
  j["broken"] = s.broken ? nlohmann::ordered_json(*s.broken) : nlohmann::ordered_json(nullptr);
  j["declaredPermissions"] = s.declared_permissions;
  j["authorizedPermissions"] = s.authorized_permissions;
}

// The registry does not store what is wrong with a plugin, so the caller finds that out and passes
// it in.
PluginSummary summarize(const RegistryEntry& e, std::optional<std::string> broken) {
  return PluginSummary{.id = e.manifest.id,
                       .name = e.manifest.name,
                       .version = e.manifest.version,
                       .author = e.manifest.author,
                       .description = e.manifest.description,
                       .enabled = e.enabled,
                       .has_panel = e.manifest.panel.has_value(),
                       .broken = std::move(broken),
                       .declared_permissions = e.manifest.permissions,
                       .authorized_permissions = e.authorized_permissions};
}

// Copies depth first and stops at the first fault. What was copied until then stays, and removing
// it is up to the caller.
Result<void, Error> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(Error::plain(os::IoError::from_code(ec).message));
  auto entries = os::list_dir(source);
  if (!entries) return fail(Error::plain(entries.error().message));
  for (const os::DirEntry& e : *entries) {
    const fs::path to = destination / e.path.filename();
    fs::file_type type = e.type;
    // Some file systems do not give the type while listing. It is then asked for without following
    // links, so that a link is still recognised as one.
    if (type == fs::file_type::unknown) {
      type = fs::symlink_status(e.path, ec).type();
      if (ec) return fail(Error::plain(os::IoError::from_code(ec).message));
    }
    if (type == fs::file_type::directory) {
      TRY(copy_dir_recursive(e.path, to));
    } else if (type == fs::file_type::symlink) {
      // A link could lead out of the package, and copying through it would bring in files from
      // elsewhere. One link, at whatever depth, therefore refuses the whole package.
      return fail(Error::plain(fmt::format("插件包含符号链接（{}），出于安全考虑拒绝安装", e.path.string())));
    } else {
      // Everything else lands here; copy_file itself reports an error for something that is not a
      // regular file, such as a named pipe.
      fs::copy_file(e.path, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail(Error::plain(fmt::format("{}: {}", e.path.string(), os::IoError::from_code(ec).message)));
    }
  }
  return {};
}

// Uses the reader that the installation uses, so a manifest that previews well is judged by the
// same rules when it is installed.
Result<manifest::Manifest, Error> preview_manifest(std::string_view source_dir) {
  return builtin::read_manifest(fs::path(source_dir));
}

// Works in the order copy, close the gate, carry the data files over, swap the folders, open the
// gate, register. The slow copy happens while the old version is still in use. Staging and
// set-aside folders lie in the plugins root next to the target, so that the renames stay within
// one folder. Until the swap succeeds, a failure tries to bring the old folder and its data back,
// and the registry is not changed before that point.
Result<PluginSummary, Error> plugin_install_from_dir_impl(PluginState& state, std::string_view source_dir,
                                                          std::vector<std::string> authorized, PluginSource origin) {
  const fs::path source(source_dir);
  manifest::Manifest m = TRY(builtin::read_manifest(source));
  // Asking for more than the manifest declares is an error here, whereas loading the registry just
  // drops the surplus.
  for (const std::string& p : authorized) {
    if (std::find(m.permissions.begin(), m.permissions.end(), p) == m.permissions.end())
      return fail(Error::manifest(
          fmt::format("前端传入的 authorized_permissions 里的 {} 不在插件声明的 permissions 里", p)));
  }
  const fs::path& root = state.plugins_root;
  const fs::path target = root / m.id;
  {
    std::error_code e1, e2;
    // Canonical paths see through links and "..". If the target is /p/x, the sources /p/x and
    // /p/x/sub are both refused, because the swap would delete the source together with the old
    // version. If the target does not exist there is nothing to compare.
    const fs::path canonical_source = fs::canonical(source, e1);
    if (!e1 && exists_no_follow(target)) {
      const fs::path canonical_target = fs::canonical(target, e2);
      if (!e2 && asset_scope::is_within(canonical_source, canonical_target))
        return fail(Error::manifest("安装源目录不能是已安装目录本身或其子目录"));
    }
  }

  const std::string pid = std::to_string(::getpid());
  // An id has no dot in it, so a name like ".my-plugin.install-staging-123" cannot be the folder
  // of another plugin. The process id keeps two running instances out of each other's staging.
  const fs::path staging = root / fmt::format(".{}.install-staging-{}", m.id, pid);
  (void)remove_tree(staging);
  if (auto copied = copy_dir_recursive(source, staging); !copied) {
    // The failed clean-up is just logged; the caller gets the copy's error, which is the cause.
    if (std::string err = remove_tree(staging); !err.empty())
      log::warn(kLogTarget, fmt::format("[plugin] 安装失败后清理临时目录 {} 也失败（不影响主错误上报）：{}",
                                        staging.string(), err));
    return fail(Error::io("复制插件目录失败：" + copied.error().text()));
  }

  // The plugin's own files are carried over and its folder swapped with no
  // access to them in between: a panel's or a hook's write in the meantime
  // would land in the folder that goes (or make it again in the new one's
  // place). Accesses wait, then find the carried files in the new folder.
  const std::shared_ptr<host::StoreGate> gate = runtime::of(state).store_gate(m.id);
  std::unique_lock no_access(gate->mutex);

  // The data files belong to the installation: the old ones win over the package's.
  std::vector<std::string_view> carried;
  for (std::string_view name : kDataFiles) {
    // Nothing to carry for this name, as in a first installation; a file the package brings under
    // it then stays.
    if (!exists_no_follow(target / name)) continue;
    (void)remove_tree(staging / name);
    // If the second name fails, `carried` holds just the first, and that one is moved back into
    // the target.
    if (auto moved = os::rename_synced(target / name, staging / name); !moved) {
      // A data file that could not go back stays with the staging folder rather than be deleted.
      if (!move_back(carried, staging, target)) {
        log::warn(kLogTarget, fmt::format("[plugin] 临时目录 {} 中仍有插件数据文件，已保留", staging.string()));
      } else if (std::string err = remove_tree(staging); !err.empty())
        log::warn(kLogTarget, fmt::format("[plugin] 数据文件迁移失败后清理临时目录 {} 也失败（不影响主错误上报）：{}",
                                          staging.string(), err));
      return fail(Error::io(fmt::format("迁移插件数据文件 {} 失败，已中止安装（旧安装未受影响）：{}", name,
                                        moved.error().message)));
    }
    // Noted after the move has succeeded, so that move_back handles nothing but files that came
    // from the old folder.
    carried.push_back(name);
  }

  // The old folder goes aside, not away, until the new one is in place: a
  // failed swap puts it back with its data and the plugin keeps working.
  auto swap_failed = [&](const std::string& why) {
    return fail(Error::io(
        fmt::format("安装目录交换失败（新版本已拷贝在临时目录 {}，请手动清理）：{}", staging.string(), why)));
  };
  const fs::path aside = root / fmt::format(".{}.install-old-{}", m.id, pid);
  // Remembered now, because after the swap the target exists in either case. It decides whether
  // there is an old folder to restore or to remove.
  const bool had_target = exists_no_follow(target);
  if (had_target) {
    (void)remove_tree(aside);
    if (auto moved = os::rename_new(target, aside); !moved) {
      // The old folder has not moved, so its data files can go straight back into it.
      move_back(carried, staging, target);
      return swap_failed(moved.error().message);
    }
  }
  if (auto placed = swap_rename(staging, target); !placed) {
    // The old folder has to return before move_back runs, since that renames the data files into
    // the target. The other way round they would have no folder to go to.
    if (had_target) {
      if (auto back = os::rename_new(aside, target); !back)
        log::warn(kLogTarget, fmt::format("[plugin] 安装目录交换失败后旧版本 {} 移回失败：{}", aside.string(),
                                          back.error().message));
    }
    move_back(carried, staging, target);
    return swap_failed(placed.error().message);
  }
  // The new version is in place by now, so a removal that fails does not fail the installation.
  if (had_target) (void)remove_tree(aside);
  // Opened before the registry lock is taken below, so this function does not hold the gate while
  // it waits for that lock.
  no_access.unlock();

  // A backend that cannot be loaded does not undo the installation. The plugin is registered and
  // enabled, and the reason travels in the summary's broken field.
  std::optional<std::string> broken = check_backend(target, m);
  RegistryEntry entry{.manifest = std::move(m),
                      .authorized_permissions = std::move(authorized),
                      .install_dir = target,
                      .enabled = true,
                      .source = origin};
  // Made now, because the entry is moved into the registry below.
  PluginSummary summary = summarize(entry, std::move(broken));
  {
    auto registry = TRY(locked(sync_util::lock_or_report(state.registry)));
    // A copy, since the entry is gone after upsert and the runtime calls still need the id.
    const std::string id = entry.manifest.id;
    registry->upsert(std::move(entry));
    // An uninstall that went through leaves the id retired, so installing it again has to lift
    // that. The eviction after it keeps a module compiled from the old files from being used for
    // the new ones.
    runtime::of(state).reinstate(id);
    runtime::of(state).evict(id);
    TRY(registry->save(root));
  }
  return summary;
}

Result<std::vector<PluginSummary>, Error> list_plugins(PluginState& state, const fs::path& library,
                                                       const host::Services& services) {
  std::vector<RegistryEntry> entries;
  {
    auto registry = TRY(locked(sync_util::lock_or_report(state.registry)));
    // Copied out so that the lock is free during the compilation below, which may take long.
    for (const RegistryEntry* e : registry->list()) entries.push_back(*e);
  }
  std::vector<PluginSummary> out;
  out.reserve(entries.size());
  for (const RegistryEntry& e : entries) {
    std::optional<std::string> broken;
    // Checked before compiling: a plugin that needs a newer application is reported as such and
    // its module is not compiled.
    if (!runtime::app_version_satisfies(e.manifest.min_app_version)) {
      broken = fmt::format("需要 App 版本 >= {}，当前版本 {}", e.manifest.min_app_version, app::version());
    } else if (e.enabled && e.manifest.backend) {
      if (auto compiled = runtime::of(state).ensure_compiled(e, library, state.plugins_root, services); !compiled)
        broken = compiled.error().text();
    }
    out.push_back(summarize(e, std::move(broken)));
  }
  return out;
}

// Lookup, change and save happen under one lock, so no other change can come in between and be
// overwritten.
Result<void, Error> set_enabled(PluginState& state, std::string_view id, bool enabled) {
  auto registry = TRY(locked(sync_util::lock_or_report(state.registry)));
  const RegistryEntry* found = registry->get(id);
  if (!found) return fail(Error::not_found(fmt::format("插件 {} 未安装", id)));
  // The registry hands out const entries, so a changed copy is put back under the same id.
  RegistryEntry copy = *found;
  copy.enabled = enabled;
  registry->upsert(std::move(copy));
  return registry->save(state.plugins_root);
}

// Goes in the order retire, delete the folder, remove the entry, save. The registry lock is held
// throughout, so the id cannot be registered anew halfway. An id that is not installed is no
// failure: nothing is deleted and the registry is saved unchanged.
Result<void, Error> uninstall(PluginState& state, std::string_view id) {
  auto registry = TRY(locked(sync_util::lock_or_report(state.registry)));
  runtime::PluginRuntime& rt = runtime::of(state);
  // Its files close and a hook of it still running ends before its folder
  // goes: a store opened after that would make the folder again.
  rt.retire(id);
  if (const RegistryEntry* found = registry->get(id)) {
    if (std::string err = remove_tree(found->install_dir); !err.empty()) {
      // The plugin stays registered after a failed deletion, so the retirement has to be taken
      // back.
      rt.reinstate(id);
      return fail(Error::io(fmt::format("卸载 {} 时删除安装目录 {} 失败，插件仍保持安装：{}", id,
                                        found->install_dir.string(), err)));
    }
  }
  // Done after the folder is gone. As long as deleting fails, the entry remains and the
  // uninstallation can be tried again.
  registry->remove(id);
  return registry->save(state.plugins_root);
}

Result<std::string, Error> panel_entry_path(PluginState& state, std::string_view id) {
  TRY(require_dev_mode(state));
  RegistryEntry e = TRY(state.entry(id));
  if (!e.manifest.panel) return fail(Error::not_found(fmt::format("插件 {} 没有 panel 声明", id)));
  // A view into the local copy `e`, which lives until the address has been put together.
  std::string_view entry = e.manifest.panel->entry;
  while (entry.starts_with('/')) entry.remove_prefix(1);
  // For the id "my-plugin" and the entry "ui/index.html" the path part becomes
  // "/my-plugin/ui/index.html".
  return fmt::format("{}://{}/{}/{}", kPanelScheme, kPanelHost, id, entry);
}

namespace plugin_panel_invoke_detail {

// Nothing is converted: a missing field, a number such as {"key": 5} and parameters that are not
// an object all end in the same error.
Result<std::string, Error> require_str(const nlohmann::json& params, std::string_view name) {
  if (params.is_object()) {
    auto it = params.find(name);
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return fail(Error::trap(fmt::format("参数缺少字符串字段 {}", name)));
}

}  // namespace plugin_panel_invoke_detail

namespace {

// Has to list the same methods as run_method. A method missing here maps to "unknown", which is
// none of the four permissions a manifest may declare, so the caller refuses it before it runs.
std::string_view permission_of(std::string_view method) {
  if (method == "kv.get" || method == "kv.set") return "kv.readwrite";
  if (method == "net.fetch") return "net.fetch";
  if (method == "question.read" || method == "question.search") return "question.read";
  if (method == "question.save") return "question.write";
  return "unknown";
}

// Answers with JSON text, which the caller parses; the two writing methods have nothing to return
// and answer an empty object. Required strings are fetched before the host function is called, so
// a missing one has no effect on stored data.
Result<std::string, Error> run_method(const host::HostContext& ctx, std::string_view method, const nlohmann::json& params) {
  using plugin_panel_invoke_detail::require_str;
  if (method == "kv.get") return host::kv_get_checked(ctx, TRY(require_str(params, "key")));
  if (method == "kv.set") {
    const std::string key = TRY(require_str(params, "key"));
    const std::string value = TRY(require_str(params, "value"));
    TRY(host::kv_set_checked(ctx, key, value));
    return std::string("{}");
  }
  if (method == "net.fetch") return host::net_fetch_checked(ctx, TRY(require_str(params, "url")));
  if (method == "question.read") return host::question_get_checked(ctx, TRY(require_str(params, "qid")));
  // The search takes the whole parameter object as text, so its fields are not examined here.
  if (method == "question.search") return host::question_search_checked(ctx, params.dump());
  if (method == "question.save") {
    const std::string qid = TRY(require_str(params, "qid"));
    const std::string content = TRY(require_str(params, "content"));
    TRY(host::question_save_checked(ctx, qid, content));
    return std::string("{}");
  }
  return fail(Error::manifest(fmt::format("未知的面板调用方法 {}", method)));
}

}  // namespace

Result<nlohmann::json, Error> plugin_panel_invoke_impl(PluginState& state, const fs::path& library,
                                                       std::string_view id, std::string_view method,
                                                       const nlohmann::json& params, const host::Services& services) {
  TRY(require_dev_mode(state));
  // A copy, so the registry lock is not held while the method runs, which may include a network
  // request.
  RegistryEntry e = TRY(state.entry(id));
  if (!e.enabled) return fail(Error::not_found(fmt::format("插件 {} 当前已禁用", id)));
  const std::string_view needed = permission_of(method);
  // Tests what was authorized, not what the manifest declares: a declared permission that was not
  // granted is refused.
  if (std::find(e.authorized_permissions.begin(), e.authorized_permissions.end(), needed) ==
      e.authorized_permissions.end())
    return fail(Error::perm_denied(fmt::format("插件 {} 未获得 {} 所需权限", id, method)));
  host::HostContext ctx =
      host::HostContext::for_plugin(state.plugins_root, id, library, e.authorized_permissions, services);
  // The gate that the installation locks, so that the call's store accesses wait while the
  // plugin's folder is being swapped.
  ctx.store_gate = runtime::of(state).store_gate(id);
  const std::string text = TRY(run_method(ctx, method, params));
  // The depth is measured on the text, before parse builds a nested value from it.
  if (!json_strict::nesting_within(text)) return fail(Error::trap("返回值解析失败：嵌套过深"));
  // parse throws on invalid JSON; the exception is turned into an error so that it does not leave
  // this function.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& ex) {
    return fail(Error::trap(fmt::format("返回值解析失败：{}", ex.what())));
  }
}

// Binds the operations to command names. The handlers capture by value, because they are kept in
// the registry after this function has returned.
void register_plugin_commands(lorvix::commands::Registry& registry, host::Services services) {
  using lorvix::commands::Mode;
  auto coded = [](Error e) { return AppError::from(std::move(e)); };
  // The record a step answers, or its error as the command's.
  auto answer = [coded](auto r) -> Result<typename decltype(r)::value_type, AppError> {
    if (!r) return fail(coded(std::move(r).error()));
    return std::move(*r);
  };
  registry.add("plugin_list", Mode::Sync, {"state", "lib_path"},
               [services, answer](PluginState& state, std::string lib_path) {
                 return answer(list_plugins(state, lib_path, services));
               });
  registry.add("plugin_list_builtin", Mode::Sync, {"state"}, [answer](PluginState& state) {
    // The root is worked out anew for each call and passed on as a result, so that
    // list_builtin_impl can word its failure.
    return answer(builtin::list_builtin_impl(state, builtin::builtin_root()));
  });
  registry.add("plugin_preview_manifest", Mode::Sync, {"source_dir"},
               [answer](std::string source_dir) { return answer(preview_manifest(source_dir)); });
  registry.add("plugin_install_from_dir", Mode::Sync, {"state", "source_dir", "authorized_permissions"},
               [answer](PluginState& state, std::string source_dir, std::vector<std::string> authorized) {
                 // The origin is fixed here and is not a parameter, so a caller of this command
                 // cannot install a folder as built-in.
                 return answer(plugin_install_from_dir_impl(state, source_dir, std::move(authorized),
                                                            PluginSource::user));
               });
  registry.add("plugin_install_builtin", Mode::Sync, {"state", "id", "authorized_permissions"},
               [answer](PluginState& state, std::string id, std::vector<std::string> authorized) {
                 return answer(builtin::install_builtin_impl(state, builtin::builtin_root(), id, std::move(authorized)));
               });
  registry.add("plugin_enable", Mode::Sync, {"state", "plugin_id"},
               [coded](PluginState& state, std::string plugin_id) -> Result<void, AppError> {
                 if (auto r = set_enabled(state, plugin_id, true); !r) return fail(coded(r.error()));
                 return {};
               });
  registry.add("plugin_disable", Mode::Sync, {"state", "plugin_id"},
               [coded](PluginState& state, std::string plugin_id) -> Result<void, AppError> {
                 if (auto r = set_enabled(state, plugin_id, false); !r) return fail(coded(r.error()));
                 return {};
               });
  registry.add("plugin_uninstall", Mode::Sync, {"state", "plugin_id"},
               [coded](PluginState& state, std::string plugin_id) -> Result<void, AppError> {
                 if (auto r = uninstall(state, plugin_id); !r) return fail(coded(r.error()));
                 return {};
               });
  registry.add("plugin_panel_entry_path", Mode::Sync, {"state", "plugin_id"},
               [coded](PluginState& state, std::string plugin_id) -> Result<std::string, AppError> {
                 auto p = panel_entry_path(state, plugin_id);
                 if (!p) return fail(coded(p.error()));
                 return std::move(*p);
               });
  // The one asynchronous command in this list, since its methods include a network request.
  registry.add("plugin_panel_invoke", Mode::Async, {"state", "lib_path", "plugin_id", "method", "params"},
               [services, coded](PluginState& state, std::string lib_path, std::string plugin_id, std::string method,
                                 nlohmann::json params) -> Result<nlohmann::json, AppError> {
                 auto r = plugin_panel_invoke_impl(state, lib_path, plugin_id, method, params, services);
                 if (!r) return fail(coded(r.error()));
                 return std::move(*r);
               });
}

namespace test_hooks {

// The hook applies to the whole process until it is replaced; passing an empty function brings the
// real rename back.
void set_swap_rename(std::function<os::IoResult<>(const fs::path& from, const fs::path& to)> rename) {
  std::lock_guard lock(swap_hook_mutex());
  swap_hook() = std::move(rename);
}

}  // namespace test_hooks

}  // namespace lorvix::plugin::commands
