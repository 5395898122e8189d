// The provider-independent entry points: one chat call, one embedding
// request and one connection check, each sent by the wire protocol of the
// provider's kind. One exchange each, no retry; callers retry.
#pragma once

#include <optional>
#include <string_view>

#include "app/ai/error.hpp"
#include "app/ai/types.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::providers {

// MiMo and LM Studio pass their endpoint binding first; Ollama and LM Studio
// use the configured address or the local default. A custom provider is
// Unimplemented here (its own configuration serves it elsewhere).
Result<types::CallResponse, error::AiError> invoke(const types::CallRequest& request,
                                                   std::optional<std::string_view> api_key,
                                                   std::optional<std::string_view> ollama_endpoint,
                                                   std::optional<std::string_view> milm_endpoint,
                                                   std::optional<std::string_view> lmstudio_endpoint);

// All texts in one request; one vector per text, in order. Anthropic, Gemini,
// the local servers and custom providers have no embeddings (Unimplemented).
Result<types::EmbeddingResponse, error::AiError> embed(const types::EmbeddingRequest& request,
                                                       std::optional<std::string_view> key,
                                                       std::optional<std::string_view> milm_endpoint);

// Whether the key works, or the local server answers. Local servers are
// probed afresh, never from the detection cache.
Result<void, error::AiError> ping(const types::Provider& provider, std::optional<std::string_view> key,
                                  std::optional<std::string_view> ollama_endpoint,
                                  std::optional<std::string_view> milm_endpoint,
                                  std::optional<std::string_view> lmstudio_endpoint);

}  // namespace lorvix::ai::providers
