// The plain values every AI feature passes around: the provider choice with
// its JSON form and stable identifier, one chat request and its reply, token
// counts, embedding requests and replies, and models offered by a provider.
// The JSON form of Provider and the text of Provider::ident key stored data
// (keychain accounts, prices, logs, cached embeddings): both must not change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::types {

struct Provider {
  enum class Kind : std::uint8_t {
    OpenAi,
    Anthropic,
    Gemini,
    DeepSeek,
    Qwen,
    Zhipu,
    KimiCn,
    KimiIntl,
    MiLm,
    Ollama,
    LmStudio,
    Custom,
  };

  Kind kind = Kind::OpenAi;
  std::string name;  // the configured name of a Custom provider; empty for the others

  static Provider of(Kind kind) { return Provider{.kind = kind, .name = {}}; }
  static Provider custom(std::string name) { return Provider{.kind = Kind::Custom, .name = std::move(name)}; }

  // "openai", "deepseek", … or "custom:" and the slug of the name.
  std::string ident() const;
  // The JSON "kind" text: "open_ai", "deep_seek", … (never used as a key).
  std::string_view kind_text() const;
  // The first model the settings recommend for a cloud kind ("gpt-5.6-sol",
  // "deepseek-v4-pro", …); none for the local servers, whose models are
  // detected, and for a custom provider, whose entry names its own.
  std::optional<std::string_view> recommended_model() const;

  bool operator==(const Provider&) const = default;
};

// {"kind": …} or, for Custom, {"kind": "custom", "name": …}.
void to_json(nlohmann::ordered_json& j, const Provider& p);
// Object in any key order or the array [kind, name]; unknown keys ignored.
Result<void> read_value(const json_strict::Value& v, Provider& out);

enum class Purpose : std::uint8_t { Explain, Variant, Difficulty, Polish, Extract, Classify, Solve, Tikz };

// "explain", "variant", … (also the JSON form).
std::string_view purpose_text(Purpose p);
// A string, or an object whose only member is {"<purpose>": null}.
Result<void> read_value(const json_strict::Value& v, Purpose& out);

enum class ResponseFormatType : std::uint8_t { JsonObject };

struct ResponseFormat {
  ResponseFormatType type = ResponseFormatType::JsonObject;
  bool operator==(const ResponseFormat&) const = default;
};

Result<void> read_value(const json_strict::Value& v, ResponseFormat& out);

struct CallRequest {
  Provider provider;
  std::string model;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<ResponseFormat> response_format;
  Purpose purpose = Purpose::Explain;
  std::optional<std::string> qid_hash;  // digest of the question the call concerns
};

Result<void> read_value(const json_strict::Value& v, CallRequest& out);

struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

void to_json(nlohmann::ordered_json& j, const TokenUsage& u);

struct CallResponse {
  std::string text;
  TokenUsage usage;
  double cost_cny = 0;  // filled by the audited pipeline; every client leaves 0
};

void to_json(nlohmann::ordered_json& j, const CallResponse& r);

struct EmbeddingRequest {
  Provider provider;
  std::string model;
  std::vector<std::string> input;  // in order; one vector comes back per text
};

struct EmbeddingResponse {
  std::vector<std::vector<float>> vectors;  // in input order
  TokenUsage usage;                         // output_tokens is always 0
};

struct RemoteModel {
  std::string id;  // what goes into CallRequest::model
  std::optional<std::string> display_name;
  bool operator==(const RemoteModel&) const = default;
};

void to_json(nlohmann::ordered_json& j, const RemoteModel& m);

}  // namespace lorvix::ai::types
