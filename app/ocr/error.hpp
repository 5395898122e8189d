// The error of OCR recognition and of the AI calls made by import and OCR:
// a fixed code per kind and the Chinese text shown to users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/base/error.hpp"

namespace lorvix::ocr::error {

struct OcrError {
  enum class Kind : std::uint8_t {
    Provider,       // detail
    KeyMissing,     // the engine's name
    Network,        // detail: the transport's own text
    Timeout,
    Failed,         // detail
    AiSplit,        // detail
    Lint,           // detail
    Dup,
    LowQuality,
    Unimplemented,  // engine name
    Unknown,        // detail
  };

  Kind kind = Kind::Unknown;
  std::string detail;  // empty for Timeout, Dup and LowQuality
  // AiSplit from a failed model call: that call's code ("E-EXT-AI-401"),
  // which decides whether a split is halved or a run goes on. Not shown.
  std::string ai_code;

  static OcrError of(Kind kind, std::string detail = {}) { return OcrError{kind, std::move(detail), {}}; }

  std::string_view code() const;
  bool retryable() const;
  std::string display_zh() const;
  // "<code>: <Chinese text>", the form used in log lines and plain messages.
  std::string to_string() const;
};

// External error of provider "ocr" with message key "errors.ocr.<slug>".
AppError to_app_error(OcrError e);

}  // namespace lorvix::ocr::error
