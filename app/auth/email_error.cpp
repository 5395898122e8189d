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

AppError to_app_error(EmailError e) {
  using Kind = EmailError::Kind;
  constexpr auto kResend = lorvix::error::Provider::Resend;
  std::string detail = e.to_string();
  switch (e.kind) {
    case Kind::NotConfigured:
      return AppError::external(kResend, "E-EXT-RESEND-NOT-CONFIGURED", "errors.external.resendNotConfigured", false,
                                std::move(detail));
    case Kind::Http:
      return AppError::external(kResend, "E-EXT-RESEND-HTTP", "errors.external.resendHttpError", true,
                                std::move(detail));
    case Kind::Api:
      return AppError::external(kResend, "E-EXT-RESEND-API", "errors.external.resendApiError", e.status >= 500,
                                std::move(detail), e.status);
    case Kind::Serialization:
      return AppError::external(kResend, "E-EXT-RESEND-SERDE", "errors.external.resendSerdeError", false,
                                std::move(detail));
    case Kind::Keychain:
      return AppError::external(kResend, "E-EXT-RESEND-KEYRING", "errors.external.resendKeyringError", false,
                                std::move(detail));
  }
  return AppError::external(kResend, "E-EXT-RESEND-HTTP", "errors.external.resendHttpError", true,
                            std::move(detail));
}

}  // namespace lorvix::email::error
