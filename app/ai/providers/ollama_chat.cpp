// The Ollama chat exchange and its reply records.
#include "app/ai/providers/ollama_chat.hpp"

#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/wire.hpp"

namespace lorvix::ai::providers::ollama {

using error::AiError;
using nlohmann::ordered_json;

// The content is required, so a message object without it is an unreadable reply, unlike a message
// that is missing altogether.
json_strict::ReadResult<> read_value(const json_strict::Value& v, MessageOut& out) {
  json_strict::ObjectReader r(v, "struct MessageOut");
  r.required("content", out.content);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ChatResponse& out) {
  json_strict::ObjectReader r(v, "struct ChatResponse");
  // Optional, so that a missing or null message gets past the reader and evaluate can refuse it
  // with its own text. Counts that are absent keep their defaults.
  r.optional("message", out.message)
      .optional("prompt_eval_count", out.prompt_eval_count)
      .optional("eval_count", out.eval_count);
  return r.finish();
}

Result<std::string, AiError> chat_body(const types::CallRequest& request) {
  ordered_json body = ordered_json::object();
  body["model"] = request.model;
  body["messages"] = wire::messages(request);
  // Written out because Ollama streams by default, and the reader expects a single JSON document.
  body["stream"] = false;
  // These test whether a limit was set, not its value: a max_tokens of 0 still opens "options" and
  // is sent as num_predict 0.
  if (request.temperature || request.max_tokens) {
    ordered_json options = ordered_json::object();
    if (request.temperature) options["temperature"] = wire::temperature(*request.temperature);
    if (request.max_tokens) options["num_predict"] = *request.max_tokens;
    body["options"] = std::move(options);
  }
  return wire::serialise(body);
}

// An empty content is a valid answer; only the absence of a message fails.
Result<types::CallResponse, AiError> evaluate(const ChatResponse& reply) {
  if (!reply.message) return fail(wire::unknown("Ollama 响应缺 message"));
  return types::CallResponse{.text = reply.message->content,
                             .usage = {.input_tokens = reply.prompt_eval_count, .output_tokens = reply.eval_count},
                             .cost_cny = 0};
}

Result<types::CallResponse, AiError> invoke_ollama(const types::CallRequest& request, std::string_view base) {
  std::string body = TRY(chat_body(request));
  // The path is appended as is, so the base must come without a trailing slash.
  auto post = http_agent::Request::post(std::string(base) + "/api/chat", std::move(body));
  post.set("Content-Type", "application/json");
  auto response = long_call_agent().call(std::move(post));
  // Transport failures are mapped here, before there is a reply to read.
  if (!response) return fail(map_transport_err(response.error()));
  auto reply = TRY(wire::read_reply<ChatResponse>(std::move(*response), "解析 Ollama 响应失败："));
  return evaluate(reply);
}

}  // namespace lorvix::ai::providers::ollama
