// The token endpoint against the identity fake over TLS: the bytes of the
// form, the status table with the OAuth error code kept, the reply rules;
// the failure mapping, the callback URL test and the pending sign-in.
#include "app/auth/oauth.hpp"

#include <gtest/gtest.h>

#include "app/auth/cloud_api.hpp"
#include "app/auth/testing/identity_fake.hpp"

namespace lorvix::oauth {
namespace {

using auth::testing::Endpoint;
using auth::testing::Fault;
using auth::testing::IdentityFake;
using Kind = LogtoError::Kind;

// Origins and identifiers are compared with the cloud_api constants, while paths, scopes and the
// redirect are literals; a changed path fails here, a changed origin does not.
TEST(OAuthConfig, FixedValuesOfTheIdentityService) {
  const auto c = logto_config();
  const std::string origin(cloud_api::kIdentityOrigin);
  EXPECT_EQ(c.authorization_endpoint, origin + "/oidc/auth");
  EXPECT_EQ(c.token_endpoint, origin + "/oidc/token");
  EXPECT_EQ(c.issuer, origin + "/oidc");
  EXPECT_EQ(jwks_endpoint(c), origin + "/oidc/jwks");
  EXPECT_EQ(c.redirect_uri, "lorvix://callback");
  EXPECT_EQ(c.scopes, "openid profile email offline_access");
  EXPECT_EQ(c.resources, std::vector<std::string>{std::string(cloud_api::kSyncResource)});
  EXPECT_EQ(c.audience, c.client_id);
  // Comparing an optional with a string also requires that it holds a value.
  EXPECT_EQ(c.api_resource, std::string(cloud_api::kProductionOrigin));
  EXPECT_NE(cloud_api::kSyncResource, cloud_api::kWebOrigin);
}

// "ü" is two bytes in UTF-8, hence "%C3%BC". A literal "+" must become "%2B", because a bare "+"
// stands for a space in a form, as in "a+b".
TEST(OAuthForm, EncodesNamesAndValuesInOrder) {
  EXPECT_EQ(form_encode({{"a b", "x&y=z"}, {"k", "!()*-._~"}, {"ü", "/+"}}),
            "a+b=x%26y%3Dz&k=!()*-._~&%C3%BC=%2F%2B");
  EXPECT_EQ(form_encode({}), "");
}

TEST(OAuthErrors, MapHttpErrorTable) {
  using http_agent::ErrorKind;
  // Each status error carries the message "x", which appears in none of the expected details: for
  // statuses the mapping builds its own text or none.
  auto status = [](std::uint16_t s) { return http_agent::Error{ErrorKind::status, http_agent::IoKind::other, s, "x"}; };
  struct Case {
    http_agent::Error in;
    Kind kind;
    std::string detail;
  };
  // 500 and 599 are the two ends of the Server range, and 403 and 429 show that a 4xx status is
  // not Unauthorized by default. "slow" is dropped for a timeout, while "refused" and "guard" are
  // kept as details.
  const Case cases[] = {
      {status(400), Kind::Unauthorized, ""},
      {status(401), Kind::Unauthorized, ""},
      {status(403), Kind::Unknown, "HTTP 403"},
      {status(429), Kind::Unknown, "HTTP 429"},
      {status(500), Kind::Server, ""},
      {status(503), Kind::Server, ""},
      {status(599), Kind::Server, ""},
      {{ErrorKind::timeout, http_agent::IoKind::other, 0, "slow"}, Kind::Timeout, ""},
      {{ErrorKind::transport, http_agent::IoKind::other, 0, "refused"}, Kind::Network, "refused"},
      {{ErrorKind::io, http_agent::IoKind::permission_denied, 0, "guard"}, Kind::Network, "guard"},
  };
  for (const auto& c : cases) {
    LogtoError e = map_http_error(c.in);
    EXPECT_EQ(e.kind, c.kind) << c.in.status;
    EXPECT_EQ(e.detail, c.detail) << c.in.status;
  }
  EXPECT_EQ(map_http_error(status(401)).to_string(), "[E-EXT-LOGTO-401] 登录凭证无效或已过期，请重新登录");
}

// GoogleTest builds a new fixture object for each test, so a changed `config` or a fault set on
// `idp` does not carry over.
class TokenEndpoint : public ::testing::Test {
 protected:
  IdentityFake idp;
  OAuthProviderConfig config = logto_config();
};

// Runs three refreshes: for the default resource, for the sync service, and with no resource at
// all. The recorded requests are checked after the second and again after the third.
TEST_F(TokenEndpoint, RefreshSendsItsFormAndReadsTheAnswer) {
  auto session = idp.issue_session({.sub = "u-1"});
  auto api = refresh_tokens_for_resource(config, session.refresh_token, std::nullopt);
  ASSERT_TRUE(api) << api.error().to_string();
  EXPECT_FALSE(api->access_token.empty());
  ASSERT_TRUE(api->refresh_token);
  EXPECT_NE(*api->refresh_token, session.refresh_token);  // rotated
  EXPECT_TRUE(api->id_token);
  // Uses the token from the first answer, since the refresh token of the session has been replaced
  // by then.
  auto sync = refresh_tokens_for_resource(config, *api->refresh_token, cloud_api::kSyncResource);
  ASSERT_TRUE(sync) << sync.error().to_string();

  auto sent = idp.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/oidc/token");
  // The whole body is compared, so the order of the pairs in refresh_tokens_for_resource is part
  // of what is tested.
  EXPECT_EQ(sent[0].body, "grant_type=refresh_token&refresh_token=" + session.refresh_token + "&client_id=" +
                              std::string(cloud_api::kClientId) + "&resource=https%3A%2F%2Fapi.lorvix.app");
  // The flag is collected over all headers, so the position of Content-Type does not matter.
  bool typed = false;
  for (const auto& [k, v] : sent[0].headers) typed |= k == "Content-Type" && v == "application/x-www-form-urlencoded";
  EXPECT_TRUE(typed);
  // One resource each time: the sync service's instead of the cloud API's, never both.
  EXPECT_TRUE(sent[1].body.ends_with("&resource=https%3A%2F%2Fsync.lorvix.app")) << sent[1].body;
  EXPECT_EQ(sent[1].body.find("api.lorvix.app"), std::string::npos);

  // Without any resource indicator the pair is left out.
  config.api_resource.reset();
  // "rt-x" was not issued by the fake, so the call is refused; the request is recorded all the
  // same, and its body is what counts.
  auto bare = refresh_tokens_for_resource(config, "rt-x", std::nullopt);
  ASSERT_FALSE(bare);
  EXPECT_EQ(idp.requests().back().body.find("resource"), std::string::npos);
}

// Checks the kind from the status and the code from the body together, through the text a user
// would see.
TEST_F(TokenEndpoint, FailingStatusesKeepTheOAuthErrorCode) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string shown;
  };
  // "not json" and "has space" yield no usable code, so their texts have no suffix. The 429 row
  // has an empty body and still shows its status, which comes from the mapping and not from the
  // reply.
  const Case cases[] = {
      {400, R"({"error":"invalid_target","error_description":"x"})", Kind::Unauthorized,
       "登录凭证无效或已过期，请重新登录（error=invalid_target）"},
      {401, R"({"error":"invalid_client"})", Kind::Unauthorized, "登录凭证无效或已过期，请重新登录（error=invalid_client）"},
      {400, "not json", Kind::Unauthorized, "登录凭证无效或已过期，请重新登录"},
      {400, R"({"error":"has space"})", Kind::Unauthorized, "登录凭证无效或已过期，请重新登录"},
      {429, "", Kind::Unknown, "未知登录错误：HTTP 429"},
      {503, R"({"error":"temporarily_unavailable"})", Kind::Server, "登录服务异常，请稍后重试（error=temporarily_unavailable）"},
  };
  for (const auto& c : cases) {
    // Set anew for each case, as a fault serves one request: the call after the loop expects the
    // fake's own answer, not the last 503.
    idp.fault(Endpoint::token, Fault::answer(c.status, c.body));
    auto r = refresh_tokens_for_resource(config, "rt", std::nullopt);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status;
    EXPECT_EQ(r.error().display_zh(), c.shown) << c.status;
  }
  // The fake's own refusal of an unknown refresh token.
  auto refused = refresh_tokens_for_resource(config, "rt-unknown", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().oauth_error, "invalid_grant");
}

// Covers a 200 answer that cannot be used, one that leaves members out, and a connection that
// gives no answer.
TEST_F(TokenEndpoint, AnswersThatAreNotATokenResponseAreParseErrors) {
  // Each body breaks a different rule: not JSON, no access token, a repeated member, a wrong type,
  // and text after the object.
  const std::string bodies[] = {"not json", R"({"refresh_token":"r"})",
                                R"({"access_token":"a","access_token":"b"})", R"({"access_token":1})",
                                R"({"access_token":"a"} trailing)"};
  for (const auto& body : bodies) {
    idp.fault(Endpoint::token, Fault::answer(200, body));
    auto r = post_token_request(config, {{"grant_type", "refresh_token"}});
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, Kind::Parse) << body;
    // Only the fixed prefix is compared, leaving the parser's own wording free to change.
    EXPECT_TRUE(r.error().detail.starts_with("解析 token 响应失败：")) << r.error().detail;
  }
  // "expires_in" is not a member TokenResponse knows and is ignored; a null refresh token reads as
  // absent.
  idp.fault(Endpoint::token, Fault::answer(200, R"({"access_token":"only","expires_in":3600,"refresh_token":null})"));
  auto only = post_token_request(config, {{"grant_type", "refresh_token"}});
  ASSERT_TRUE(only) << only.error().to_string();
  EXPECT_EQ(only->access_token, "only");
  EXPECT_FALSE(only->refresh_token);
  EXPECT_FALSE(only->id_token);

  // No response arrives, so the failure takes the map_http_error path and is Network, not Parse.
  idp.fault(Endpoint::token, Fault::dropped());
  auto dropped = post_token_request(config, {{"grant_type", "refresh_token"}});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, Kind::Network);
}

TEST(OAuthCallbackUrl, SchemeAndExactHost) {
  const std::pair<const char*, bool> cases[] = {
      {"lorvix://callback", true},          {"lorvix://callback?code=1&state=2", true},
      {"LORVIX://callback/x#y", true},      {"lorvix://callbacks?code=1", false},
      {"lorvix://auth/callback", false},    {"lorvix:callback", false},
      {"https://callback/", false},
  };
  for (auto [text, expected] : cases) {
    auto u = url::parse(text);
    // All the texts must parse, so an expected false comes from is_login_callback_url and not from
    // a parse failure.
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(is_login_callback_url(*u), expected) << text;
  }
}

// The clock is passed in, so the age limits are tested to the nanosecond without waiting.
TEST(OAuthLoginState, TakesOnlyAMatchingFreshAttempt) {
  using namespace std::chrono_literals;
  LoginState state;
  state.clear();  // nothing pending: nothing happens
  const auto t0 = std::chrono::steady_clock::now();
  state.insert(ProviderId::Logto, {"v1", "s1", t0, 1});
  state.insert(ProviderId::Logto, {"v2", "s2", t0, 2});  // replaces
  // In time, but "s1" belongs to the attempt that was replaced.
  EXPECT_FALSE(state.take_matching(ProviderId::Logto, "s1", t0, 600s));
  EXPECT_FALSE(state.take_matching(ProviderId::Logto, "s2", t0 + 600s + 1ns, 600s));  // too late, kept
  // A time before the start is refused, even though the age would be below the limit.
  EXPECT_FALSE(state.take_matching(ProviderId::Logto, "s2", t0 - 1ns, 600s));
  // Succeeds only because the three refusals above left the entry in place.
  auto taken = state.take_matching(ProviderId::Logto, "s2", t0 + 600s, 600s);  // exactly 600 s still matches
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->code_verifier, "v2");
  EXPECT_EQ(taken->session_epoch, 2u);
  // Taking removes the entry, so the same state cannot be redeemed twice.
  EXPECT_FALSE(state.get(ProviderId::Logto));

  state.insert(ProviderId::Logto, {"v3", "s3", t0, 3});
  // A foreign state must leave the entry; the matching one below removes it.
  state.remove_if_state(ProviderId::Logto, "other");
  EXPECT_TRUE(state.get(ProviderId::Logto));
  state.remove_if_state(ProviderId::Logto, "s3");
  EXPECT_FALSE(state.get(ProviderId::Logto));
}

}  // namespace
}  // namespace lorvix::oauth
