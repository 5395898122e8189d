// The account services of the UI test host: the identity, cloud API, web
// origin and Resend fakes in this process (the backend's agent reaches them
// through their routes), the e-mail keys under a keychain service of this
// host alone, and the browser's part of a sign-in.
//
//   POST account/start   {user: {sub, email?, name?}, picture?: bool, resendKey?}
//                        → {emailService}   (again: fresh services)
//   POST account/approve {url}  the identity fake approves the authorization
//                        URL; its callback goes through route_deep_link_urls → {callback}
//   POST account/deny    the next authorization is refused
//   POST account/scan    {scene}  the WeChat user scans that QR scene → {scanned}
//   POST account/authorize {category}  a one-time WeChat authorisation
//   POST account/fail    {service: "cloud"|"web"|"resend", path, status, body, times?}
//   POST account/config  {body}  the web origin's desktop configuration
//   GET  account/state   → {categories, contributions, mails, requests}
//   GET  account/qr/<scene>  the QR image the WeChat fake points at (404 for scene 0)
//   POST account/stop
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/registry.hpp"
#include "tools/ui-test-host/ai_fakes.hpp"

namespace lorvix::ui_test_host {

class AuthFakes {
 public:
  AuthFakes();
  ~AuthFakes();
  AuthFakes(const AuthFakes&) = delete;
  AuthFakes& operator=(const AuthFakes&) = delete;

  bool handles(std::string_view what) const;
  // `origin` is the host's own, for the QR image addresses.
  FakeReply handle(std::string_view method, std::string_view what, const nlohmann::json& body,
                   const commands::AppHandle& app, std::string_view origin);
  // The QR image, or none for an unknown path.
  std::optional<std::string> image(std::string_view what) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lorvix::ui_test_host
