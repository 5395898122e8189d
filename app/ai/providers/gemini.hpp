// The Gemini API: one generateContent call with its request and reply
// records, the key check, and the record of a model-list entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/error.hpp"
#include "app/ai/types.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::providers::gemini {

// Request records, built per call. No object carries a role.
struct Part {
  std::string text;
};
struct Content {
  std::vector<Part> parts;
};
struct GenerationConfig {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_output_tokens;
};
struct GenerateRequest {
  std::optional<Content> system_instruction;  // set for any system prompt, even empty
  std::vector<Content> contents;              // the one user prompt
  std::optional<GenerationConfig> generation_config;
};

void to_json(nlohmann::ordered_json& j, const Part& p);
void to_json(nlohmann::ordered_json& j, const Content& c);
void to_json(nlohmann::ordered_json& j, const GenerationConfig& g);
void to_json(nlohmann::ordered_json& j, const GenerateRequest& r);

GenerateRequest generate_request(const types::CallRequest& request);

// Reply records; every optional member may also be null.
struct ResponsePart {
  std::optional<std::string> text;
};
struct CandidateContent {
  std::vector<ResponsePart> parts;  // absent: empty
};
struct Candidate {
  std::optional<CandidateContent> content;
  std::optional<std::string> finish_reason;
};
struct UsageMetadata {
  std::uint32_t prompt_token_count = 0;
  std::uint32_t candidates_token_count = 0;
};
struct PromptFeedback {
  std::optional<std::string> block_reason;
};
struct GenerateResponse {
  std::vector<Candidate> candidates;  // absent: empty
  std::optional<PromptFeedback> prompt_feedback;
  std::optional<UsageMetadata> usage_metadata;
};
// The body of a refused request (status 400).
struct ErrorDetail {
  std::string message;
  std::string status;
};
struct ErrorEnvelope {
  ErrorDetail error;  // absent: both texts empty
};
struct ModelsListEntry {
  std::string name;
  std::optional<std::string> display_name;
  std::vector<std::string> supported_generation_methods;  // absent: empty
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, ResponsePart& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, CandidateContent& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, Candidate& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, UsageMetadata& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, PromptFeedback& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, GenerateResponse& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ErrorDetail& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ErrorEnvelope& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsListEntry& out);

// <base>/models/<model>:generateContent, the model percent-encoded except
// unreserved characters and "/", so that "?", "#", "%" or a space in it
// cannot change the request.
std::string generate_url(std::string_view model);

// No candidate: ContentFiltered when the prompt was blocked, else Unknown.
// The first candidate alone counts: "SAFETY" is ContentFiltered, then its
// parts' texts are joined; an empty join is Unknown.
Result<types::CallResponse, error::AiError> evaluate(const GenerateResponse& reply);

// One call on the 30 s agent for every purpose; statuses come back as
// responses so that a 400 can tell an invalid key from other refusals.
Result<types::CallResponse, error::AiError> invoke(const types::CallRequest& request,
                                                   std::optional<std::string_view> key);

// GET <base>/models on the 5 s agent: 400 means the key is invalid.
Result<void, error::AiError> ping(std::optional<std::string_view> key);

}  // namespace lorvix::ai::providers::gemini
