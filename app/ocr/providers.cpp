/*
 * Compares the provider's identifier with each preset in turn and builds the adapter from the
 * first match, so an unmatched identifier falls through to none.
 */
#include "app/ocr/providers.hpp"

namespace lorvix::ocr::providers {

std::optional<OcrAdapter> adapter_for(const types::OcrProvider& provider) {
  const std::string ident = provider.ident();
  for (auto& preset : types::presets())
    if (preset.ident == ident)
      return OcrAdapter{.ident = std::move(preset.ident),
                        .base_url = std::nullopt,
                        .api_format = preset.api_format,
                        .execution = preset.execution};
  return std::nullopt;
}

}  // namespace lorvix::ocr::providers
