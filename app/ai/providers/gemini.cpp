// The Gemini exchange: request records, reply readers, the 400 envelope and
// the candidate rules.
#include "app/ai/providers/gemini.hpp"

#include "app/ai/providers/agents.hpp"
#include "app/ai/providers/bases.hpp"
#include "app/ai/providers/wire.hpp"
#include "core/base/ascii.hpp"

namespace lorvix::ai::providers::gemini {

namespace {

using error::AiError;
using Kind = AiError::Kind;
using nlohmann::ordered_json;

// "/" is let through besides the unreserved characters of a URL, so a model name with a path keeps
// its segments. Bytes from 0x80 up are not ASCII letters or digits and so get encoded.
bool unreserved(unsigned char c) {
  return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

// The body of a 400: an invalid key, or the service's own message.
AiError refusal(http_agent::Response response) {
  // Consumes the response and reads at most kReplyLimit. If the body cannot be read or parsed, the
  // bare status is all that is reported.
  auto bytes = std::move(response).into_reader().read_to_string(kReplyLimit);
  if (!bytes) return wire::unknown("HTTP 400");
  auto envelope = json_strict::read<ErrorEnvelope>(*bytes);
  if (!envelope) return wire::unknown("HTTP 400");
  const ErrorDetail& detail = envelope->error;
  // Both conditions are needed: INVALID_ARGUMENT also covers faults in the request itself, and
  // only the message tells them apart. "API key not valid" becomes lower case and matches; a
  // message about the temperature does not and is passed on as it is.
  if (detail.status == "INVALID_ARGUMENT" && ascii::to_lower(detail.message).find("api key") != std::string::npos)
    return AiError::of(Kind::Unauthorized);
  return wire::unknown(detail.message);
}

// Both requests of this file get the key here. It travels in a header, not in the URL, and
// redirects are limited to the same origin so that the key is not carried to another host.
http_agent::Request keyed(http_agent::Request request, std::string_view key) {
  request.set("x-goog-api-key", std::string(key)).same_origin_redirects();
  return request;
}

}  // namespace

// The inner pair, starting with a string, makes nlohmann build an object, {"text": ...}, rather
// than an array.
void to_json(ordered_json& j, const Part& p) { j = ordered_json{{"text", p.text}}; }

void to_json(ordered_json& j, const Content& c) { j = ordered_json{{"parts", c.parts}}; }

void to_json(ordered_json& j, const GenerationConfig& g) {
  // Starts as an object so that a config with neither value set is written as {} and not as null.
  j = ordered_json::object();
  if (g.temperature) j["temperature"] = wire::temperature(*g.temperature);
  if (g.max_output_tokens) j["maxOutputTokens"] = *g.max_output_tokens;
}

void to_json(ordered_json& j, const GenerateRequest& r) {
  j = ordered_json::object();
  // An unset member leaves its key out instead of writing null. Tests the optional, not the text,
  // so an empty system prompt is still written.
  if (r.system_instruction) j["systemInstruction"] = *r.system_instruction;
  j["contents"] = r.contents;
  if (r.generation_config) j["generationConfig"] = *r.generation_config;
}

GenerateRequest generate_request(const types::CallRequest& request) {
  GenerateRequest out;
  if (request.system_prompt) out.system_instruction = Content{.parts = {Part{.text = *request.system_prompt}}};
  out.contents.push_back(Content{.parts = {Part{.text = request.prompt}}});
  // With neither value set the whole generationConfig key is left out; with one set, to_json
  // leaves out the other.
  if (request.temperature || request.max_tokens)
    out.generation_config = GenerationConfig{.temperature = request.temperature, .max_output_tokens = request.max_tokens};
  return out;
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ResponsePart& out) {
  json_strict::ObjectReader r(v, "struct ResponsePart");
  // The outcome of a field is not checked here; a wrong type comes out through finish(), so each
  // reader has to return it.
  r.optional("text", out.text);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, CandidateContent& out) {
  json_strict::ObjectReader r(v, "struct CandidateContent");
  r.optional("parts", out.parts);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, Candidate& out) {
  json_strict::ObjectReader r(v, "struct Candidate");
  // Both may be missing: a candidate stopped early can have a reason and no content, which
  // evaluate() handles.
  r.optional("content", out.content).optional("finishReason", out.finish_reason);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, UsageMetadata& out) {
  json_strict::ObjectReader r(v, "struct UsageMetadata");
  // A count that is missing stays 0, the default in the record.
  r.optional("promptTokenCount", out.prompt_token_count).optional("candidatesTokenCount", out.candidates_token_count);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, PromptFeedback& out) {
  json_strict::ObjectReader r(v, "struct PromptFeedback");
  r.optional("blockReason", out.block_reason);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, GenerateResponse& out) {
  json_strict::ObjectReader r(v, "struct GenerateResponse");
  r.optional("candidates", out.candidates)
      .optional("promptFeedback", out.prompt_feedback)
      .optional("usageMetadata", out.usage_metadata);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ErrorDetail& out) {
  json_strict::ObjectReader r(v, "struct ErrorDetail");
  // Missing texts stay empty and so cannot match the invalid-key test in refusal().
  r.optional("message", out.message).optional("status", out.status);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ErrorEnvelope& out) {
  json_strict::ObjectReader r(v, "struct ErrorEnvelope");
  r.optional("error", out.error);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsListEntry& out) {
  json_strict::ObjectReader r(v, "struct ModelsListEntry");
  // The name is the one required field among the records of this file: an entry without it fails
  // the read.
  r.required("name", out.name)
      .optional("displayName", out.display_name)
      .optional("supportedGenerationMethods", out.supported_generation_methods);
  return r.finish();
}

std::string generate_url(std::string_view model) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = std::string(bases::kGemini) + "/models/";
  // Goes byte by byte, as unsigned, because a negative char would index outside kHex. A "?" (0x3F)
  // becomes "%3F", and "甲" (E7 94 B2) becomes "%E7%94%B2".
  for (unsigned char c : model) {
    if (unreserved(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url + ":generateContent";
}

Result<types::CallResponse, AiError> evaluate(const GenerateResponse& reply) {
  if (reply.candidates.empty()) {
    // Any block reason will do; its value is not looked at.
    if (reply.prompt_feedback && reply.prompt_feedback->block_reason) return fail(AiError::of(Kind::ContentFiltered));
    return fail(wire::unknown("Gemini 响应无 candidates"));
  }
  const Candidate& first = reply.candidates.front();
  // Tested before the text is gathered, so partial text from a safety stop is dropped. Other
  // reasons are not errors here: a reply cut off at the token limit is returned with the text it
  // has.
  if (first.finish_reason == "SAFETY") return fail(AiError::of(Kind::ContentFiltered));
  std::string text;
  if (first.content)
    for (const auto& part : first.content->parts)
      if (part.text) text += *part.text;
  // Covers missing content, an empty parts list, and parts without text or with empty text alike.
  if (text.empty()) return fail(wire::unknown("Gemini 响应无 text 内容"));
  types::TokenUsage usage;
  if (reply.usage_metadata)
    usage = {.input_tokens = reply.usage_metadata->prompt_token_count,
             .output_tokens = reply.usage_metadata->candidates_token_count};
  return types::CallResponse{.text = std::move(text), .usage = usage, .cost_cny = 0};
}

Result<types::CallResponse, AiError> invoke(const types::CallRequest& request, std::optional<std::string_view> key) {
  // The key check comes first, so a missing key is reported before the body is built or anything
  // is sent.
  std::string token = TRY(require_key(key));
  auto body = wire::serialise(ordered_json(generate_request(request)));
  // A body that cannot be written counts as a failure of the transport here.
  if (!body) return fail(AiError::of(Kind::Network, std::move(body).error().text));
  auto post = keyed(http_agent::Request::post(generate_url(request.model), std::move(*body)), token);
  // Without this a status of 400 or more would come back as an error, and refusal() could not read
  // the body.
  post.set("Content-Type", "application/json").status_as_error(false);
  auto response = call_agent().call(std::move(post));
  if (!response) return fail(map_transport_err(response.error()));
  const std::uint16_t status = response->status();
  // Has to come before the general status check: only a 400 has its body read, while higher
  // statuses are mapped by number alone.
  if (status == 400) return fail(refusal(std::move(*response)));
  if (status > 400) return fail(wire::status_error(status));
  auto reply = TRY(wire::read_reply<GenerateResponse>(std::move(*response), "解析 Gemini 响应失败："));
  return evaluate(reply);
}

Result<void, AiError> ping(std::optional<std::string_view> key) {
  std::string token = TRY(require_key(key));
  // Leaves statuses as errors, unlike invoke(): the number is enough here and no body is read.
  auto response = ping_agent().call(keyed(http_agent::Request::get(std::string(bases::kGemini) + "/models"), token));
  if (response) return {};
  const http_agent::Error& e = response.error();
  // This GET carries nothing but the key that could be invalid, so the status decides without a
  // look at the message.
  if (e.kind == http_agent::ErrorKind::status && e.status == 400) return fail(AiError::of(Kind::Unauthorized));
  return fail(map_transport_err(e));
}

}  // namespace lorvix::ai::providers::gemini
