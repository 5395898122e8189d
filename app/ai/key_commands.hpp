// The commands of the settings panel that save, clear and check a
// provider's keys, and the local-server detection commands. Keys never
// appear in a reply or an error.
#pragma once

#include <optional>
#include <string>

#include "app/ai/ollama.hpp"
#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::commands {

// Logs a binding that could not be cleared; the caller goes on.
void warn_on_binding_clear_failure(const Result<void>& outcome);

// Replaces the pool (clears it for a text without keys), then drops the
// endpoint binding so that the new key binds afresh.
Result<void, AppError> ai_set_key(const types::Provider& provider, const std::string& key, runtime::Runtime* rt);
Result<void, AppError> ai_clear_key(const types::Provider& provider, runtime::Runtime* rt);

// The LM Studio probe with the stored token, after the token's endpoint
// guard; never an error.
ollama::DetectResult ai_detect_lmstudio(std::optional<std::string> endpoint, std::optional<bool> force);
ollama::DetectResult ai_detect_ollama(std::optional<std::string> endpoint, std::optional<bool> force);

}  // namespace lorvix::ai::commands

namespace lorvix::commands {
class Registry;
// ai_set_key, ai_clear_key, ai_ping_key, ai_ping_key_pool, ai_detect_lmstudio, ai_detect_ollama.
void register_key_commands(Registry& registry);
}  // namespace lorvix::commands
