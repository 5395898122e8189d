// The one client of the OpenAI-style protocol (bearer key, JSON bodies, chat
// completions, embeddings, model list) that OpenAI, DeepSeek, Qwen, Kimi,
// MiMo and custom providers speak. The caller always passes the base URL.
// Every operation is one blocking request on a shared agent; nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/error.hpp"
#include "app/ai/types.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::providers::openai_compatible {

// base trimmed, trailing "/" removed, then "/" + path when it ends in "/v1",
// else "/v1/" + path.
std::string endpoint_url(std::string_view base, std::string_view path);

// The chat request body, members in the protocol's order; Unknown when a
// text is not UTF-8.
Result<std::string, error::AiError> chat_body(const types::CallRequest& request);

// POST chat/completions: the 120 s agent for extraction, the 30 s one otherwise.
Result<types::CallResponse, error::AiError> invoke(const types::CallRequest& request,
                                                   std::optional<std::string_view> key, std::string_view base);
// POST embeddings with every text in one request, through the 30 s agent.
Result<types::EmbeddingResponse, error::AiError> embed(const types::EmbeddingRequest& request,
                                                       std::optional<std::string_view> key, std::string_view base);
// GET models through the 5 s agent; blank ids are left out, order kept.
Result<std::vector<types::RemoteModel>, error::AiError> list_models(std::optional<std::string_view> key,
                                                                    std::string_view base);
// GET models through the 5 s agent; any status below 400 is success, the body is not read.
Result<void, error::AiError> ping(std::optional<std::string_view> key, std::string_view base);

// Reply documents; unknown members ignored, "usage", "finish_reason" and
// "content" may be null, a null count or "data" is unreadable.
struct MessageOut {
  std::optional<std::string> content;
};
struct Choice {
  MessageOut message;
  std::optional<std::string> finish_reason;
};
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
};
struct ChatResponse {
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};
struct ModelsListEntry {
  std::string id;
};
struct ModelsListResponse {
  std::vector<ModelsListEntry> data;
};
struct EmbeddingData {
  std::vector<float> embedding;
};
struct EmbeddingUsage {
  std::uint32_t prompt_tokens = 0;
};
struct EmbeddingResp {
  std::vector<EmbeddingData> data;
  std::optional<EmbeddingUsage> usage;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, MessageOut& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, Choice& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, Usage& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ChatResponse& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsListEntry& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsListResponse& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, EmbeddingData& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, EmbeddingUsage& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, EmbeddingResp& out);

}  // namespace lorvix::ai::providers::openai_compatible
