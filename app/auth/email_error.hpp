// The error of sending e-mail through the Resend service, with its one-line
// (English) display text.
#pragma once

#include <cstdint>
#include <string>

#include "app/base/error.hpp"

namespace lorvix::email::error {

struct EmailError {
  enum class Kind : std::uint8_t {
    NotConfigured,
    Http,           // text
    Api,            // status + body
    Serialization,  // text
    Keychain,       // text
  };

  Kind kind = Kind::Http;
  std::string text;          // the failure text, or the answer body of Api
  std::uint16_t status = 0;  // HTTP status of Api

  static EmailError of(Kind kind, std::string text = {}) { return EmailError{kind, std::move(text), 0}; }
  static EmailError api(std::uint16_t status, std::string body) {
    return EmailError{Kind::Api, std::move(body), status};
  }

  std::string to_string() const;
};

// External error of provider "resend", one code per kind.
AppError to_app_error(EmailError e);

}  // namespace lorvix::email::error
