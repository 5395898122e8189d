// Figures drawn by a language model: the request and reply shared by the TikZ
// and Typst figure commands, the JSON extraction from a model's reply and the
// TikZ reply checker (import's TikZ enrichment uses it too).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/types.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ai::tikz {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxTikzChars = 12000;
inline constexpr std::size_t kMaxDiagnosticChars = 4000;
inline constexpr std::uint32_t kMaxAttempts = 3;

struct TikzGenerateRequest {
  types::Provider provider;
  std::string model;
  std::string prompt;
  std::optional<std::string> qid_hash;
  std::string template_dir;
  std::string cache_dir;
};

// An object, or the array of the six values in this order.
json_strict::ReadResult<> read_value(const json_strict::Value& v, TikzGenerateRequest& out);

struct TikzCandidate {
  std::string tikz;
  std::optional<std::string> explanation;  // read, never returned
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, TikzCandidate& out);

struct TikzGenerationResult {
  bool success = false;
  std::optional<std::string> tikz;
  std::optional<std::string> png_path;
  std::uint32_t attempts = 0;
  std::vector<std::string> diagnostics;
  types::TokenUsage usage;
  double cost_cny = 0;
};

void to_json(nlohmann::ordered_json& j, const TikzGenerationResult& r);

// The span from the first "{" to the last "}" of the trimmed reply, inside
// its first code fence when it has one; a view into `reply`.
Result<std::string_view> extract_json_object(std::string_view reply);

// One complete tikzpicture environment and nothing around it, trimmed.
Result<TikzCandidate> parse_tikz_response(std::string_view reply);

}  // namespace lorvix::ai::tikz
