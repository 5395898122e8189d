// Which OCR provider a library uses, kept in ".index/ocr-settings.json" as
// {"active_provider": <provider or null>}. A stored provider whose kind is no
// longer offered is dropped by the first load, which reports that kind once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/ocr_model/types.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::settings {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "ocr-settings.json";

struct OcrSettings {
  std::optional<types::OcrProvider> active_provider;  // none until the user picks one
  // Only in the result of the load that dropped a removed kind: that kind.
  // Never written to the file.
  std::optional<std::string> removed_provider_notice;
};

// The interface's form: "active_provider", and "removed_provider_notice" when set.
void to_json(nlohmann::ordered_json& j, const OcrSettings& s);

// A missing file is the default and creates nothing.
Result<OcrSettings, CodedError> load(const fs::path& root);
// Writes only the active provider, replacing the whole file.
Result<void, CodedError> save(const fs::path& root, const OcrSettings& settings);

}  // namespace lorvix::ocr::settings
