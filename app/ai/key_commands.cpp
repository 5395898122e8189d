#include "app/ai/key_commands.hpp"

#include "app/ai/command_helpers.hpp"
#include "app/ai/key.hpp"
#include "app/ai/lmstudio.hpp"
#include "app/commands/registry.hpp"
#include "app/logging/log.hpp"

namespace lorvix::ai::commands {

namespace {

constexpr std::string_view kLogTarget = "lorvix::ai::commands";

using types::Provider;

Result<void, AppError> as_command(Result<void> r) {
  if (!r) return fail(AppError::from(r.error()));
  return {};
}

}  // namespace

void warn_on_binding_clear_failure(const Result<void>& outcome) {
  if (!outcome) log::warn(kLogTarget, "[ai::commands] 清 endpoint 绑定失败，下次调用可能被旧绑定拦下：" + outcome.error());
}

Result<void, AppError> ai_set_key(const Provider& provider, const std::string& text, runtime::Runtime* rt) {
  return run_ai_blocking("保存 AI key", [&]() -> Result<void, AppError> {
    TRY(as_command(key::set_key(provider, text)));
    warn_on_binding_clear_failure(key::clear_endpoint_binding(provider));
    return {};
  }, rt);
}

Result<void, AppError> ai_clear_key(const Provider& provider, runtime::Runtime* rt) {
  return run_ai_blocking("清除 AI key", [&]() -> Result<void, AppError> {
    TRY(as_command(key::clear_key(provider)));
    warn_on_binding_clear_failure(key::clear_endpoint_binding(provider));
    return {};
  }, rt);
}

ollama::DetectResult ai_detect_lmstudio(std::optional<std::string> endpoint, std::optional<bool> force) {
  if (endpoint && endpoint->empty()) endpoint.reset();
  const Provider lm_studio = Provider::of(Provider::Kind::LmStudio);
  std::optional<std::string> token;
  bool token_unreadable = false;
  if (auto stored = key::peek_key(lm_studio)) {
    token = std::move(*stored);
  } else {
    log::warn(kLogTarget, "[ai::commands] 读 LM Studio Token 失败，按未配置探测：" + stored.error());
    token_unreadable = true;
  }

  ollama::DetectResult result;
  if (auto guarded = lmstudio::guard_token_endpoint(endpoint, token); !guarded) {
    result.endpoint = ollama::address_of(endpoint, lmstudio::kDefaultEndpoint);
    result.error = guarded.error();
    result.error_kind = guarded.error().starts_with("无法校验 API key 绑定的服务地址")
                            ? ollama::DetectErrorKind::KeychainUnavailable
                            : ollama::DetectErrorKind::EndpointChanged;
  } else {
    if (force.value_or(false)) lmstudio::clear_detect_cache(endpoint);
    result = lmstudio::detect(endpoint, token);
  }
  if (token_unreadable && result.error_kind == ollama::DetectErrorKind::AuthRequired) {
    result.error_kind = ollama::DetectErrorKind::KeychainUnavailable;
    result.error = "无法读取已保存的 LM Studio Token（系统钥匙串不可用或已锁定），请解锁后重新探测";
  }
  return result;
}

ollama::DetectResult ai_detect_ollama(std::optional<std::string> endpoint, std::optional<bool> force) {
  if (endpoint && endpoint->empty()) endpoint.reset();
  return force.value_or(false) ? ollama::detect_force(endpoint) : ollama::detect(endpoint);
}

}  // namespace lorvix::ai::commands

namespace lorvix::commands {

void register_key_commands(Registry& registry) {
  namespace ai_commands = ai::commands;
  using ai::types::Provider;
  registry.add("ai_set_key", Mode::Async, {"provider", "key"},
               [](AppHandle& app, const Provider& provider, const std::string& key) {
                 return ai_commands::ai_set_key(provider, key, app.states.find<runtime::Runtime>());
               });
  registry.add("ai_clear_key", Mode::Async, {"provider"}, [](AppHandle& app, const Provider& provider) {
    return ai_commands::ai_clear_key(provider, app.states.find<runtime::Runtime>());
  });
  registry.add("ai_detect_lmstudio", Mode::Async, {"endpoint", "force"}, ai_commands::ai_detect_lmstudio);
  registry.add("ai_detect_ollama", Mode::Async, {"endpoint", "force"}, ai_commands::ai_detect_ollama);
}

}  // namespace lorvix::commands
