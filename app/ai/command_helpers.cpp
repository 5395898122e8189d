#include "app/ai/command_helpers.hpp"

#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::commands {

std::optional<std::string> trim_optional_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::optional<std::string>, error::AiError> resolve_stored_key(
    const types::Provider& provider, Result<std::optional<std::string>, CodedError> stored) {
  if (stored) return std::move(*stored);
  using Kind = types::Provider::Kind;
  if (provider.kind == Kind::Ollama || provider.kind == Kind::LmStudio) {
    log::warn("lorvix::ai::commands",
              "[ai::commands] 忽略本地 provider key 读失败（无需 key）：" + stored.error().text());
    return std::optional<std::string>();
  }
  return fail(error::AiError::of(error::AiError::Kind::Unknown, "读 key 失败：" + stored.error().text()));
}

}  // namespace lorvix::ai::commands
