/*
 * Builds the reply of the ai_get_settings command from the library's settings and the state of
 * each provider's key pool. The command handler looks up the runtime and hands over to
 * ai_get_settings, which runs the blocking builder through run_ai_blocking. The builder reads the
 * pools in bounded parallel batches, then merges the results in one loop, so the maps need no
 * lock. An unreadable pool ends up as a flag and a warning instead of failing the reply.
 */
#include "app/ai/settings_view.hpp"

#include <optional>
#include <vector>

#include "app/ai/command_helpers.hpp"
#include "app/ai/custom_provider.hpp"
#include "app/ai/key.hpp"
#include "app/base/bounded_parallel_map.hpp"
#include "app/commands/registry.hpp"
#include "app/logging/log.hpp"

namespace lorvix::ai::commands {

namespace {

using types::Provider;
using Kind = Provider::Kind;

struct PoolState {
  std::string ident;
  std::size_t count = 0;
  bool failed = false;
};

// Keeps three outcomes apart: a failed read sets the flag and leaves the count at 0, no stored
// pool gives 0 without the flag, and a stored pool gives its size.
PoolState read_pool_state(const Provider& provider) {
  PoolState state{.ident = provider.ident()};
  auto pool = key::read_key_pool(provider);
  if (!pool) {
    log::warn("lorvix::ai::commands",
              "[ai::commands] key 池读取失败，面板将提示无法读取已存 key：" + pool.error().text(),
              {{"provider", state.ident}});
    state.failed = true;
  } else if (*pool) {
    state.count = (*pool)->size();
  }
  return state;
}

}  // namespace

// The ordered object keeps the insertion order, so moving these lines changes the text of the
// reply.
void to_json(nlohmann::ordered_json& j, const AiPanelState& s) {
  j = nlohmann::ordered_json::object();
  j["settings"] = s.settings;
  j["keys_present"] = s.keys_present;
  j["key_counts"] = s.key_counts;
  j["key_errors"] = s.key_errors;
  j["ollama"] = nullptr;
  j["lmstudio"] = nullptr;
}

AiPanelState ai_get_settings_blocking(const std::filesystem::path& root, runtime::Runtime* rt) {
  AiPanelState panel{.settings = consent::load_or_default(root)};
  std::vector<Provider> providers;
  for (Kind kind : {Kind::OpenAi, Kind::Anthropic, Kind::Gemini, Kind::DeepSeek, Kind::Qwen, Kind::Zhipu, Kind::KimiCn,
                    Kind::KimiIntl, Kind::MiLm, Kind::LmStudio})
    providers.push_back(Provider::of(kind));
  for (auto& config : custom_provider::list(root)) providers.push_back(Provider::custom(std::move(config.name)));

  // The tasks share `providers` by reference and only read it; the list must be complete before
  // this call.
  auto states = import::concurrency::bounded_parallel_map(
      rt, providers.size(), kPoolReadBatch, [&](std::size_t i) { return read_pool_state(providers[i]); });
  for (const auto& s : states) {  // a later provider with the same ident wins
    panel.keys_present[s.ident] = s.count > 0;
    panel.key_counts[s.ident] = s.count;
    panel.key_errors[s.ident] = s.failed;
  }
  return panel;
}

Result<AiPanelState, AppError> ai_get_settings(const std::filesystem::path& root, runtime::Runtime* rt) {
  return run_ai_blocking("读取 AI 设置", [&]() -> Result<AiPanelState, AppError> { return ai_get_settings_blocking(root, rt); },
                         rt);
}

}  // namespace lorvix::ai::commands

namespace lorvix::commands {

void register_settings_view_commands(Registry& registry) {
  registry.add("ai_get_settings", Mode::Async, {"lib_path"}, [](AppHandle& app, const std::string& lib_path) {
    return ai::commands::ai_get_settings(lib_path, app.states.find<runtime::Runtime>());
  });
}

}  // namespace lorvix::commands
