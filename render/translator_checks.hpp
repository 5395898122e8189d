// Text checks that come before Typst reaches the engine: the passthrough
// block filter and the picture name and width of \includegraphics. They are
// plain text tests, not a sandbox; containment is the Typst world's job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "render/translator_error.hpp"

namespace lorvix::translator {

using Check = std::expected<void, TranslationError>;

inline constexpr std::size_t kMaxTypstBlockChars = 12000;
inline constexpr std::size_t kMaxTypstForLoops = 4;
inline constexpr std::int64_t kMaxTypstLiteral = 9999;
inline constexpr std::size_t kMaxAssetNameChars = 64;

// Fails with DisallowedTypstBlock and the reason word of the first check that
// refuses the (trimmed) block.
Check validate_typst_block(std::string_view block);

// `name` is the path behind "assets/".
Check validate_asset_name(std::string_view name);

// `width` is the trimmed text behind "width=".
Check validate_asset_width(std::string_view width);

}  // namespace lorvix::translator
