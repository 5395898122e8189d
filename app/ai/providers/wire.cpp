// Shared request and reply pieces of the provider clients.
#include "app/ai/providers/wire.hpp"

#include "core/base/number_text.hpp"

namespace lorvix::ai::providers::wire {

Result<std::string, error::AiError> serialise(const nlohmann::ordered_json& body) {
  try {
    // With its default settings dump throws on a string that is not valid UTF-8. json and
    // ordered_json share one exception base, so the catch below turns that throw into an ordinary
    // error result.
    return body.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(unknown(fmt::format("请求体无法序列化：{}", e.what())));
  }
}

nlohmann::ordered_json messages(const types::CallRequest& request) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (request.system_prompt) list.push_back({{"role", "system"}, {"content", *request.system_prompt}});
  list.push_back({{"role", "user"}, {"content", request.prompt}});
  return list;
}

// A plain cast of 0.7f to double would appear in the body as 0.699999988079071, so the float is
// widened through its shortest decimal form.
double temperature(float value) { return number_text::widen_shortest(value); }

nlohmann::ordered_json completions_body(const types::CallRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = request.model;
  body["messages"] = messages(request);
  // The test is for presence, not value, so a temperature of 0 is still sent. An absent option
  // leaves its key out instead of writing null.
  if (request.temperature) body["temperature"] = temperature(*request.temperature);
  if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
  if (request.response_format) body["response_format"] = {{"type", "json_object"}};
  return body;
}

http_agent::Request bearer(http_agent::Request request, std::string_view key) {
  request.set("Authorization", "Bearer " + std::string(key)).same_origin_redirects();
  return request;
}

error::AiError status_error(std::uint16_t status) {
  // Wraps the bare status in a transport error so that it runs through the same mapping as a
  // failure raised by the agent.
  return map_transport_err(http_agent::Error{.kind = http_agent::ErrorKind::status, .io = {}, .status = status, .message = {}});
}

}  // namespace lorvix::ai::providers::wire
