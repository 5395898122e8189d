// Chat with an Ollama server (local or remote) at a configured address: one
// request without streaming, so that the reply is a single object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ai/error.hpp"
#include "app/ai/types.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::providers::ollama {

struct MessageOut {
  std::string content;
};
struct ChatResponse {
  std::optional<MessageOut> message;
  std::uint32_t prompt_eval_count = 0;
  std::uint32_t eval_count = 0;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, MessageOut& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ChatResponse& out);

// Model, messages, "stream": false, then "options" with temperature and
// num_predict when either is given. The response format is not sent.
Result<std::string, error::AiError> chat_body(const types::CallRequest& request);

// No message is Unknown; otherwise its content, even empty.
Result<types::CallResponse, error::AiError> evaluate(const ChatResponse& reply);

// POST <base>/api/chat on the 120 s agent; no credential is sent.
Result<types::CallResponse, error::AiError> invoke_ollama(const types::CallRequest& request, std::string_view base);

}  // namespace lorvix::ai::providers::ollama
