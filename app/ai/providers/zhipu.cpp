// The Zhipu chat and embeddings exchanges, its key check and reply records.
#include "app/ai/providers/zhipu.hpp"

#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/bases.hpp"
#include "app/ai/providers/wire.hpp"

namespace lorvix::ai::providers::zhipu {

namespace {

using error::AiError;
using nlohmann::ordered_json;

// The path is appended to the base as it stands, so it must begin with a slash, as in
// "/embeddings". The body must already be serialised JSON. Going through wire::bearer also gives
// these posts its redirect rule.
http_agent::Request keyed_post(std::string path, std::string body, std::string_view key) {
  auto post = wire::bearer(http_agent::Request::post(std::string(bases::kZhipu) + path, std::move(body)), key);
  post.set("Content-Type", "application/json");
  return post;
}

}  // namespace

namespace chat {

json_strict::ReadResult<> read_value(const json_strict::Value& v, MsgOut& out) {
  json_strict::ObjectReader r(v, "struct MsgOut");
  r.required("content", out.content);
  return r.finish();
}

// The message is read through the MsgOut overload above. A missing finish_reason leaves the
// optional empty, which evaluate treats as a normal stop.
json_strict::ReadResult<> read_value(const json_strict::Value& v, Choice& out) {
  json_strict::ObjectReader r(v, "struct Choice");
  r.required("message", out.message).optional("finish_reason", out.finish_reason);
  return r.finish();
}

// A reply without the "choices" key fails here as a parse fault, while an empty array passes and
// is refused later by evaluate. Missing usage is no error.
json_strict::ReadResult<> read_value(const json_strict::Value& v, Resp& out) {
  json_strict::ObjectReader r(v, "struct Resp");
  r.required("choices", out.choices).optional("usage", out.usage);
  return r.finish();
}

}  // namespace chat

namespace embed {

json_strict::ReadResult<> read_value(const json_strict::Value& v, Data& out) {
  json_strict::ObjectReader r(v, "struct Data");
  r.required("embedding", out.embedding);
  return r.finish();
}

// A usage object without prompt_tokens keeps the default count of 0.
json_strict::ReadResult<> read_value(const json_strict::Value& v, Usage& out) {
  json_strict::ObjectReader r(v, "struct Usage");
  r.optional("prompt_tokens", out.prompt_tokens);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, Resp& out) {
  json_strict::ObjectReader r(v, "struct Resp");
  r.required("data", out.data).optional("usage", out.usage);
  return r.finish();
}

}  // namespace embed

json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsListEntry& out) {
  json_strict::ObjectReader r(v, "struct ModelsListEntry");
  r.required("id", out.id);
  return r.finish();
}

// An error here comes from serialising alone, since building the body cannot refuse a request.
Result<std::string, AiError> chat_body(const types::CallRequest& request) {
  return wire::serialise(wire::completions_body(request));
}

Result<types::CallResponse, AiError> evaluate(const chat::Resp& reply) {
  if (reply.choices.empty()) return fail(wire::unknown("Zhipu 响应缺 choices"));
  const chat::Choice& first = reply.choices.front();
  // Comparing an empty optional with a literal gives false, so a reply without a finish reason
  // goes on to the text below. Only the first choice is examined; further ones are ignored.
  if (first.finish_reason == "sensitive") return fail(AiError::of(AiError::Kind::ContentFiltered));
  types::TokenUsage usage;
  // When the service sends no usage, the counts keep the defaults of TokenUsage.
  if (reply.usage) usage = {.input_tokens = reply.usage->prompt_tokens, .output_tokens = reply.usage->completion_tokens};
  return types::CallResponse{.text = first.message.content, .usage = usage, .cost_cny = 0};
}

// Each step returns early on failure: body, exchange, parsing, then the judgement in evaluate. The
// key is used as given, unlike in embeddings and ping, which pass theirs through require_key
// first.
Result<types::CallResponse, AiError> invoke_zhipu(const types::CallRequest& request, std::string_view key) {
  std::string body = TRY(chat_body(request));
  auto response = call_agent().call(keyed_post("/chat/completions", std::move(body), key));
  if (!response) return fail(map_transport_err(response.error()));
  auto reply = TRY(wire::read_reply<chat::Resp>(std::move(*response), "解析 Zhipu 响应失败："));
  return evaluate(reply);
}

Result<types::EmbeddingResponse, AiError> embeddings(const types::EmbeddingRequest& request,
                                                     std::optional<std::string_view> key) {
  // Checked before the body is built, so a call refused for its key sends no request.
  std::string token = TRY(require_key(key));
  ordered_json body = ordered_json::object();
  body["model"] = request.model;
  body["input"] = request.input;
  std::string text = TRY(wire::serialise(body));
  auto response = call_agent().call(keyed_post("/embeddings", std::move(text), token));
  if (!response) return fail(map_transport_err(response.error()));
  auto reply = TRY(wire::read_reply<embed::Resp>(std::move(*response), "解析 Zhipu embedding 响应失败："));
  // The vectors are returned in reply order and Data reads no index, so with a differing count
  // they could not be paired with the texts. Three texts answered by two vectors end in Unknown.
  if (reply.data.size() != request.input.size())
    return fail(wire::unknown(
        fmt::format("Zhipu embedding 数量不匹配：期望 {}，实际 {}", request.input.size(), reply.data.size())));
  types::EmbeddingResponse out;
  out.vectors.reserve(reply.data.size());
  // Moves each vector out of the reply, which leaves the entries of reply.data hollow; only the
  // usage is read after this.
  for (auto& d : reply.data) out.vectors.push_back(std::move(d.embedding));
  out.usage.input_tokens = reply.usage ? reply.usage->prompt_tokens : 0;
  return out;
}

// The outcome of the exchange alone decides; the reply body is not read, so the model list itself
// is not checked.
Result<void, AiError> ping(std::optional<std::string_view> key) {
  std::string token = TRY(require_key(key));
  auto response = ping_agent().call(wire::bearer(http_agent::Request::get(std::string(bases::kZhipu) + "/models"), token));
  if (!response) return fail(map_transport_err(response.error()));
  return {};
}

}  // namespace lorvix::ai::providers::zhipu
