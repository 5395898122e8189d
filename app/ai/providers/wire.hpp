// Pieces of the wire format that the provider clients share: request bodies
// written with two-space indentation, the chat message list, and replies
// read under the size limit into a record.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ai/error.hpp"
#include "app/ai/providers/agents.hpp"
#include "app/ai/types.hpp"
#include "app/base/net/http_agent.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::providers::wire {

inline error::AiError unknown(std::string text) { return error::AiError::of(error::AiError::Kind::Unknown, std::move(text)); }

// Two-space indentation; Unknown when a text of the request is not UTF-8.
Result<std::string, error::AiError> serialise(const nlohmann::ordered_json& body);

// [{"role": "system", …} when a system prompt is given (even empty), {"role": "user", …}].
nlohmann::ordered_json messages(const types::CallRequest& request);

// The request's temperature as the number the user wrote.
double temperature(float value);

// The chat-completions body that the OpenAI-style services, Zhipu and LM
// Studio share: model, messages, then temperature, max_tokens and
// response_format when given.
nlohmann::ordered_json completions_body(const types::CallRequest& request);

// "Authorization: Bearer <key>", with redirects kept to the request's own
// origin so that the key cannot follow one elsewhere.
http_agent::Request bearer(http_agent::Request request, std::string_view key);

// The body read whole under the reply limit and parsed as T. A read that
// fails or overflows counts as an unreadable reply like a parse fault:
// Unknown with `prefix`, "json: " and the fault.
template <class T>
Result<T, error::AiError> read_reply(http_agent::Response response, std::string_view prefix) {
  auto bytes = std::move(response).into_reader().read_to_string(kReplyLimit);
  if (!bytes) return fail(unknown(fmt::format("{}json: {}", prefix, bytes.error().message)));
  auto record = json_strict::read<T>(*bytes);
  if (!record) return fail(unknown(fmt::format("{}json: {}", prefix, record.error())));
  return std::move(*record);
}

// Unknown "HTTP <n>" and the rest of the status table, for a status handed
// back as a response.
error::AiError status_error(std::uint16_t status);

}  // namespace lorvix::ai::providers::wire
