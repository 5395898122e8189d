// Display texts of the e-mail sending errors.
#include "app/auth/email_error.hpp"

namespace lorvix::email::error {

std::string EmailError::to_string() const {
  switch (kind) {
    case Kind::NotConfigured: return "Resend API key not configured";
    case Kind::Http: return "HTTP error: " + text;
    case Kind::Api: return "Resend API error (HTTP " + std::to_string(status) + "): " + text;
    case Kind::Serialization: return "Serialization error: " + text;
    case Kind::Keychain: return "Keyring error: " + text;
  }
  return "HTTP error: " + text;
}

}  // namespace lorvix::email::error
