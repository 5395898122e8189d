// A provider resolved for recognition: which engine to use and, for a
// user-defined one, where its service runs.
#pragma once

#include <optional>
#include <string>

#include "app/ocr_model/types.hpp"

namespace lorvix::ocr::providers {

struct OcrAdapter {
  std::string ident;
  std::optional<std::string> base_url;  // user-defined providers; the built-in ones use their engine's endpoint
  types::OcrApiFormat api_format = types::OcrApiFormat::MineruCompatible;  // Mathpix selects the Mathpix engine
  types::OcrExecution execution = types::OcrExecution::Cloud;

  bool operator==(const OcrAdapter&) const = default;
};

// The adapter of the built-in preset with the provider's identifier (no
// base URL); none for any other provider.
std::optional<OcrAdapter> adapter_for(const types::OcrProvider& provider);

}  // namespace lorvix::ocr::providers
