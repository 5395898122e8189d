// The Anthropic Messages API: one chat request, its reply records, the key
// check and the record of a model-list entry.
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

namespace lorvix::ai::providers::anthropic {

inline constexpr std::string_view kApiVersion = "2023-06-01";

struct ContentBlock {
  std::string type;
  std::optional<std::string> text;
};
struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};
struct MessagesResponse {
  std::vector<ContentBlock> content;
  std::optional<Usage> usage;
  std::optional<std::string> stop_reason;
};
struct ModelsListEntry {
  std::string id;
  std::optional<std::string> display_name;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, ContentBlock& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, Usage& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, MessagesResponse& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsListEntry& out);

// The body: model, max_tokens (1024 when not given), the user message, then
// temperature and system when given. The response format is not sent.
Result<std::string, error::AiError> messages_body(const types::CallRequest& request);

// A refusal is ContentFiltered whatever text came with it; the text blocks
// are joined, and none (or only empty ones) is Unknown.
Result<types::CallResponse, error::AiError> evaluate(const MessagesResponse& reply);

// POST /v1/messages on the 30 s agent with the trimmed key.
Result<types::CallResponse, error::AiError> invoke_anthropic(const types::CallRequest& request, std::string_view key);

// GET /v1/models on the 5 s agent; any status below 400 passes, the body is not read.
Result<void, error::AiError> ping(std::optional<std::string_view> key);

}  // namespace lorvix::ai::providers::anthropic
