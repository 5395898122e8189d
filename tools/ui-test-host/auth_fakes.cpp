/*
 * Answers the account/ test endpoints from four in-process fakes that one mutex-guarded State
 * owns. account/start throws away the previous set and builds a new one, and account/stop removes
 * it; the endpoints that need the fakes answer 400 in between. The others script a fake or read
 * back what it recorded. account/approve also plays the browser: it takes the callback from the
 * identity fake and feeds it to the application's deep-link handling, with the mutex released.
 */
#include "tools/ui-test-host/auth_fakes.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/auth/deep_link_cmds.hpp"
#include "app/auth/email.hpp"
#include "app/auth/testing/cloud_fakes.hpp"
#include "app/auth/testing/identity_fake.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "core/base/url.hpp"

namespace lorvix::ui_test_host {

namespace {

using json = nlohmann::json;
using auth::testing::Canned;

FakeReply bad(std::string message) { return FakeReply{400, json{{"error", std::move(message)}}}; }

// Unlike a plain default, nullopt lets the caller tell a field that was not given from one given
// as empty text.
std::optional<std::string> opt_text(const json& j, const char* key) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

struct AuthFakes::State {
  std::mutex mu;  // guards the services
  // The e-mail entries of this host alone, so parallel hosts never share them.
  std::string email_service = fmt::format("lorvix-ui-test-{}.email-key", ::getpid());
  // Declared in dependency order: the cloud fake learns the identity fake's tokens.
  std::optional<auth::testing::IdentityFake> idp;
  std::optional<auth::testing::CloudApiFake> cloud;
  std::optional<auth::testing::WebFake> web;
  std::optional<auth::testing::ResendFake> resend;
  // Made once and shared: it is the picture for each QR scene and also the user's avatar.
  std::string qr_png = ocr::testing::make_png(64, 64);

  State() { email::testing::override_service(email_service); }
  // The fakes stop before the e-mail service override is lifted, the reverse of how they came up.
  ~State() {
    stop();
    email::testing::override_service(std::nullopt);
  }
  // Reverse of the order in which account/start builds them, because the cloud fake was
  // constructed from the identity fake. Resetting an empty optional does nothing, so repeated
  // calls are fine.
  void stop() {
    resend.reset();
    web.reset();
    cloud.reset();
    idp.reset();
  }
};

AuthFakes::AuthFakes() : state_(std::make_unique<State>()) {}
AuthFakes::~AuthFakes() = default;

bool AuthFakes::handles(std::string_view what) const { return what.starts_with("account/"); }

// Takes no lock: the code here does not change qr_png after construction. The part after
// account/qr/ is not checked beyond scene 0, so scene 7 and scene 8 get the same image.
std::optional<std::string> AuthFakes::image(std::string_view what) const {
  if (!what.starts_with("account/qr/")) return std::nullopt;
  if (what == "account/qr/0") return std::nullopt;
  return state_->qr_png;
}

FakeReply AuthFakes::handle(std::string_view method, std::string_view what, const json& body,
                            const commands::AppHandle& app, std::string_view origin) {
  // A unique_lock, not a lock_guard, because account/approve has to release it early.
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  if (what == "account/state" && method == "GET") {
    // account/start fills all four fakes and stop empties them under this lock, so one check
    // covers the web and resend accesses below.
    if (!s.cloud) return bad("account/start first");
    // A user the cloud fake has no categories for is reported as an empty list.
    json categories = s.idp ? json(s.cloud->categories(s.idp->user().sub).value_or(std::vector<std::string>{})) : json();
    json contributions = json::array();
    for (const auto& c : s.cloud->contributions())
      contributions.push_back({{"id", c.id}, {"questionHash", c.question_hash}, {"revokedAt", c.revoked_at ? json(*c.revoked_at) : json()}});
    json mails = json::array();
    for (const auto& m : s.resend->mails())
      mails.push_back({{"from", m.from}, {"to", m.to}, {"subject", m.subject}, {"html", m.html}});
    json requests = json::array();
    auto note = [&](std::string_view service, const std::vector<test_http_server::Request>& list) {
      for (const auto& r : list) requests.push_back({{"service", service}, {"method", r.method}, {"target", r.target}});
    };
    note("cloud", s.cloud->requests());
    note("web", s.web->requests());
    note("resend", s.resend->requests());
    return FakeReply{200, json{{"categories", std::move(categories)}, {"contributions", std::move(contributions)},
                               {"mails", std::move(mails)}, {"requests", std::move(requests)}}};
  }
  // Decided before the name is looked at, so a GET of an unknown account path is a 405 and not a
  // 404.
  if (method != "POST") return FakeReply{405, json{{"error", "POST only"}}};
  if (what == "account/start") {
    s.stop();
    s.idp.emplace();
    // The conditional yields a temporary copy, whose life the reference extends to the end of the
    // block. contains comes first because operator[] on a const object requires the key to exist.
    const json& u = body.contains("user") ? body["user"] : json::object();
    auth::testing::User user{.sub = u.value("sub", "teacher-1"), .email = opt_text(u, "email"), .name = opt_text(u, "name")};
    if (body.value("picture", false)) {
      s.idp->set_avatar("teacher.png", s.qr_png, "image/png");
      user.picture = auth::testing::IdentityFake::avatar_url("teacher.png");
    }
    s.idp->set_user(std::move(user));
    // Keeps the identity fake as its source of tokens, so idp must already hold a value here.
    s.cloud.emplace(*s.idp);
    s.cloud->set_qrcode_base(fmt::format("{}/__lorvix/test/account/qr/", origin));
    s.web.emplace();
    s.resend.emplace();
    if (auto key = opt_text(body, "resendKey")) s.resend->accept_key(*key);
    return FakeReply{200, json{{"emailService", s.email_service}}};
  }
  if (what == "account/stop") {
    s.stop();
    return FakeReply{200, json(nullptr)};
  }
  // Past this check the endpoints below may dereference any of the fakes.
  if (!s.idp) return bad("account/start first");
  if (what == "account/deny") {
    s.idp->deny_next();
    return FakeReply{200, json(nullptr)};
  }
  if (what == "account/approve") {
    auto callback = s.idp->browse(body.value("url", ""));
    if (!callback) return bad(callback.error());
    auto parsed = url::parse(*callback);
    if (!parsed) return bad("callback does not parse");
    lock.unlock();  // the sign-in's own thread reaches the fakes
    // Only locals are read from here on: with the lock released, another request may stop or
    // replace the fakes.
    commands::deep_link_cmds::route_deep_link_urls(app, {std::move(*parsed)});
    return FakeReply{200, json{{"callback", *callback}}};
  }
  if (what == "account/scan") return FakeReply{200, json{{"scanned", s.cloud->scan(body.value("scene", 0))}}};
  if (what == "account/authorize") {
    s.cloud->authorize(s.idp->user().sub, body.value("category", ""));
    return FakeReply{200, json(nullptr)};
  }
  if (what == "account/config") {
    s.web->set_config(body.value("body", ""));
    return FakeReply{200, json(nullptr)};
  }
  if (what == "account/fail") {
    const std::string service = body.value("service", "");
    // The shared base class lets one call serve three services. The pointer goes into an optional
    // of State and is good only while the lock is held.
    auth::testing::FakeService* target = nullptr;
    if (service == "cloud") target = &*s.cloud;
    else if (service == "web") target = &*s.web;
    else if (service == "resend") target = &*s.resend;
    if (!target) return bad("service: cloud, web or resend");
    // Without further fields the next matching request fails once, with status 500 and an empty
    // body.
    target->fail_next(body.value("path", ""), Canned::json(body.value("status", 500), body.value("body", "")),
                      body.value("times", 1));
    return FakeReply{200, json(nullptr)};
  }
  return FakeReply{404, json{{"error", "no such account endpoint"}}};
}

}  // namespace lorvix::ui_test_host
