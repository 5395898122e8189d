// The teacher's own OCR services of a library, kept in
// ".index/ocr-custom-providers.json" as an array of {name, ident, base_url,
// api_format}. The ident (from the name) keys the key and its binding; the
// file never holds a key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/ocr_model/types.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::custom_provider {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "ocr-custom-providers.json";

struct OcrCustomProviderConfig {
  std::string name;      // trimmed, not empty
  std::string ident;     // of the Custom provider with this name
  std::string base_url;  // normalised, http:// or https://
  types::OcrApiFormat api_format = types::OcrApiFormat::MineruCompatible;
  bool operator==(const OcrCustomProviderConfig&) const = default;
};

void to_json(nlohmann::ordered_json& j, const OcrCustomProviderConfig& c);
// All four keys required, others ignored.
json_strict::ReadResult<> read_value(const json_strict::Value& v, OcrCustomProviderConfig& out);

// A missing file is an empty list. Entries of the protocol no longer offered
// ("aliyun_duguang") are dropped and the file rewritten without them; an
// ident that does not match its name is repaired in the result and only
// warned about.
Result<std::vector<OcrCustomProviderConfig>, CodedError> list(const fs::path& root);
// Replaces the whole file.
Result<void, CodedError> write_all(const fs::path& root, const std::vector<OcrCustomProviderConfig>& providers);

// Logs a failed clean-up step ("清 <what> 失败：…") and swallows it.
void warn_on_clear_failure(std::string_view what, const Result<void, CodedError>& outcome);

}  // namespace lorvix::ocr::custom_provider
