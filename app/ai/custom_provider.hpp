// The teacher's own language-model services of a library, kept in
// ".index/ai-custom-providers.json": a name, a base URL, a default model and
// a wire format. The ident (from the name) keys the keys and bindings; the
// file never holds a key. Read afresh on every use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/error.hpp"
#include "app/ai/types.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::custom_provider {

namespace fs = std::filesystem;

enum class ApiFormat : std::uint8_t { OpenaiCompatible, AnthropicCompatible, RawHttp };

struct CustomProviderConfig {
  std::string name;
  std::string ident;     // always derived from the name
  std::string base_url;  // normalised, http:// or https://
  std::string model;
  ApiFormat api_format = ApiFormat::OpenaiCompatible;
  bool operator==(const CustomProviderConfig&) const = default;
};

void to_json(nlohmann::ordered_json& j, const CustomProviderConfig& c);
json_strict::ReadResult<> read_value(const json_strict::Value& v, CustomProviderConfig& out);

inline constexpr std::string_view kFileName = "ai-custom-providers.json";

// Never fails: a missing file is an empty list, an unreadable or invalid one
// is logged and gives an empty list. Idents are recomputed from the names.
std::vector<CustomProviderConfig> list(const fs::path& root);
// Like list, but an existing file that cannot be read or parsed is the error
// (the basis of a change, which must not overwrite it).
Result<std::vector<CustomProviderConfig>, CodedError> list_for_change(const fs::path& root);
// Replaces the whole file.
Result<void, CodedError> write_all(const fs::path& root, const std::vector<CustomProviderConfig>& providers);

// Trimmed, validated, ident derived; replaces the entry with the same ident
// in place or appends.
Result<CustomProviderConfig, CodedError> upsert(const fs::path& root, CustomProviderConfig config);
// Removes every entry of the ident, then clears its keys and binding (those
// failures are only logged).
Result<void, CodedError> remove(const fs::path& root, std::string_view ident);

// One chat call: the endpoint guard first, the default model for a blank
// one, then the OpenAI-compatible protocol (other formats: Unimplemented).
Result<types::CallResponse, error::AiError> invoke_custom(const fs::path& root, const types::CallRequest& request,
                                                          std::optional<std::string_view> key);

// Logs a failed clean-up step ("清 <what> 失败：…") and swallows it.
void warn_on_clear_failure(std::string_view what, const Result<void, CodedError>& outcome);

}  // namespace lorvix::ai::custom_provider

namespace lorvix::commands {
class Registry;
// ai_custom_list, ai_custom_upsert, ai_custom_delete.
void register_custom_provider_commands(Registry& registry);
}  // namespace lorvix::commands
