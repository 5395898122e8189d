// Chat with an LM Studio server through its OpenAI-style path, with an
// optional bearer token. Its replies are read leniently: no choice or no
// content is an empty answer, not a failure.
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

namespace lorvix::ai::providers::lmstudio {

// The message and the counts read as in the OpenAI-style replies.
using MessageOut = openai_compatible::MessageOut;
using Usage = openai_compatible::Usage;
struct Choice {
  MessageOut message;
};
struct ChatResponse {
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, Choice& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ChatResponse& out);

types::CallResponse evaluate(const ChatResponse& reply);

// POST chat/completions under <base> (with "/v1" unless it ends in it) on
// the 120 s agent; "Authorization" only when there is a token.
Result<types::CallResponse, error::AiError> invoke_lmstudio(const types::CallRequest& request, std::string_view base,
                                                            std::optional<std::string_view> token);

}  // namespace lorvix::ai::providers::lmstudio
