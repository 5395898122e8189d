// The e-mail commands on the real test keyring (entries read back with
// secret-tool) against the Resend fake: settings stored as typed and deleted
// by an empty text, the status, the test mail byte for byte, the API's
// answers and the refusals that send nothing and change nothing.
#include "app/auth/email.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "app/auth/testing/account_fixture.hpp"
#include "app/auth/testing/cloud_fakes.hpp"
#include "app/auth/testing/command_calls.hpp"
#include "app/auth/testing/secret_tool.hpp"
#include "app/base/keyring_backend.hpp"
#include "app/logging/sink.hpp"

namespace lorvix::email {
namespace {

using auth::testing::Canned;
using auth::testing::ResendFake;
using auth::testing::ScriptedKeychain;
using nlohmann::json;

constexpr std::string_view kKey = "re_test_key 1";

class Email : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = auth::testing::secret_service_missing()) {
      if (std::getenv("LORVIX_KEYRING_REQUIRED")) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    static std::atomic<int> next{0};
    service = "app.lorvix.test.email." + std::to_string(::getpid()) + "." + std::to_string(next++);
    testing::override_service(service);
    resend.accept_key(std::string(kKey));
  }
  void TearDown() override {
    for (auto account : {kApiKeyAccount, kFromAccount}) (void)keyring_backend::delete_password(service, account);
    keyring_backend::set_backend(nullptr);
    testing::override_service(std::nullopt);
  }

  std::optional<std::string> lookup(std::string_view account) const {
    return auth::testing::secret_tool_lookup(service, account);
  }
  void configure(std::string_view from) {
    calls.ok("email_set_api_key", {{"key", kKey}});
    calls.ok("email_set_from_email", {{"email", from}});
  }
  static json resend_error(std::string code, std::string key, bool retryable, std::string detail,
                           std::optional<int> status = std::nullopt) {
    return json{{"kind", "external"}, {"provider", "resend"}, {"status", status ? json(*status) : json(nullptr)},
                {"code", code},       {"messageKey", key},    {"retryable", retryable},
                {"detail", detail}};
  }

  std::string service;
  ResendFake resend;
  auth::testing::CommandCalls calls;
};

TEST_F(Email, SettingsAreKeptAsTypedAndAnEmptyTextDeletes) {
  EXPECT_EQ(calls.ok("email_get_status"), R"({"hasApiKey":false,"hasFromEmail":false,"configured":false})");
  EXPECT_EQ(calls.ok("email_clear_api_key"), "null");  // nothing stored: no error
  EXPECT_EQ(calls.ok("email_clear_from_email"), "null");

  EXPECT_EQ(calls.ok("email_set_api_key", {{"key", " re_密钥 "}}), "null");
  EXPECT_EQ(lookup("resend-api-key"), " re_密钥 ");
  EXPECT_EQ(calls.ok("email_get_status"), R"({"hasApiKey":true,"hasFromEmail":false,"configured":false})");
  EXPECT_EQ(calls.ok("email_set_from_email", {{"email", " "}}), "null");
  EXPECT_EQ(lookup("resend-from-email"), " ");
  EXPECT_EQ(calls.ok("email_get_status"), R"({"hasApiKey":true,"hasFromEmail":true,"configured":true})");
  EXPECT_EQ(calls.ok("email_set_api_key", {{"key", "re_second"}}), "null");
  EXPECT_EQ(lookup("resend-api-key"), "re_second");

  EXPECT_EQ(calls.ok("email_set_api_key", {{"key", ""}}), "null");
  EXPECT_EQ(lookup("resend-api-key"), std::nullopt);
  EXPECT_EQ(calls.ok("email_set_api_key", {{"key", ""}}), "null");  // again, with nothing to delete
  EXPECT_EQ(calls.ok("email_get_status"), R"({"hasApiKey":false,"hasFromEmail":true,"configured":false})");
  EXPECT_EQ(calls.ok("email_clear_from_email"), "null");
  EXPECT_EQ(lookup("resend-from-email"), std::nullopt);

  for (const json& args : {json::object(), json{{"key", nullptr}}, json{{"key", 5}}})
    EXPECT_FALSE(calls.invoke("email_set_api_key", args)) << args.dump();
  EXPECT_FALSE(calls.invoke("email_set_from_email", {{"email", json::array()}}));
  EXPECT_FALSE(calls.invoke("email_send_test"));
  EXPECT_TRUE(resend.requests().empty());
}

TEST_F(Email, TheTestMailGoesOutAsConfigured) {
  configure("Lorvix <noreply@lorvix.test> ");
  logging::sink::ScopedCapture logs;
  EXPECT_EQ(calls.ok("email_send_test", {{"to", " ann@example.com"}}), R"({"id":"mail-1"})");
  const auto sent = resend.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/emails");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, json(R"({"from":"Lorvix <noreply@lorvix.test> ","to":[" ann@example.com"],)"
                               R"("subject":"[Lorvix] 测试邮件","html":"<!DOCTYPE html><html><body><p>这是一封测试邮件，)"
                               R"(您的 Resend 配置已正常工作。</p></body></html>"})")
                              .get<std::string>());
  const auto mails = resend.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, std::vector<std::string>{" ann@example.com"});
  for (const auto& e : logs.entries()) EXPECT_EQ(e.to_jsonl_line().find(kKey), std::string::npos);
}

TEST_F(Email, NotConfiguredSendsNothing) {
  const json not_configured = resend_error("E-EXT-RESEND-NOT-CONFIGURED", "errors.external.resendNotConfigured", false,
                                           "Resend API key not configured");
  EXPECT_EQ(calls.rejection("email_send_test", {{"to", "a@b.c"}}), not_configured);
  calls.ok("email_set_api_key", {{"key", kKey}});
  EXPECT_EQ(calls.ok("email_get_status"), R"({"hasApiKey":true,"hasFromEmail":false,"configured":false})");
  EXPECT_EQ(calls.rejection("email_send_test", {{"to", "a@b.c"}}), not_configured);
  calls.ok("email_set_api_key", {{"key", ""}});
  calls.ok("email_set_from_email", {{"email", "me@lorvix.test"}});
  EXPECT_EQ(calls.rejection("email_send_test", {{"to", "a@b.c"}}), not_configured);
  EXPECT_TRUE(resend.requests().empty());
}

TEST_F(Email, TheApiAnswersMapToResultsAndErrors) {
  configure("me@lorvix.test");
  struct Case {
    std::optional<Canned> canned;
    std::string want;  // the result, or the error JSON
  };
  const std::string refusal = R"({"statusCode":422,"name":"validation_error","message":"bad to"})";
  const Case cases[] = {
      {Canned::json(422, refusal),
       resend_error("E-EXT-RESEND-API", "errors.external.resendApiError", false,
                    "Resend API error (HTTP 422): " + refusal, 422).dump()},
      {Canned::json(503, "upstream down"),
       resend_error("E-EXT-RESEND-API", "errors.external.resendApiError", true,
                    "Resend API error (HTTP 503): upstream down", 503).dump()},
      {Canned::json(200, "queued"), R"({"id":null})"},
      {Canned::json(200, "{}"), R"({"id":null})"},
      {Canned::json(200, R"({"id":null})"), R"({"id":null})"},
      {Canned::json(200, R"({"id":7})"), R"({"id":null})"},
      {Canned::json(201, R"({"object":"email","id":"e-1"})"), R"({"id":"e-1"})"},
  };
  for (const Case& c : cases) {
    resend.fail_next("/emails", *c.canned);
    auto r = calls.invoke("email_send_test", {{"to", "a@b.c"}});
    EXPECT_EQ(r ? r->dump() : r.error().payload().dump(), c.want);
  }
  // The service itself refuses a key it does not know.
  calls.ok("email_set_api_key", {{"key", "re_wrong"}});
  const json refused = calls.rejection("email_send_test", {{"to", "a@b.c"}});
  EXPECT_EQ(refused["code"], "E-EXT-RESEND-API");
  EXPECT_EQ(refused["status"], 401);
  EXPECT_EQ(refused["retryable"], false);
  // No answer at all.
  resend.fail_next("/emails", Canned::dropped(), 3);
  const json lost = calls.rejection("email_send_test", {{"to", "a@b.c"}});
  EXPECT_EQ(lost["code"], "E-EXT-RESEND-HTTP");
  EXPECT_EQ(lost["retryable"], true);
  EXPECT_TRUE(lost["detail"].get<std::string>().starts_with("HTTP error: ")) << lost;
  EXPECT_TRUE(resend.mails().empty());
}

TEST_F(Email, AFailingKeychainChangesNothing) {
  auto keychain = std::make_shared<ScriptedKeychain>();
  keyring_backend::set_backend(keychain);
  configure("me@lorvix.test");
  keychain->fail(ScriptedKeychain::Op::set, "resend-api-key", "keyring locked");
  keychain->fail(ScriptedKeychain::Op::del, "resend-from-email", "keyring locked");
  const json locked = resend_error("E-EXT-RESEND-KEYRING", "errors.external.resendKeyringError", false,
                                   "Keyring error: keyring locked");
  EXPECT_EQ(calls.rejection("email_set_api_key", {{"key", "re_new"}}), locked);
  EXPECT_EQ(calls.rejection("email_set_from_email", {{"email", ""}}), locked);
  EXPECT_EQ(calls.rejection("email_clear_from_email"), locked);
  EXPECT_EQ(*keyring_backend::get_password(service, kApiKeyAccount), std::string(kKey));
  EXPECT_EQ(*keyring_backend::get_password(service, kFromAccount), "me@lorvix.test");

  keychain->fail(ScriptedKeychain::Op::get, "resend-api-key", "bus gone");
  EXPECT_EQ(calls.rejection("email_get_status"), resend_error("E-EXT-RESEND-KEYRING", "errors.external.resendKeyringError", false,
                                                  "Keyring error: bus gone"));
  EXPECT_EQ(calls.rejection("email_send_test", {{"to", "a@b.c"}})["code"], "E-EXT-RESEND-KEYRING");
  EXPECT_TRUE(resend.requests().empty());
}

TEST(EmailHttpErrors, AStatusFailureIsApiWithoutBodyAndTheRestHttp) {
  using http_agent::ErrorKind;
  using Kind = error::EmailError::Kind;
  struct Case {
    http_agent::Error in;
    Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {{ErrorKind::status, http_agent::IoKind::other, 502, "status code 502"}, Kind::Api, "Resend API error (HTTP 502): "},
      {{ErrorKind::timeout, http_agent::IoKind::other, 0, "timed out"}, Kind::Http, "HTTP error: timed out"},
      {{ErrorKind::transport, http_agent::IoKind::other, 0, "connection refused"}, Kind::Http,
       "HTTP error: connection refused"},
  };
  for (const Case& c : cases) {
    const auto e = error::from_http(c.in);
    EXPECT_EQ(e.kind, c.kind) << c.display;
    EXPECT_EQ(e.to_string(), c.display);
  }
}

}  // namespace
}  // namespace lorvix::email
