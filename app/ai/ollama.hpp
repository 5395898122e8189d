// Is an Ollama server answering at an address, and which models does it
// offer? Answers are kept 30 seconds per address. The result type is shared
// with the LM Studio detection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::ollama {

inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:11434";

// The small-model warning of a detected model.
enum class WarnLevel : std::uint8_t { None, Yellow, Red };
enum class DetectErrorKind : std::uint8_t { AuthRequired, EndpointChanged, KeychainUnavailable };

std::string_view warn_level_text(WarnLevel w);         // "none", "yellow", "red"
std::string_view error_kind_text(DetectErrorKind k);   // "auth_required", …

struct OllamaModel {
  std::string name;
  std::optional<std::string> parameter_size;  // as the server wrote it; LM Studio: none
  WarnLevel warn_level = WarnLevel::None;
  bool operator==(const OllamaModel&) const = default;
};

struct DetectResult {
  bool available = false;
  std::string endpoint;  // the probed address without trailing "/"
  std::vector<OllamaModel> models;
  std::optional<std::string> error;
  std::optional<DetectErrorKind> error_kind;  // "error_kind" is left out when none
  bool operator==(const DetectResult&) const = default;
};

void to_json(nlohmann::ordered_json& j, const OllamaModel& m);
void to_json(nlohmann::ordered_json& j, const DetectResult& r);

// From the stated size in billions ("7.6B"): below 7 red, below 13 yellow,
// else (and for anything unreadable, such as "270M") none.
WarnLevel warn_level_of(const std::optional<std::string>& parameter_size);

// The reply of GET /api/tags; unknown keys ignored, entries may be arrays.
struct TagDetails {
  std::optional<std::string> parameter_size;
};
struct TagModel {
  std::string name;
  std::optional<TagDetails> details;
};
struct TagsResponse {
  std::vector<TagModel> models;  // absent: empty
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, TagDetails& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, TagModel& out);
json_strict::ReadResult<> read_value(const json_strict::Value& v, TagsResponse& out);

// Absent endpoint: the local default. A cached answer younger than 30 s is
// returned without a request; failures are answers too (and cached).
DetectResult detect(std::optional<std::string_view> endpoint);
// Drops the cached answer of that address (of every address when absent) first.
DetectResult detect_force(std::optional<std::string_view> endpoint);

// The endpoint or the default, without trailing "/": the cache key.
std::string address_of(std::optional<std::string_view> endpoint, std::string_view fallback);

}  // namespace lorvix::ai::ollama
