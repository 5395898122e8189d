// What the AI settings screen shows when it opens: the merged settings and,
// per provider, whether keys are stored, how many, and whether they could be
// read. Never a key value; never a failure for bad settings or pools.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/ai/consent.hpp"
#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::commands {

// Pools of different providers are read side by side, this many at a time.
inline constexpr std::size_t kPoolReadBatch = 16;

struct AiPanelState {
  consent::AiSettings settings;
  std::map<std::string, bool> keys_present;
  std::map<std::string, std::size_t> key_counts;
  std::map<std::string, bool> key_errors;
  // "ollama" and "lmstudio" are always null here; detection fills them elsewhere.
};

void to_json(nlohmann::ordered_json& j, const AiPanelState& s);

// The built-in providers without Ollama, then the library's custom ones; the
// key pools are read in parallel on `rt`'s pool (on this thread without one).
AiPanelState ai_get_settings_blocking(const std::filesystem::path& root, runtime::Runtime* rt = nullptr);

Result<AiPanelState, AppError> ai_get_settings(const std::filesystem::path& root, runtime::Runtime* rt);

}  // namespace lorvix::ai::commands

namespace lorvix::commands {
class Registry;
// ai_get_settings.
void register_settings_view_commands(Registry& registry);
}  // namespace lorvix::commands
