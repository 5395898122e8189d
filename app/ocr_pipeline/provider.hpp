// The one way from a provider choice to something recognition can call:
// the adapter, the key, the endpoint guard of a user-defined provider, and
// re-OCR's pick of the next provider not yet tried. A recognition calls
// build_adapter, then resolve_ocr_key, then (user-defined providers)
// guard_custom_endpoint with that key, then the engine.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/ai/endpoint_binding.hpp"
#include "app/ocr/error.hpp"
#include "app/ocr/providers.hpp"
#include "app/ocr_model/types.hpp"
#include "core/base/result.hpp"

namespace lorvix::ocr::pipeline::provider {

namespace fs = std::filesystem;

// A built-in provider's preset adapter, or the library's configuration of a
// user-defined one; OcrError::Provider when there is none.
Result<providers::OcrAdapter, error::OcrError> build_adapter(const fs::path& root, const types::OcrProvider& provider);

// The caller's key unchanged (even empty), else the stored one; a missing
// entry and an unreadable keychain both give none.
std::optional<std::string> resolve_ocr_key(const types::OcrProvider& provider, std::optional<std::string> explicit_key);

// For a user-defined provider with a base URL: the key may only go to the
// address it is bound to (binding it on first use). The binding's refusal;
// nothing to do for the built-in providers or without a key.
Result<void, endpoint_binding::Refusal> guard_custom_endpoint(const types::OcrProvider& provider,
                                                              const providers::OcrAdapter& adapter,
                                                              std::optional<std::string_view> key);

// MinerU SaaS, Mathpix, then the library's local MinerU (when configured and
// readable): the first whose identifier was not tried. The tried providers
// are the candidate's record; when it is empty, `fallback_ident` (its job's
// provider) stands for it.
Result<types::OcrProvider, error::OcrError> auto_pick_ocr_provider(const fs::path& root,
                                                                   std::span<const types::OcrProvider> tried,
                                                                   std::string_view fallback_ident);

}  // namespace lorvix::ocr::pipeline::provider
