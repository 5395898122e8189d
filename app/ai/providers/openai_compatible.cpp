// Requests, reply readers and the evaluation of OpenAI-style replies.
#include "app/ai/providers/openai_compatible.hpp"

#include <fmt/format.h>

#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/wire.hpp"
#include "app/base/net/http_agent.hpp"
#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::ai::providers::openai_compatible {

namespace {

using error::AiError;
using Kind = AiError::Kind;
using nlohmann::ordered_json;

// Chosen in evaluate when the trimmed reply text is blank: kBudgetSpent if the finish reason is
// "length", kEmptyReply for any other reason or none.
constexpr std::string_view kEmptyReply = "provider 返回空正文；本次调用未产出可导入内容";
constexpr std::string_view kBudgetSpent = "模型在生成正文前耗尽输出额度；请降低单窗口大小或换用非推理模型";
// Counted in Unicode scalars, not bytes: 200 characters of three bytes each quote 600 bytes, and
// no character is cut in half.
constexpr std::size_t kQuotedChars = 200;

using wire::unknown;

// DeepSeek's V4 models think by default, which eats the output budget of an
// extraction; only the built-in provider and those model ids get it switched off.
bool thinking_disabled(const types::CallRequest& r) {
  if (r.provider.kind != types::Provider::Kind::DeepSeek || r.purpose != types::Purpose::Extract) return false;
  std::string_view id = r.model;
  // "deepseek/" is nine characters long, so a shorter id can match neither form below. The
  // comparison is case-sensitive and needs the hyphen after "v4": "deepseek/deepseek-v4-pro" is
  // reduced to "deepseek-v4-pro" and matches, while "deepseek-v4" and "DeepSeek-V4-Flash" do not.
  if (id.size() < 9) return false;
  if (id.starts_with("deepseek/")) id.remove_prefix(9);
  return id.starts_with("deepseek-v4-") || id == "deepseek-flash";
}

// Shared by invoke and embed. Turning status_as_error off makes 4xx and 5xx answers arrive as
// ordinary responses; without it the callers could not read the error body. list_models and ping
// build their requests without this setting, so there an error status comes back through the
// agent's error path.
http_agent::Request keyed_post(std::string url, std::string body, const std::string& key) {
  auto request = wire::bearer(http_agent::Request::post(std::move(url), std::move(body)), key);
  request.set("Content-Type", "application/json").status_as_error(false);
  return request;
}

// The body of an error answer as text: unreadable or oversized counts as empty.
std::string error_body(http_agent::Response response) {
  // A failed read must not hide the HTTP status that led here, so it yields an empty string and
  // the caller still reports the status. Invalid bytes are replaced first, because the text ends
  // up in an error message.
  auto bytes = std::move(response).into_reader().read_to_string(kReplyLimit);
  return bytes ? utf8::to_valid_lossy(*bytes) : std::string();
}

std::string quoted_start(std::string_view body) { return std::string(utf8::cut_scalars(body, kQuotedChars)); }

// Keeps the token counts on a failed call, since a blank or truncated answer has still used tokens
// that the caller may want to record.
AiError with_usage(AiError e, types::TokenUsage usage) {
  e.input_tokens = usage.input_tokens;
  e.output_tokens = usage.output_tokens;
  return e;
}

// The order of the checks decides the error. A content filter wins even when text came along;
// blank text is tested before truncation, so "  " with "length" is EmptyResponse with the budget
// message, while "half" with "length" is OutputTruncated. Choices after the first are ignored.
Result<types::CallResponse, AiError> evaluate(const ChatResponse& reply) {
  if (reply.choices.empty()) return fail(unknown("响应缺 choices"));
  const Choice& first = reply.choices.front();
  // The view points into the reply, which outlives it here. A null or absent reason becomes an
  // empty view, which equals none of the reasons tested below.
  const std::string_view finish = first.finish_reason ? std::string_view(*first.finish_reason) : std::string_view();
  if (finish == "content_filter") return fail(AiError::of(Kind::ContentFiltered));
  // Null content is treated like an empty string, so it falls into the blank branch instead of
  // needing an error of its own.
  std::string text = first.message.content.value_or(std::string());
  types::TokenUsage usage;
  if (reply.usage) usage = {.input_tokens = reply.usage->prompt_tokens, .output_tokens = reply.usage->completion_tokens};
  // Trimming serves this test alone; a successful reply is returned with its surrounding
  // whitespace intact.
  if (utf8::trim(text).empty())
    return fail(with_usage(AiError::of(Kind::EmptyResponse, std::string(finish == "length" ? kBudgetSpent : kEmptyReply)), usage));
  if (finish == "length") return fail(with_usage(AiError::of(Kind::OutputTruncated), usage));
  return types::CallResponse{.text = std::move(text), .usage = usage, .cost_cny = 0};
}

// The provider refused the content: its error names one of these codes. ASCII
// lower-casing finds exactly what full Unicode lower-casing would, since no
// other character lower-cases to a lone letter of these words.
bool names_content_policy(std::string_view body) {
  // The raw body is searched rather than parsed, so a code is found wherever the provider puts it
  // and even when the body is not valid JSON. "Content_Filter" is lowered to "content_filter" and
  // matches.
  std::string lower = ascii::to_lower(body);
  return lower.find("content_policy") != std::string::npos || lower.find("content_filter") != std::string::npos ||
         lower.find("data_inspection_failed") != std::string::npos;
}

}  // namespace

std::string endpoint_url(std::string_view base, std::string_view path) {
  std::string_view b = utf8::trim(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  // The match is case-sensitive, so a base ending in "/V1" or "/v4" still gets "/v1" appended.
  if (b.size() >= 3 && b.ends_with("/v1")) return fmt::format("{}/{}", b, path);
  return fmt::format("{}/v1/{}", b, path);
}

Result<std::string, AiError> chat_body(const types::CallRequest& request) {
  ordered_json body = wire::completions_body(request);
  // ordered_json keeps insertion order, so this member lands after everything completions_body has
  // written.
  if (thinking_disabled(request)) body["thinking"] = {{"type", "disabled"}};
  return wire::serialise(body);
}

Result<types::CallResponse, AiError> invoke(const types::CallRequest& request, std::optional<std::string_view> key,
                                            std::string_view base) {
  // Checked before anything else, so a refused key returns here and no request is sent.
  std::string token = TRY(require_key(key));
  const http_agent::Agent& agent = request.purpose == types::Purpose::Extract ? long_call_agent() : call_agent();
  std::string body = TRY(chat_body(request));
  auto response = agent.call(keyed_post(endpoint_url(base, "chat/completions"), std::move(body), token));
  if (!response) return fail(map_transport_err(response.error()));
  const std::uint16_t status = response->status();
  // Among the error statuses, 400 alone has its body read, because a content refusal has to be
  // told apart from an ordinary bad request by its text. Higher statuses are mapped from the
  // number.
  if (status == 400) {
    std::string text = error_body(std::move(*response));
    if (names_content_policy(text)) return fail(AiError::of(Kind::ContentFiltered));
    return fail(unknown(fmt::format("HTTP 400: {}", quoted_start(text))));
  }
  if (status > 400) return fail(wire::status_error(status));
  // Going over kReplyLimit is a read error and is reported through the transport mapping, not as a
  // parse failure.
  auto bytes = std::move(*response).into_reader().read_to_string(kReplyLimit);
  if (!bytes) return fail(map_transport_err(bytes.error()));
  auto reply = json_strict::read<ChatResponse>(*bytes);
  if (!reply) return fail(unknown(fmt::format("解析 OpenAI-compatible 响应失败：{}", reply.error())));
  return evaluate(*reply);
}

Result<types::EmbeddingResponse, AiError> embed(const types::EmbeddingRequest& request,
                                                std::optional<std::string_view> key, std::string_view base) {
  std::string token = TRY(require_key(key));
  ordered_json body = ordered_json::object();
  body["model"] = request.model;
  body["input"] = request.input;
  std::string text = TRY(wire::serialise(body));
  auto response = call_agent().call(keyed_post(endpoint_url(base, "embeddings"), std::move(text), token));
  if (!response) return fail(map_transport_err(response.error()));
  const std::uint16_t status = response->status();
  // Unlike invoke, embed does not sort error statuses into kinds: 401 and 429 are both Unknown,
  // with the status and the start of the body as text.
  if (status >= 400) return fail(unknown(fmt::format("HTTP {}: {}", status, quoted_start(error_body(std::move(*response))))));
  auto reply = TRY(wire::read_reply<EmbeddingResp>(std::move(*response), "解析 embedding 响应失败："));
  // Vectors carry no reference to their input text, so a differing count is rejected instead of
  // returning a list that cannot be matched up. Three inputs and two vectors give an error naming
  // 3 and 2.
  if (reply.data.size() != request.input.size())
    return fail(unknown(fmt::format("embedding 数量不匹配：期望 {}，实际 {}", request.input.size(), reply.data.size())));
  types::EmbeddingResponse out;
  out.vectors.reserve(reply.data.size());
  // The vectors are moved out of the reply in array order, which avoids copying the floats.
  for (auto& d : reply.data) out.vectors.push_back(std::move(d.embedding));
  out.usage.input_tokens = reply.usage ? reply.usage->prompt_tokens : 0;
  return out;
}

Result<std::vector<types::RemoteModel>, AiError> list_models(std::optional<std::string_view> key,
                                                             std::string_view base) {
  std::string token = TRY(require_key(key));
  // This request leaves error statuses to the agent, so a 401 or 404 is handled by the transport
  // mapping on the next line and never reaches the JSON reader.
  auto response = ping_agent().call(wire::bearer(http_agent::Request::get(endpoint_url(base, "models")), token));
  if (!response) return fail(map_transport_err(response.error()));
  auto bytes = std::move(*response).into_reader().read_to_string(kReplyLimit);
  if (!bytes) return fail(map_transport_err(bytes.error()));
  auto reply = json_strict::read<ModelsListResponse>(*bytes);
  if (!reply) return fail(unknown(fmt::format("解析 /models 响应失败：{}", reply.error())));
  std::vector<types::RemoteModel> models;
  // A blank id is skipped without failing the list. Other ids are stored as received, untrimmed,
  // and duplicates stay.
  for (auto& entry : reply->data) {
    if (utf8::trim(entry.id).empty()) continue;
    models.push_back(types::RemoteModel{.id = std::move(entry.id), .display_name = std::nullopt});
  }
  return models;
}

// Sends the same request as list_models but drops the response unread, so a body that is not JSON
// still counts as success.
Result<void, AiError> ping(std::optional<std::string_view> key, std::string_view base) {
  std::string token = TRY(require_key(key));
  auto response = ping_agent().call(wire::bearer(http_agent::Request::get(endpoint_url(base, "models")), token));
  if (!response) return fail(map_transport_err(response.error()));
  return {};
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, MessageOut& out) {
  json_strict::ObjectReader r(v, "struct MessageOut");
  r.optional("content", out.content);
  return r.finish();
}

// "message" is required, so a choice holding just a finish reason makes the whole reply
// unreadable.
json_strict::ReadResult<> read_value(const json_strict::Value& v, Choice& out) {
  json_strict::ObjectReader r(v, "struct Choice");
  r.required("message", out.message).optional("finish_reason", out.finish_reason);
  return r.finish();
}

// An absent count keeps its default of 0. The fields are 32-bit unsigned, so 4294967296 is
// rejected, as are negative and fractional numbers.
json_strict::ReadResult<> read_value(const json_strict::Value& v, Usage& out) {
  json_strict::ObjectReader r(v, "struct Usage");
  r.optional("prompt_tokens", out.prompt_tokens).optional("completion_tokens", out.completion_tokens);
  return r.finish();
}

// An absent "choices" fails here, whereas an empty array is read successfully and is turned into
// an error by evaluate.
json_strict::ReadResult<> read_value(const json_strict::Value& v, ChatResponse& out) {
  json_strict::ObjectReader r(v, "struct ChatResponse");
  r.required("choices", out.choices).optional("usage", out.usage);
  return r.finish();
}

// One entry without "id" fails the whole list; an entry with a blank id passes here and is dropped
// by list_models.
json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsListEntry& out) {
  json_strict::ObjectReader r(v, "struct ModelsListEntry");
  r.required("id", out.id);
  return r.finish();
}

// "data" may be absent, so "{}" reads as an empty model list.
json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsListResponse& out) {
  json_strict::ObjectReader r(v, "struct ModelsListResponse");
  r.optional("data", out.data);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, EmbeddingData& out) {
  json_strict::ObjectReader r(v, "struct EmbeddingData");
  r.required("embedding", out.embedding);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, EmbeddingUsage& out) {
  json_strict::ObjectReader r(v, "struct EmbeddingUsage");
  r.optional("prompt_tokens", out.prompt_tokens);
  return r.finish();
}

// "data" is required here, in contrast to the model list: a reply with nothing but usage is an
// error.
json_strict::ReadResult<> read_value(const json_strict::Value& v, EmbeddingResp& out) {
  json_strict::ObjectReader r(v, "struct EmbeddingResp");
  r.required("data", out.data).optional("usage", out.usage);
  return r.finish();
}

}  // namespace lorvix::ai::providers::openai_compatible
