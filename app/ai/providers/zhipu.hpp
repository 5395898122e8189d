// Zhipu GLM: chat completions and embeddings under its own base, with
// their reply records and the record of a model-list entry. The chat
// records live in `chat` because `invoke_zhipu` names the exchange itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/error.hpp"
#include "app/ai/providers/openai_compatible.hpp"
#include "app/ai/types.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::providers::zhipu {

namespace chat {
struct MsgOut {
  std::string content;
};
struct Choice {
  MsgOut message;
  std::optional<std::string> finish_reason;
};
using Usage = openai_compatible::Usage;  // the same two counts
struct Resp {
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, MsgOut& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, Choice& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, Resp& out);
}  // namespace chat

namespace embed {
struct Data {
  std::vector<float> embedding;
};
struct Usage {
  std::uint32_t prompt_tokens = 0;
};
struct Resp {
  std::vector<Data> data;
  std::optional<Usage> usage;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, Data& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, Usage& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, Resp& out);
}  // namespace embed

struct ModelsListEntry {
  std::string id;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsListEntry& out);

// Model, messages, then temperature, max_tokens and response_format when given.
Result<std::string, error::AiError> chat_body(const types::CallRequest& request);

// No choice is Unknown; a first choice stopped as "sensitive" ContentFiltered;
// otherwise its content, even empty.
Result<types::CallResponse, error::AiError> evaluate(const chat::Resp& reply);

// POST <base>/chat/completions on the 30 s agent with the trimmed key.
Result<types::CallResponse, error::AiError> invoke_zhipu(const types::CallRequest& request, std::string_view key);

// POST <base>/embeddings with every text in one request; statuses of 400 and
// above go through the transport mapping. The key is checked here.
Result<types::EmbeddingResponse, error::AiError> embeddings(const types::EmbeddingRequest& request,
                                                            std::optional<std::string_view> key);

// GET <base>/models on the 5 s agent; any status below 400 passes.
Result<void, error::AiError> ping(std::optional<std::string_view> key);

}  // namespace lorvix::ai::providers::zhipu
