// The commands of the settings panel that save, clear and check a
// provider's keys, and the local-server detection commands. Keys never
// appear in a reply or an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/consent.hpp"
#include "app/ai/error.hpp"
#include "app/ai/model_list.hpp"
#include "app/ai/ollama.hpp"
#include "app/ai/types.hpp"
#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::commands {

// What one key check needs besides the key: the library root (MiMo, LM
// Studio, custom providers) and the library's settings (MiMo, LM Studio, and
// Ollama when a library was given).
struct PingContext {
  std::optional<std::string> root;
  std::optional<consent::AiSettings> settings;
  types::Provider provider;

  static Result<PingContext, AppError> load(std::optional<std::string> lib_path, types::Provider provider);
  // One check: a custom provider through its own configuration (after its
  // endpoint guard), every other one through the provider's connection check.
  Result<void, error::AiError> ping(std::optional<std::string_view> key) const;
};

struct KeyPoolPingFailure {
  std::size_t index = 0;  // 1-based position among the checks
  std::string code;
  std::string message;
};

struct KeyPoolPingReport {
  std::size_t total = 0;
  std::size_t passed = 0;
  std::vector<KeyPoolPingFailure> failures;
};

void to_json(nlohmann::ordered_json& j, const KeyPoolPingReport& r);

// Checks the given key, else the pool's first one, else no key.
Result<void, AppError> ai_ping_key(std::optional<std::string> lib_path, types::Provider provider,
                                   std::optional<std::string> inline_key);
// Checks every given key (normalised), else every stored one, else one
// check without a key; failed keys are reported, not raised.
Result<KeyPoolPingReport, AppError> ai_ping_key_pool(std::optional<std::string> lib_path, types::Provider provider,
                                                     std::optional<std::vector<std::string>> inline_keys);

// The model list of a cloud provider with its stored key and the cache file
// in the configuration folder; never an error.
model_list::ModelListResult ai_list_models(std::optional<std::string> lib_path, const types::Provider& provider,
                                           std::optional<bool> force);

// Logs a binding that could not be cleared; the caller goes on.
void warn_on_binding_clear_failure(const Result<void, CodedError>& outcome);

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
// ai_set_key, ai_clear_key, ai_ping_key, ai_ping_key_pool, ai_detect_lmstudio,
// ai_detect_ollama, ai_list_models.
void register_key_commands(Registry& registry);
}  // namespace lorvix::commands
