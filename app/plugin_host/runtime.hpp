// The plugin runtime: compiled plugin backends kept per (plugin, library),
// remembered compile failures, the application-version gate, and the hook
// chains that pass one JSON document through every enabled plugin that
// declares a hook, while developer mode is on.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/sharded_map.hpp"
#include "app/plugin/hooks.hpp"
#include "app/plugin_host/host.hpp"
#include "app/plugin/state.hpp"
#include "app/plugin_host/wasm_engine.hpp"
#include "core/base/result.hpp"

namespace lorvix::plugin::runtime {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The first three "."-separated pieces, each an optional "+" and digits;
// later pieces are ignored.
std::optional<Version> parse_version(std::string_view text);
// Whether this build's version is at least `min_app_version`.
bool app_version_satisfies(std::string_view min_app_version);

// "question.beforeSave" → "question_before_save".
std::string hook_to_export_fn(std::string_view hook);

class PluginRuntime {
 public:
  // Compiles the entry's backend for `library` unless it is compiled, or its
  // failure remembered; the failure is of kind manifest (not_found once the
  // plugin is uninstalled).
  Result<void, Error> ensure_compiled(const RegistryEntry& entry, const std::filesystem::path& library,
                               const std::filesystem::path& plugins_root, const host::Services& services);
  // Forgets the plugin's backends and failures for every library.
  void evict(std::string_view id);
  // The gate of the plugin's own files, made open on first use.
  std::shared_ptr<host::StoreGate> store_gate(std::string_view id);
  // For uninstalling: closes the plugin's files (after an access in
  // progress), evicts it, waiting for a call running now, and compiles it no
  // more, until reinstate.
  void retire(std::string_view id);
  // For installing it again: its gate open again, and its backends compile.
  void reinstate(std::string_view id);

  // Calls `export_name` of the compiled backend with `input`, holding the
  // key's shard for the call; none when nothing is compiled for the key.
  std::optional<Result<std::string, wasm::Error>> call(std::string_view id, const std::filesystem::path& library,
                                                        std::string_view export_name, std::string_view input);

  std::size_t compiled_count() const { return compiled_.size(); }

 private:
  struct Compiled {
    std::shared_ptr<wasm::Engine> engine;
    host::HostContext context;
  };
  ShardedMap<Compiled> compiled_;
  ShardedMap<Error> failed_;
  std::mutex gates_mu_;
  std::map<std::string, std::shared_ptr<host::StoreGate>, std::less<>> gates_;  // guarded by gates_mu_
};

// The state's runtime, made on first use.
PluginRuntime& of(PluginState& state);

}  // namespace lorvix::plugin::runtime

namespace lorvix::plugin {

// The hook chain. With developer mode off it answers `input` and touches
// nothing; otherwise each selected plugin gets the previous one's text, and
// the last text is parsed once. A plugin that fails to compile is skipped
// with a warning; a failing call fails the chain.
Result<nlohmann::json, Error> run_hooks(PluginState& state, std::string_view hook,
                                        const std::filesystem::path& library, const nlohmann::json& input,
                                        const host::Services& services);
Result<std::string, Error> run_hooks_extract_field(PluginState& state, std::string_view hook,
                                                   const std::filesystem::path& library, const nlohmann::json& input,
                                                   std::string_view field, const host::Services& services);

// The hook runner of the application: the plugin state it finds (none: every
// hook answers its input) and the host services the joining layer gives.
class RuntimeHooks final : public HookRunner {
 public:
  using StateSource = std::function<std::shared_ptr<PluginState>()>;
  RuntimeHooks(StateSource state, host::Services services);

  Result<nlohmann::json, Error> run_hooks(std::string_view hook, const std::filesystem::path& library,
                                          const nlohmann::json& payload) override;

 private:
  StateSource state_;
  host::Services services_;
};

}  // namespace lorvix::plugin
