/*
 * Runs plugin hooks as a chain over one JSON value, each plugin's output being the next one's
 * input. run_hooks picks the enabled plugins from the registry, has them compiled through
 * ensure_compiled and runs them with call. Engines and remembered failures are cached per plugin
 * and library in sharded maps, which evict clears. A gate per plugin id, closed by retire and
 * opened by reinstate, keeps a compilation under way from putting a retired plugin back into the
 * cache. Where locks nest, the shard's is taken first, then the gate's.
 */
#include "app/plugin_host/runtime.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "app/base/version.hpp"
#include "app/logging/log.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::plugin::runtime {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ids hold no NUL, so the pair is read back unambiguously.
std::string key_of(std::string_view id, const fs::path& library) {
  std::string key(id);
  key.push_back('\0');
  key += library.string();
  return key;
}

// A snapshot: the gate may close as soon as the lock is released, which is why ensure_compiled
// asks twice.
bool is_closed(host::StoreGate& gate) {
  std::shared_lock lock(gate.mutex);
  return gate.closed;
}

Error uninstalled(std::string_view id) { return Error::not_found(fmt::format("插件 {} 已卸载", id)); }

// One leading "+" is allowed, then digits alone: "+7" is 7, while "", "-1" and "7a" give none. So
// does a number above 4294967295, which from_chars reports as out of range.
std::optional<std::uint32_t> version_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// The build's version, read up to its first "-" or "+" ("0.7.0-594" is 0.7.0).
Version current_version() {
  std::string_view v = app::version();
  v = v.substr(0, v.find_first_of("-+"));
  return parse_version(v).value_or(Version{});
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3];
  for (auto& part : parts) {
    const std::size_t dot = text.find('.');
    auto piece = version_piece(text.substr(0, dot));
    if (!piece) return std::nullopt;
    part = *piece;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (dot == std::string_view::npos && &part != &parts[2]) return std::nullopt;
  }
  return Version{parts[0], parts[1], parts[2]};
}

// A minimum that does not parse counts as not met.
bool app_version_satisfies(std::string_view min_app_version) {
  auto min = parse_version(min_app_version);
  return min && current_version() >= *min;
}

// Turns the first dot into "_" and each capital after it into "_" plus its lower case:
// "question.beforeSave" becomes "question_before_save". The part before the dot is kept as
// written, later dots stay, and a name without a dot gets a trailing "_", so "init" becomes
// "init_".
std::string hook_to_export_fn(std::string_view hook) {
  const std::size_t dot = hook.find('.');
  std::string out(hook.substr(0, dot));
  out.push_back('_');
  if (dot == std::string_view::npos) return out;
  const std::string_view rest = hook.substr(dot + 1);
  for (std::size_t pos = 0; pos < rest.size();) {
    const utf8::Decoded d = utf8::decode(rest, pos);
    pos += d.length;
    const auto c = static_cast<utf8proc_int32_t>(d.scalar);
    if (!utf8proc_isupper(c)) {
      utf8::append(out, d.scalar);
      continue;
    }
    out.push_back('_');
    if (c == 0x130) {  // the one capital whose lower case is two characters
      out += "i\u0307";
    } else {
      utf8::append(out, static_cast<char32_t>(utf8proc_tolower(c)));
    }
  }
  return out;
}

// Success means that the engine was cached at that moment; evict may drop it before call runs, and
// callers must allow for that. No shard lock is held while compiling, so calls of other plugins go
// on. Two threads may therefore compile the same plugin, and the later to finish replaces the
// earlier engine.
Result<void, Error> PluginRuntime::ensure_compiled(const RegistryEntry& entry, const fs::path& library,
                                            const fs::path& plugins_root, const host::Services& services) {
  const std::string& id = entry.manifest.id;
  const std::string key = key_of(id, library);
  {
    auto& shard = compiled_.shard_for(key);
    std::shared_lock lock(shard.mutex);
    if (shard.map.contains(key)) return {};
  }
  {
    auto& shard = failed_.shard_for(key);
    std::shared_lock lock(shard.mutex);
    if (auto it = shard.map.find(key); it != shard.map.end()) return fail(it->second);
  }
  // The key holds neither version nor file time, so a remembered failure is returned until evict
  // drops it, even if the plugin's files have changed since.
  auto remember = [&](std::string detail) -> Result<void, Error> {
    Error failure = Error::manifest(std::move(detail));
    auto& shard = failed_.shard_for(key);
    std::unique_lock lock(shard.mutex);
    shard.map.insert_or_assign(key, failure);
    return fail(std::move(failure));
  };
  if (!app_version_satisfies(entry.manifest.min_app_version))
    return remember(fmt::format("插件 {} 需要 App 版本 >= {}，当前版本 {}", id, entry.manifest.min_app_version,
                                app::version()));
  if (!entry.manifest.backend) return fail(Error::manifest(fmt::format("插件 {} 无 backend 声明", id)));
  const std::shared_ptr<host::StoreGate> gate = store_gate(id);
  // Not remembered: reinstate opens the gate without clearing failed_, so a stored failure would
  // outlast the retirement.
  if (is_closed(*gate)) return fail(uninstalled(id));

  host::HostContext context =
      host::HostContext::for_plugin(plugins_root, id, library, entry.authorized_permissions, services);
  context.store_gate = gate;
  auto shared = std::make_shared<PoisonMutex<host::HostContext>>(context);  // shares the budget
  // 512 pages of 64 KiB cap the plugin's memory at 32 MiB. The 5000 ms limit is also spelled out
  // as "5s" in the timeout message of run_hooks, so the two must change together.
  auto engine = wasm::Engine::compile(entry.install_dir / entry.manifest.backend->wasm,
                                      host::build_host_functions(std::move(shared)),
                                      wasm::Limits{.max_pages = 512, .time = 5000ms, .clock = services.clock});
  if (!engine) return remember(fmt::format("编译插件 {} 失败：{}", id, engine.error().text));
  // The check covers all declared hooks, not just the one about to run, so one missing export
  // keeps the plugin from being cached at all.
  for (const auto& hook : entry.manifest.backend->hooks) {
    const std::string export_name = hook_to_export_fn(hook);
    if (!engine->exports_hook(export_name))
      return remember(fmt::format("插件 {} 声明了钩子 {}，但 WASM 中未导出对应函数 {}", id, hook, export_name));
  }
  auto& shard = compiled_.shard_for(key);
  std::unique_lock lock(shard.mutex);
  // Retired while it compiled: retire's eviction of this shard comes after.
  if (is_closed(*gate)) return fail(uninstalled(id));
  // The context is kept beside the engine so that call can restart the budget the host functions'
  // copy shares with it.
  shard.map.insert_or_assign(key, Compiled{std::make_shared<wasm::Engine>(std::move(*engine)), std::move(context)});
  return {};
}

// No method here removes a gate, so whoever asks for an id gets the same object and sees it close.
// gates_mu_ guards the lookup, not the gate's own state.
std::shared_ptr<host::StoreGate> PluginRuntime::store_gate(std::string_view id) {
  std::lock_guard lock(gates_mu_);
  auto it = gates_.find(id);
  if (it == gates_.end()) it = gates_.emplace(std::string(id), std::make_shared<host::StoreGate>()).first;
  return it->second;
}

// Closing comes before evicting: the other way round, a compilation finishing in between would
// find the gate open and cache its engine again. The gate's lock is released before evict takes
// the shards', because ensure_compiled takes the gate's lock while holding a shard's, and the
// opposite nesting could deadlock.
void PluginRuntime::retire(std::string_view id) {
  const std::shared_ptr<host::StoreGate> gate = store_gate(id);
  {
    std::unique_lock lock(gate->mutex);
    gate->closed = true;
  }
  evict(id);
}

void PluginRuntime::reinstate(std::string_view id) {
  // The same gate opened again, not a new one: an access that holds the
  // gate must still keep out an installation's swap of the plugin's folder.
  const std::shared_ptr<host::StoreGate> gate = store_gate(id);
  std::unique_lock lock(gate->mutex);
  gate->closed = false;
}

// The NUL ends the id, so evicting "a" leaves "ab" alone. Keys of one id differ by library and may
// lie in different shards, so all shards are visited; one that is busy with a call makes this wait
// until the call ends.
void PluginRuntime::evict(std::string_view id) {
  std::string prefix(id);
  prefix.push_back('\0');
  auto drop = [&prefix](auto& shard) {
    std::unique_lock lock(shard.mutex);
    std::erase_if(shard.map, [&prefix](const auto& kv) { return kv.first.starts_with(prefix); });
  };
  compiled_.for_each_shard(drop);
  failed_.for_each_shard(drop);
}

// An empty optional means that nothing is cached for the key; an error inside it means that the
// call itself failed. Calls in one shard run one after another, even those of different plugins.
std::optional<Result<std::string, wasm::Error>> PluginRuntime::call(std::string_view id, const fs::path& library,
                                                                     std::string_view export_name,
                                                                     std::string_view input) {
  const std::string key = key_of(id, library);
  auto& shard = compiled_.shard_for(key);
  std::unique_lock lock(shard.mutex);  // held for the whole call
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return std::nullopt;
  it->second.context.restart_budget();
  return it->second.engine->call(export_name, input);
}

// Built on first use; threads that arrive together wait for one runtime instead of building two.
PluginRuntime& of(PluginState& state) {
  std::call_once(state.runtime_once, [&state] { state.runtime = std::make_shared<PluginRuntime>(); });
  return *state.runtime;
}

}  // namespace lorvix::plugin::runtime

namespace lorvix::plugin {

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::plugin";

}  // namespace

Result<nlohmann::json, Error> run_hooks(PluginState& state, std::string_view hook,
                                        const std::filesystem::path& library, const nlohmann::json& input,
                                        const host::Services& services) {
  if (!state.dev_mode.load(std::memory_order_relaxed)) return input;
  std::vector<RegistryEntry> selected;
  {
    auto registry = sync_util::lock_or_report(state.registry);
    if (!registry) return fail(Error::lock(registry.error()));
    // Copied, because the pointers lead into the registry, and its lock is dropped before
    // compiling and calling, which can take seconds per plugin.
    for (const RegistryEntry* e : (*registry)->enabled_with_hook(hook)) selected.push_back(*e);
  }
  if (selected.empty()) return input;

  runtime::PluginRuntime& rt = runtime::of(state);
  const std::string export_name = runtime::hook_to_export_fn(hook);
  std::string current = input.dump();
  for (const RegistryEntry& entry : selected) {
    const std::string& id = entry.manifest.id;
    if (auto compiled = rt.ensure_compiled(entry, library, state.plugins_root, services); !compiled) {
      log::warn(kLogTarget,
                fmt::format("[plugin] 插件 {} 声明了钩子 {} 但编译/校验失败，跳过（不影响其它插件与本次操作）：{}", id,
                            hook, compiled.error().text()));
      continue;
    }
    TRY(rt.ensure_compiled(entry, library, state.plugins_root, services));
    auto called = rt.call(id, library, export_name, current);
    // An engine gone from the cache is expected when the plugin was retired; the chain then goes
    // on with `current` as it stands. With the gate open it is an error.
    if (!called && runtime::is_closed(*rt.store_gate(id))) continue;  // uninstalled meanwhile
    if (!called) return fail(Error::trap(fmt::format("插件 {} 编译缓存丢失", id)));
    if (!*called) {
      // A plugin's own error text, or a host function's, that says
      // "timeout" counts as the time limit too.
      const wasm::Error& failed = called->error();
      const std::string& why = failed.text;
      if (failed.kind == wasm::Error::Kind::timed_out || why.find("timeout") != std::string::npos)
        return fail(Error::timeout(fmt::format("插件 {} 调用 {} 超时（超过 5s）：{}", id, export_name, why)));
      return fail(Error::trap(fmt::format("插件 {} 调用 {} 失败：{}", id, export_name, why)));
    }
    // Text passes from plugin to plugin unparsed; the JSON check below sees the final text alone.
    current = std::move(**called);
  }
  auto parsed = json_strict::parse(current);
  if (!parsed) return fail(Error::trap("插件返回值不是合法 JSON：" + parsed.error().text()));
  return std::move(*parsed);
}

Result<std::string, Error> run_hooks_extract_field(PluginState& state, std::string_view hook,
                                                   const std::filesystem::path& library, const nlohmann::json& input,
                                                   std::string_view field, const host::Services& services) {
  const nlohmann::json out = TRY(run_hooks(state, hook, library, input, services));
  return extract_field(out, field);
}

RuntimeHooks::RuntimeHooks(StateSource state, host::Services services)
    : state_(std::move(state)), services_(std::move(services)) {}

Result<nlohmann::json, Error> RuntimeHooks::run_hooks(std::string_view hook, const std::filesystem::path& library,
                                                      const nlohmann::json& payload) {
  // The shared pointer keeps the state alive for the whole run. With no source, or one that
  // returns null, the payload goes back unchanged.
  std::shared_ptr<PluginState> state = state_ ? state_() : nullptr;
  if (!state) return payload;
  return plugin::run_hooks(*state, hook, library, payload, services_);
}

}  // namespace lorvix::plugin
