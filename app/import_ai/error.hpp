// The failures of the AI structuring that end an import: a split that found
// nothing or could not run, and images that no candidate can carry. Each
// has its fixed Chinese text behind its code; every smaller problem becomes
// a note on a candidate instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/base/error.hpp"
#include "app/ocr/error.hpp"

namespace lorvix::import::ai_split {

inline constexpr std::string_view kSplitCode = "E-CMD-IMPORT-AI_SPLIT";

struct SplitError {
  enum class Kind : std::uint8_t {
    EmptyText,       // nothing left after cleaning
    TooManyWindows,  // windows and limit
    Window,          // the first failing window's split error
    NoQuestions,     // the split returned none
  };
  Kind kind = Kind::EmptyText;
  std::size_t windows = 0;
  std::size_t limit = 0;
  std::optional<ocr::error::OcrError> cause;  // Window only

  std::string detail() const;
  // "E-CMD-IMPORT-AI_SPLIT: " and the detail.
  std::string message() const;
};

AppError to_app_error(SplitError e);

}  // namespace lorvix::import::ai_split

namespace lorvix::import::assets {

inline constexpr std::string_view kAssetCode = "E-CMD-IMPORT-ASSET";

struct AssetError {
  enum class Kind : std::uint8_t {
    NoCarrier,         // images or messages collected, no candidate
    WordNoCarrier,     // the Word binding without candidates
    WordSourceCount,   // candidates and window sources differ in number
    ResplitIncomplete, // a new candidate carries an asset error: its message
  };
  Kind kind = Kind::NoCarrier;
  std::size_t candidates = 0;
  std::size_t sources = 0;
  std::string first_message;  // ResplitIncomplete only

  std::string detail() const;
  // "E-CMD-IMPORT-ASSET: " and the detail.
  std::string message() const;
};

AppError to_app_error(AssetError e);
// The same failure where a caller keeps failures as coded texts.
CodedError coded(AssetError e);

// A re-split ends with the pipeline's failure or with the images' one.
struct ResplitError {
  std::variant<ai_split::SplitError, AssetError> cause;

  std::string message() const;
};

AppError to_app_error(ResplitError e);

}  // namespace lorvix::import::assets
