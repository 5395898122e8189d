// LM Studio on the teacher's machine: which models it offers (kept 30 s per
// address and token), the URL of its OpenAI-style paths, and the check that
// the saved API token is still bound to the address it is about to be sent to.
// Only a SipHash fingerprint of a token is ever kept, never the token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/endpoint_binding.hpp"
#include "app/ai/ollama.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::lmstudio {

inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:1234/v1";

// GET /api/v0/models: an object with "data" (absent: empty) or the bare list.
struct V0Entry {
  std::string id;
  std::optional<std::string> type;   // "embedding"/"embeddings" are not offered
  std::optional<std::string> state;  // "loaded" comes first
};
struct V0Response {
  std::vector<V0Entry> data;
};
// GET /v1/models, the fallback list.
struct ModelEntry {
  std::string id;
};
struct ModelsResponse {
  std::vector<ModelEntry> data;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, V0Entry& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, V0Response& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelEntry& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, ModelsResponse& out);

// Embedding models dropped, loaded models first, server order otherwise kept.
std::vector<std::string> v0_model_names(const std::vector<V0Entry>& entries);

// base trimmed and without trailing "/", then "/" + path when it ends in
// "/v1", else "/v1/" + path.
std::string endpoint_url(std::string_view base, std::string_view path);

// SipHash-1-3 (zero keys) of the token's bytes and 0xFF; none without a token.
std::optional<std::uint64_t> token_fingerprint(std::optional<std::string_view> token);

// Native list first, the OpenAI-style list when that gives no usable answer.
// A blank token counts as none; a token with a control character is refused
// without a request. Answers asking for a token are not cached.
ollama::DetectResult detect(std::optional<std::string_view> endpoint, std::optional<std::string_view> token);

// Drops every cached answer of that address whatever the token (all when absent).
void clear_detect_cache(std::optional<std::string_view> endpoint);

// Must pass before a request carries the LM Studio token: the binding guard of
// the AI key service for ident "lm_studio" at the server root (without "/v1").
// A pass is remembered 30 s for that address and token, sparing the keychain.
Result<void, endpoint_binding::Refusal> guard_token_endpoint(std::optional<std::string_view> endpoint,
                                                             std::optional<std::string_view> token);

// For the key code, after it cleared the LM Studio binding: forgets the
// remembered pass and makes a check still in flight not remember its own.
void invalidate_token_guard();
std::uint64_t guard_pass_generation();

}  // namespace lorvix::ai::lmstudio
