// The error of every AI call: one kind per way a provider call can fail, with
// its stable code, retry flag and the Chinese text shown to users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/base/error.hpp"

namespace lorvix::ai::error {

struct AiError {
  enum class Kind : std::uint8_t {
    Unauthorized,     // 401 / 403
    RateLimited,      // 429
    ServerError,      // 5xx
    Timeout,
    QuotaExhausted,   // 402
    ContentFiltered,
    EmptyResponse,    // text + token counts
    OutputTruncated,  // token counts
    Network,          // text
    Disabled,
    Unimplemented,
    EndpointChanged,  // text
    Unknown,          // text
  };

  Kind kind = Kind::Unknown;
  // The message of EmptyResponse/EndpointChanged, the transport text of
  // Network, the detail of Unknown; empty for the other kinds.
  std::string text;
  // Token counts of EmptyResponse and OutputTruncated; never displayed.
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;

  static AiError of(Kind kind, std::string text = {}) { return AiError{.kind = kind, .text = std::move(text)}; }

  std::string_view code() const;
  bool retryable() const;
  std::string display_zh() const;
};

// External error of provider "ai" with message key "errors.ai.<slug>".
AppError to_app_error(AiError e);

}  // namespace lorvix::ai::error
