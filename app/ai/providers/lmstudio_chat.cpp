// The LM Studio chat exchange and its reply records.
#include "app/ai/providers/lmstudio_chat.hpp"

#include "app/ai/lmstudio.hpp"
#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/wire.hpp"

namespace lorvix::ai::providers::lmstudio {

using error::AiError;

// Only the message is taken. A finish_reason beside it is not looked at, so a reply cut off by
// length still counts as an answer.
json_strict::ReadResult<> read_value(const json_strict::Value& v, Choice& out) {
  json_strict::ObjectReader r(v, "struct Choice");
  r.required("message", out.message);
  return r.finish();
}

// A missing list fails the read, but an empty one passes and becomes an empty answer in evaluate.
json_strict::ReadResult<> read_value(const json_strict::Value& v, ChatResponse& out) {
  json_strict::ObjectReader r(v, "struct ChatResponse");
  r.required("choices", out.choices).optional("usage", out.usage);
  return r.finish();
}

types::CallResponse evaluate(const ChatResponse& reply) {
  types::CallResponse out;
  // The tests must stay in this order: front() needs a choice, and the dereference needs content.
  // Otherwise the text stays empty.
  if (!reply.choices.empty() && reply.choices.front().message.content) out.text = *reply.choices.front().message.content;
  if (reply.usage) out.usage = {.input_tokens = reply.usage->prompt_tokens, .output_tokens = reply.usage->completion_tokens};
  return out;
}

Result<types::CallResponse, AiError> invoke_lmstudio(const types::CallRequest& request, std::string_view base,
                                                     std::optional<std::string_view> token) {
  // Serialised first, so a request that cannot be written returns before any connection.
  std::string body = TRY(wire::serialise(wire::completions_body(request)));
  auto post = http_agent::Request::post(ai::lmstudio::endpoint_url(base, "chat/completions"), std::move(body));
  post.set("Content-Type", "application/json");
  // Added after Content-Type; the request test compares this order.
  if (token) post = wire::bearer(std::move(post), *token);
  auto response = long_call_agent().call(std::move(post));
  if (!response) return fail(map_transport_err(response.error()));
  auto reply = TRY(wire::read_reply<ChatResponse>(std::move(*response), "解析 LM Studio 响应失败："));
  return evaluate(reply);
}

}  // namespace lorvix::ai::providers::lmstudio
