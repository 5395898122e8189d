// A stateful stand-in for the identity service, over real TLS under the
// built-in identity origin, for every account test, the window tests and the
// interface's test host. While it lives, the identity origin and the avatar
// origin reach its loopback server through TLS routes (the host names stay,
// its certificate comes from a test root that only routed requests trust):
//
//   auth::testing::IdentityFake idp;
//   idp.set_user({.sub = "u-1", .email = "ann@example.com"});
//   // the browser's part: the authorization URL in, the callback URL out
//   std::string callback = idp.browse(authorization_url).value();
//
// The service:
// - GET /oidc/auth checks the client, the redirect URI "lorvix://callback",
//   response_type "code", scope "openid …" and an S256 challenge, then
//   approves the scripted user (or denies, deny_next) by a 302 to the
//   callback with a one-time code and the state.
// - POST /oidc/token: the authorization-code grant checks code (once, for 600
//   s), client id, redirect URI, the verifier against the challenge and a
//   resource the sign-in asked for; the refresh-token grant checks the token,
//   the client and the resource. Both issue an access token per resource, a
//   refresh token (rotated on every refresh unless the policy says
//   otherwise) and an identity token signed with the current key. Refusals
//   are 400 {"error": "invalid_grant" | "invalid_target" | …}.
// - GET /oidc/jwks publishes the RSA and EC keys (RS256, ES256, ES384).
// - GET /avatars/<name> on the avatar origin serves the pictures set.
// On demand (`fault`): the next request of an endpoint gets a canned answer
// (not applied), a delay, a dropped connection, or its answer held until
// release_held (applied). Every request is logged as it arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/test_ca.hpp"
#include "app/base/net/testing/test_http_server.hpp"
#include "core/base/result.hpp"

namespace lorvix::auth::testing {

struct User {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
};

enum class Endpoint : std::uint8_t { auth, token, jwks, avatar, other };

struct Fault {
  std::optional<int> status;  // a canned answer: the request is not applied
  std::string body;
  test_http_server::Headers headers;
  std::chrono::milliseconds delay{0};
  bool hold = false;  // the answer waits for release_held()
  bool drop = false;  // the connection closes instead of answering

  static Fault answer(int status, std::string body, test_http_server::Headers headers = {});
  static Fault held() { return Fault{.hold = true}; }
  static Fault dropped() { return Fault{.drop = true}; }
};

struct Recorded {
  Endpoint endpoint = Endpoint::other;
  std::string method;
  std::string target;
  test_http_server::Headers headers;
  std::string body;
};

// What a refresh answer carries as "refresh_token".
enum class RefreshAnswer : std::uint8_t { rotate, same, omit, empty };

struct TokenSet {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
};

class IdentityFake {
 public:
  // Origin of the avatar pictures, routed to the same server.
  static constexpr std::string_view kAvatarOrigin = "https://avatars.lorvix.test";

  IdentityFake();
  ~IdentityFake();
  IdentityFake(const IdentityFake&) = delete;
  IdentityFake& operator=(const IdentityFake&) = delete;

  // ---- what a process outside the test needs to reach it ----
  std::uint16_t port() const;
  const std::string& root_pem() const;

  // ---- sign-in ----
  void set_user(User user);
  User user() const;
  // The next authorization request is denied ("access_denied").
  void deny_next();
  // The browser: GET of the authorization URL through the routes, without
  // following the redirect; the callback URL it points to, or why not.
  Result<std::string> browse(std::string_view authorization_url) const;
  // A token set as a finished sign-in of `user` leaves it (resources: the
  // cloud API's and the sync service's), without the browser.
  TokenSet issue_session(const User& user);

  // ---- the token endpoint's behaviour ----
  void set_refresh_answer(RefreshAnswer answer);
  void set_id_token_on_refresh(bool on);
  // Refresh and code grants for this resource answer 400 invalid_target.
  void refuse_resource(std::string resource);
  void revoke_refresh_token(std::string_view token);
  // Every access token issued: token, subject, resource.
  void on_access_token(std::function<void(const std::string&, const std::string&, const std::string&)> hook);

  // ---- keys and tokens ----
  // The kid identity tokens are signed with (RS256 "rsa-1" at first).
  std::string current_kid() const;
  // New RSA and EC keys with new kids replace the published ones, and the RSA
  // one signs from now on.
  void rotate_keys();
  // The claims an identity token of `user` has: iss, aud, sub, the optional
  // profile claims, iat, exp (an hour on).
  nlohmann::ordered_json standard_claims(const User& user) const;
  // An identity token of the current key with the standard claims.
  std::string id_token(const User& user) const;
  // Any header and claims, signed with the key `kid` by that key's algorithm
  // (by RS384 or RS512 on an RSA key when the header names it; whatever else
  // the header names); a kid the fake does not know throws.
  std::string mint(const nlohmann::ordered_json& header, const nlohmann::ordered_json& claims,
                   std::string_view kid) const;
  // Any header and claims with the given signature bytes.
  static std::string mint_with_signature(const nlohmann::ordered_json& header, const nlohmann::ordered_json& claims,
                                         std::string_view signature);
  // The published key set as served.
  nlohmann::ordered_json jwks() const;

  // ---- pictures ----
  void set_avatar(std::string name, std::string bytes, std::string content_type);
  static std::string avatar_url(std::string_view name);

  // ---- faults, counters, log ----
  void fault(Endpoint endpoint, Fault f);
  void release_held();
  std::size_t count(Endpoint endpoint) const;
  std::vector<Recorded> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  test_http_server::TestCa ca_;
  std::string root_pem_;
  std::unique_ptr<test_http_server::Server> server_;
  std::vector<http_agent::testing::Route> routes_;
};

}  // namespace lorvix::auth::testing
