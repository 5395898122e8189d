// The e-mail error kinds as command errors.
#include "app/auth/email_error.hpp"

#include <gtest/gtest.h>

namespace lorvix::error {
namespace {

using nlohmann::json;

TEST(Conversions, Email) {
  using email::error::EmailError;
  using K = EmailError::Kind;
  struct Case { EmailError e; const char* code; const char* key; bool retry; json status; const char* detail; };
  const Case cases[] = {
      {EmailError::of(K::NotConfigured), "E-EXT-RESEND-NOT-CONFIGURED", "errors.external.resendNotConfigured",
       false, nullptr, "Resend API key not configured"},
      {EmailError::of(K::Http, "reset"), "E-EXT-RESEND-HTTP", "errors.external.resendHttpError", true, nullptr,
       "HTTP error: reset"},
      {EmailError::api(503, "busy"), "E-EXT-RESEND-API", "errors.external.resendApiError", true, 503,
       "Resend API error (HTTP 503): busy"},
      {EmailError::api(422, "bad"), "E-EXT-RESEND-API", "errors.external.resendApiError", false, 422,
       "Resend API error (HTTP 422): bad"},
      {EmailError::api(500, ""), "E-EXT-RESEND-API", "errors.external.resendApiError", true, 500,
       "Resend API error (HTTP 500): "},
      {EmailError::of(K::Serialization, "eof"), "E-EXT-RESEND-SERDE", "errors.external.resendSerdeError", false,
       nullptr, "Serialization error: eof"},
      {EmailError::of(K::Keychain, "locked"), "E-EXT-RESEND-KEYRING", "errors.external.resendKeyringError",
       false, nullptr, "Keyring error: locked"},
  };
  for (const auto& c : cases) {
    json j = AppError::from(c.e).to_json();
    EXPECT_EQ(j, (json{{"kind", "external"}, {"provider", "resend"}, {"status", c.status}, {"code", c.code},
                       {"messageKey", c.key}, {"retryable", c.retry}, {"detail", c.detail}}));
  }
}

}  // namespace
}  // namespace lorvix::error
