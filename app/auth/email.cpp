#include "app/auth/email.hpp"

#include <fmt/format.h>

#include "app/base/keyring_backend.hpp"
#include "app/storage/app_config.hpp"
#include "core/base/json_strict.hpp"

namespace lorvix::email {

using error::EmailError;
using Kind = EmailError::Kind;

namespace {

keyring_backend::ServiceName& service_name() {
  static keyring_backend::ServiceName name(std::string(app_config::kIdentifier) + ".email-key");
  return name;
}

EmailError keychain(std::string text) { return EmailError::of(Kind::Keychain, std::move(text)); }

Result<std::optional<std::string>, EmailError> read_entry(std::string_view account) {
  auto got = keyring_backend::get_password(keychain_service(), account);
  if (!got) return fail(keychain(std::move(got).error()));
  return std::move(*got);
}

}  // namespace

std::string keychain_service() { return service_name().get(); }

namespace error {

EmailError from_http(const http_agent::Error& e) {
  if (e.kind == http_agent::ErrorKind::status) return EmailError::api(e.status, "");
  return EmailError::of(EmailError::Kind::Http, e.message);
}

}  // namespace error

namespace resend {

namespace {

struct SendEmailResponse {
  std::optional<std::string> id;
};

json_strict::ReadResult<> read_value(const json_strict::Value& v, SendEmailResponse& out) {
  json_strict::ObjectReader r(v, "struct SendEmailResponse");
  r.optional("id", out.id);
  return r.finish();
}

}  // namespace

nlohmann::ordered_json to_json_value(const EmailSendResult& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id ? nlohmann::ordered_json(*r.id) : nlohmann::ordered_json(nullptr);
  return j;
}

void to_json(nlohmann::ordered_json& j, const EmailSendResult& r) { j = to_json_value(r); }

const http_agent::Agent& agent() {
  static const http_agent::Agent shared = http_agent::configured_agent(30, false);
  return shared;
}

Result<EmailSendResult, EmailError> send_email(std::string_view to, std::string_view subject, std::string_view html) {
  auto key = TRY(read_entry(kApiKeyAccount));
  if (!key) return fail(EmailError::of(Kind::NotConfigured));
  auto from = TRY(read_entry(kFromAccount));
  if (!from) return fail(EmailError::of(Kind::NotConfigured));

  nlohmann::ordered_json body;
  body["from"] = *from;
  body["to"] = nlohmann::ordered_json::array({std::string(to)});
  body["subject"] = std::string(subject);
  body["html"] = std::string(html);
  std::string text;
  try {
    text = body.dump();
  } catch (const std::exception& e) {  // text that is not UTF-8
    return fail(EmailError::of(Kind::Serialization, e.what()));
  }

  auto request = http_agent::Request::post(std::string(kOrigin) + "/emails", std::move(text));
  request.set("Authorization", fmt::format("Bearer {}", *key)).set("Content-Type", "application/json");
  auto response = agent().call(std::move(request));
  if (!response) return fail(error::from_http(response.error()));
  const std::uint16_t status = response->status();
  auto answer = std::move(*response).into_string();
  if (!answer) return fail(error::from_http(answer.error()));
  if (status >= 400) return fail(EmailError::api(status, std::move(*answer)));
  auto read = json_strict::read<SendEmailResponse>(*answer);
  return EmailSendResult{read ? std::move(read->id) : std::nullopt};
}

}  // namespace resend

Result<void, EmailError> set_entry(std::string_view account, std::string_view value) {
  if (value.empty()) return clear_entry(account);
  auto stored = keyring_backend::set_password(keychain_service(), account, value);
  if (!stored) return fail(keychain(std::move(stored).error()));
  return {};
}

Result<void, EmailError> clear_entry(std::string_view account) {
  auto deleted = keyring_backend::delete_password(keychain_service(), account);
  if (!deleted) return fail(keychain(std::move(deleted).error()));
  return {};
}

void to_json(nlohmann::ordered_json& j, const EmailStatus& s) {
  j = nlohmann::ordered_json::object();
  j["hasApiKey"] = s.has_api_key;
  j["hasFromEmail"] = s.has_from_email;
  j["configured"] = s.has_api_key && s.has_from_email;
}

Result<EmailStatus, EmailError> status() {
  const bool key = TRY(read_entry(kApiKeyAccount)).has_value();
  const bool from = TRY(read_entry(kFromAccount)).has_value();
  return EmailStatus{.has_api_key = key, .has_from_email = from};
}

namespace {

template <class T>
Result<T, AppError> as_app(Result<T, EmailError> r) {
  if (!r) return fail(error::to_app_error(std::move(r).error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace

void register_email_commands(commands::Registry& registry) {
  using commands::Mode;
  registry.add("email_get_status", Mode::Async, {}, [] { return as_app(status()); });
  registry.add("email_set_api_key", Mode::Async, {"key"},
               [](std::string key) { return as_app(set_entry(kApiKeyAccount, key)); });
  registry.add("email_clear_api_key", Mode::Async, {}, [] { return as_app(clear_entry(kApiKeyAccount)); });
  registry.add("email_set_from_email", Mode::Async, {"email"},
               [](std::string email) { return as_app(set_entry(kFromAccount, email)); });
  registry.add("email_clear_from_email", Mode::Async, {}, [] { return as_app(clear_entry(kFromAccount)); });
  registry.add("email_send_test", Mode::Async, {"to"},
               [](std::string to) { return as_app(resend::send_email(to, kTestSubject, kTestHtml)); });
}

namespace testing {

void override_service(std::optional<std::string> service) { service_name().override_with(std::move(service)); }

}  // namespace testing

}  // namespace lorvix::email
