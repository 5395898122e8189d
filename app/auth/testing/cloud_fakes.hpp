// Stateful stand-ins for the cloud services of the account, each over real
// TLS under its own host name (routes of the agent, trusted through a test
// root), for the account tests:
//
// - CloudApiFake: the maker's cloud API as LORVIX_CLOUD_API_BASE names it
//   (set with trailing slashes while it lives). It takes only access tokens
//   the identity fake issued for the cloud API resource; an expired or
//   unknown one gets 401 {"code": "invalid_logto_token", …}. WeChat: a QR
//   scene per request, bound once the test scans it; categories; one-time
//   subscription authorisations; the unsubscribed flag; every notification.
//   Contributions: create (the hash kept; one per hash and account), list
//   with revoke and purge times, revoke one or all with counts.
// - WebFake: GET /api/desktop-config of the web origin (LORVIX_WEB_BASE while
//   it lives), refusing a request without a desktop "X-Lorvix-Client".
// - ResendFake: POST /emails of the fixed Resend origin, checking the bearer
//   key and the body; accepted mails are kept.
//
// Each records its requests as they arrived and fails on demand: a canned
// status and body for the next N calls of a path, or a delay before them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/auth/testing/identity_fake.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/test_ca.hpp"
#include "app/base/net/testing/test_http_server.hpp"

namespace lorvix::auth::testing {

struct Canned {
  int status = 200;
  std::string body;
  test_http_server::Headers headers;
  std::chrono::milliseconds delay{0};
  bool answer = true;  // false: only the delay, then the service's own answer
  bool drop = false;   // the connection closes instead
  std::shared_ptr<test_http_server::Hold> hold;  // nothing goes out before its release

  static Canned json(int status, std::string body);
  static Canned html_502();
  static Canned empty_204();
  static Canned not_json_200();
  static Canned slow(std::chrono::milliseconds delay);
  static Canned dropped();
};

// The recording, the canned answers and the TLS peer every fake shares.
class FakeService {
 public:
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  virtual ~FakeService();

  // The next `times` calls of `path` (without query) get `canned`.
  void fail_next(std::string path, Canned canned, int times = 1);
  std::vector<test_http_server::Request> requests() const;
  // Requests of `path` (without query) so far.
  std::size_t count(std::string_view path) const;

 protected:
  FakeService() = default;
  // Starts the peer for `origins` (https origins) answered by `serve`.
  void start(const std::vector<std::string>& origins);
  // Ends the peer; every derived destructor calls it before its state goes.
  void stop();
  virtual test_http_server::Response serve(const test_http_server::Request& request) = 0;

  mutable std::mutex mu_;

 private:
  test_http_server::Response answer(const test_http_server::Request& request);

  std::vector<test_http_server::Request> requests_;     // guarded by mu_
  std::map<std::string, std::vector<Canned>> canned_;   // guarded by mu_
  test_http_server::TestCa ca_;
  std::unique_ptr<test_http_server::Server> server_;
  std::vector<http_agent::testing::Route> routes_;
};

// Sets an environment variable while it lives; the old value comes back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::string value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class CloudApiFake final : public FakeService {
 public:
  static constexpr std::string_view kOrigin = "https://cloud.lorvix.test";

  struct Notification {
    std::string sub;
    std::string event_type;
    std::optional<std::uint32_t> conflict_count;
    bool delivered = false;  // bound, following, the category chosen and authorised
  };
  struct Contribution {
    std::string id;
    std::string sub;
    std::string question_hash;
    nlohmann::json content;
    std::string contributed_at;
    std::optional<std::string> revoked_at;
    std::optional<std::string> purge_completed_at;
  };

  // Learns the tokens `idp` issues from now on (the hook of the identity fake).
  explicit CloudApiFake(IdentityFake& idp);
  ~CloudApiFake() override;

  // Every access token accepted so far is refused as expired from now on.
  void expire_tokens();
  // The last access token accepted for a request.
  std::optional<std::string> last_token() const;

  // ---- WeChat ----
  // The QR image addresses are this followed by the scene id.
  void set_qrcode_base(std::string base);
  // The WeChat user scans the QR code of `scene_id`: the scene's account is
  // bound (and follows the official account). False for an unknown or used scene.
  bool scan(std::int32_t scene_id);
  // The user authorises one message of `category` in WeChat.
  void authorize(std::string_view sub, std::string category);
  void set_unsubscribed(std::string_view sub, bool unsubscribed);
  std::optional<std::vector<std::string>> categories(std::string_view sub) const;
  std::vector<Notification> notifications() const;

  // ---- contributions ----
  std::vector<Contribution> contributions() const;
  // The service's purge of every revoked contribution is done.
  void complete_purges();

  struct State;

 private:
  test_http_server::Response serve(const test_http_server::Request& request) override;

  std::shared_ptr<State> state_;  // guarded by mu_
  IdentityFake& idp_;
  ScopedEnv env_;
};

class WebFake final : public FakeService {
 public:
  static constexpr std::string_view kOrigin = "https://web.lorvix.test";

  WebFake();
  ~WebFake() override;
  // The body of later answers (an example configuration at first).
  void set_config(std::string body);

 private:
  test_http_server::Response serve(const test_http_server::Request& request) override;

  std::string config_;  // guarded by mu_
  ScopedEnv env_;
};

class ResendFake final : public FakeService {
 public:
  struct Mail {
    std::string id;
    std::string from;
    std::vector<std::string> to;
    std::string subject;
    std::string html;
  };

  ResendFake();
  ~ResendFake() override;
  // The API keys the service accepts.
  void accept_key(std::string key);
  std::vector<Mail> mails() const;

 private:
  test_http_server::Response serve(const test_http_server::Request& request) override;

  std::set<std::string> keys_;  // guarded by mu_
  std::vector<Mail> mails_;     // guarded by mu_
};

}  // namespace lorvix::auth::testing
