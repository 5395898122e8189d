// The sign-in error of the cloud account: one kind per way sign-in, token
// exchange or token verification can fail, with its code and Chinese text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/base/error.hpp"

namespace lorvix::oauth {

struct LogtoError {
  enum class Kind : std::uint8_t {
    Unauthorized,  // 401
    Network,       // detail
    Timeout,
    Server,        // 500
    State,
    Cancelled,
    Callback,      // detail
    Parse,         // detail
    Signature,     // detail
    Jwks,          // detail
    Unknown,       // detail
  };

  Kind kind = Kind::Unknown;
  std::string detail;  // empty for the kinds without one
  // The OAuth "error" code of a refused request's reply ("invalid_grant",
  // "invalid_target"), when it gave one; the texts carry it, so that a caller
  // can tell a refused resource from a refused grant.
  std::string oauth_error;

  static LogtoError of(Kind kind, std::string detail = {}) { return LogtoError{kind, std::move(detail), {}}; }

  std::string_view code() const;
  bool retryable() const;
  // The Chinese text of the kind, followed by "（error=<code>）" when the
  // reply named an OAuth error code.
  std::string display_zh() const;
  // "[<code>] <Chinese text>", the plain rendering for logs and text reports.
  std::string to_string() const;

 private:
  std::string text_zh() const;
};

// External error of provider "logto" with message key "errors.logto.<slug>".
AppError to_app_error(LogtoError e);

}  // namespace lorvix::oauth
