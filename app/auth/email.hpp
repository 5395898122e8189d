// Mail through the Resend e-mail API: the API key and the sender address
// kept in the keychain (never in a file, never shown back), one HTML mail to
// one recipient per send, and the six settings and test-mail commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/auth/email_error.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/commands/registry.hpp"

namespace lorvix::email {

inline constexpr std::string_view kApiKeyAccount = "resend-api-key";
inline constexpr std::string_view kFromAccount = "resend-from-email";

// The keychain service of both entries: the application identifier and ".email-key".
std::string keychain_service();

namespace error {
// A failure of the HTTP client: an error status as Api (empty body), anything else as Http.
EmailError from_http(const http_agent::Error& e);
}  // namespace error

namespace resend {

// The Resend API (a deployment constant).
inline constexpr std::string_view kOrigin = "https://api.resend.com";

struct EmailSendResult {
  std::optional<std::string> id;
};
nlohmann::ordered_json to_json_value(const EmailSendResult& r);
void to_json(nlohmann::ordered_json& j, const EmailSendResult& r);

// The one agent of every send (30 s, statuses as responses), made once.
const http_agent::Agent& agent();

// Reads the key and the sender afresh, then one POST to /emails. Blocking.
Result<EmailSendResult, error::EmailError> send_email(std::string_view to, std::string_view subject,
                                                      std::string_view html);

}  // namespace resend

inline constexpr std::string_view kTestSubject = "[Lorvix] 测试邮件";
inline constexpr std::string_view kTestHtml =
    "<!DOCTYPE html><html><body><p>这是一封测试邮件，您的 Resend 配置已正常工作。</p></body></html>";

// An empty value deletes the entry; any other is stored as given.
Result<void, error::EmailError> set_entry(std::string_view account, std::string_view value);
Result<void, error::EmailError> clear_entry(std::string_view account);
// {"hasApiKey", "hasFromEmail", "configured"}.
// Which of the two entries the keychain holds.
struct EmailStatus {
  bool has_api_key = false;
  bool has_from_email = false;
};
// hasApiKey, hasFromEmail, configured (both) in this order.
void to_json(nlohmann::ordered_json& j, const EmailStatus& s);

Result<EmailStatus, error::EmailError> status();

void register_email_commands(commands::Registry& registry);

namespace testing {
// Tests only: the entries live under `service` until reset with none.
void override_service(std::optional<std::string> service);
}  // namespace testing

}  // namespace lorvix::email
