// The fixed addresses of the built-in cloud providers. Only the hosts are
// ours to choose; the paths are part of each service's protocol. MiMo,
// Ollama and LM Studio take their addresses from the AI settings instead.
#pragma once

#include <optional>
#include <string_view>

#include "app/ai/types.hpp"

namespace lorvix::ai::providers::bases {

inline constexpr std::string_view kOpenAi = "https://api.openai.com";
inline constexpr std::string_view kDeepSeek = "https://api.deepseek.com";
inline constexpr std::string_view kQwen = "https://dashscope.aliyuncs.com/compatible-mode";
inline constexpr std::string_view kKimiCn = "https://api.moonshot.cn";
inline constexpr std::string_view kKimiIntl = "https://api.moonshot.ai";
inline constexpr std::string_view kAnthropic = "https://api.anthropic.com";
inline constexpr std::string_view kGemini = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kZhipu = "https://open.bigmodel.cn/api/paas/v4";

// The base of a built-in OpenAI-compatible kind (OpenAI, DeepSeek, Qwen,
// Kimi); none for every other kind.
constexpr std::optional<std::string_view> openai_compatible(types::Provider::Kind kind) {
  using K = types::Provider::Kind;
  switch (kind) {
    case K::OpenAi: return kOpenAi;
    case K::DeepSeek: return kDeepSeek;
    case K::Qwen: return kQwen;
    case K::KimiCn: return kKimiCn;
    case K::KimiIntl: return kKimiIntl;
    default: return std::nullopt;
  }
}

}  // namespace lorvix::ai::providers::bases
