// The Anthropic chat exchange and its reply records.
#include "app/ai/providers/anthropic.hpp"

#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/bases.hpp"
#include "app/ai/providers/wire.hpp"

namespace lorvix::ai::providers::anthropic {

namespace {

using error::AiError;
using nlohmann::ordered_json;

constexpr std::uint32_t kDefaultMaxTokens = 1024;

// Shared by chat and key check, so both send the same headers. Redirects are limited to the same
// origin because the request carries the key.
http_agent::Request keyed(http_agent::Request request, std::string_view key) {
  request.set("x-api-key", std::string(key)).set("anthropic-version", std::string(kApiVersion)).same_origin_redirects();
  return request;
}

}  // namespace

json_strict::ReadResult<> read_value(const json_strict::Value& v, ContentBlock& out) {
  json_strict::ObjectReader r(v, "struct ContentBlock");
  // Only the type is required: blocks other than text may come without a text member and must not
  // fail the whole reply.
  r.required("type", out.type).optional("text", out.text);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, Usage& out) {
  json_strict::ObjectReader r(v, "struct Usage");
  r.optional("input_tokens", out.input_tokens).optional("output_tokens", out.output_tokens);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, MessagesResponse& out) {
  json_strict::ObjectReader r(v, "struct MessagesResponse");
  r.required("content", out.content).optional("usage", out.usage).optional("stop_reason", out.stop_reason);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsListEntry& out) {
  json_strict::ObjectReader r(v, "struct ModelsListEntry");
  r.required("id", out.id).optional("display_name", out.display_name);
  return r.finish();
}

// The ordered JSON type keeps members in the order they are added here. Optional settings are left
// out when unset, not sent as null.
Result<std::string, AiError> messages_body(const types::CallRequest& request) {
  ordered_json body = ordered_json::object();
  body["model"] = request.model;
  body["max_tokens"] = request.max_tokens.value_or(kDefaultMaxTokens);
  // The extra braces make an array holding one object; the prompt is the only message, as the
  // system text travels in its own member.
  body["messages"] = ordered_json::array({{{"role", "user"}, {"content", request.prompt}}});
  if (request.temperature) body["temperature"] = wire::temperature(*request.temperature);
  if (request.system_prompt) body["system"] = *request.system_prompt;
  return wire::serialise(body);
}

Result<types::CallResponse, AiError> evaluate(const MessagesResponse& reply) {
  // Tested before the text, so a partial answer that came with a refusal is not returned as a
  // success.
  if (reply.stop_reason == "refusal") return fail(AiError::of(AiError::Kind::ContentFiltered));
  std::string text;
  for (const auto& block : reply.content)
    if (block.type == "text" && block.text) text += *block.text;
  if (text.empty()) return fail(wire::unknown("Anthropic 响应无 text 块"));
  types::TokenUsage usage;
  // A reply without usage still succeeds, with the token counts at their defaults.
  if (reply.usage) usage = {.input_tokens = reply.usage->input_tokens, .output_tokens = reply.usage->output_tokens};
  // The cost stays 0 here; this function looks up no price.
  return types::CallResponse{.text = std::move(text), .usage = usage, .cost_cny = 0};
}

Result<types::CallResponse, AiError> invoke_anthropic(const types::CallRequest& request, std::string_view key) {
  // Built first, so a body that cannot be serialised returns its error before any request goes
  // out.
  std::string body = TRY(messages_body(request));
  // The key is sent as given. Unlike ping, this function does not run require_key, so the caller
  // has to, as invoke in dispatch.cpp does.
  auto post = keyed(http_agent::Request::post(std::string(bases::kAnthropic) + "/v1/messages", std::move(body)), key);
  post.set("Content-Type", "application/json");
  auto response = call_agent().call(std::move(post));
  if (!response) return fail(map_transport_err(response.error()));
  auto reply = TRY(wire::read_reply<MessagesResponse>(std::move(*response), "解析 Anthropic 响应失败："));
  return evaluate(reply);
}

Result<void, AiError> ping(std::optional<std::string_view> key) {
  std::string token = TRY(require_key(key));
  auto response = ping_agent().call(keyed(http_agent::Request::get(std::string(bases::kAnthropic) + "/v1/models"), token));
  // The agent reports statuses from 400 up as errors, so a refused key arrives here as 401 or 403
  // and becomes Unauthorized.
  if (!response) return fail(map_transport_err(response.error()));
  return {};
}

}  // namespace lorvix::ai::providers::anthropic
