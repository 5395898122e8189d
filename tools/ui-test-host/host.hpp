// The UI test host: the real interface on the real backend over loopback,
// for the browser tests. It serves the embedded asset table under the real
// content security policy (plus its own origin for connections and a
// report endpoint that records violations), files through the real asset
// scope, command calls through the real dispatcher and one event stream with
// exactly what the backend emits to the main window. Test-only endpoints
// script the dialogs and the notification permission, forge events, fail a
// command with a given AppError, script the telemetry fakes, force one
// analytics upload (POST telemetry/flush) and return what was recorded (addresses the
// interface opens through the shell's opener land beside the backend's). Every request needs the run's token. Not shipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/net/server.hpp"
#include "app/base/url_opener.hpp"
#include "app/commands/registry.hpp"
#include "app/web/assets/web_assets.hpp"
#include "core/base/result.hpp"

namespace lorvix::ui_test_host {

struct Options {
  std::string token;  // required on every request
  std::uint16_t port = 0;
  std::string csp;    // the application's policy before the host's additions
  std::string app_version;
  // The backend's recent log entries, for the tests' endpoint.
  std::function<nlohmann::json()> log_entries;
  // Where the analytics and crash consents live (GET telemetry/services).
  std::string keychain_service;
};

// The AppError a test asked for, read from its JSON form.
Result<AppError, std::string> app_error_from_json(const nlohmann::json& j);

// `csp` with `origin` added to connect-src and a report-uri to the host.
std::string host_csp(std::string_view csp, std::string_view origin, std::string_view report_uri);

class Host {
 public:
  // The registry gets the test-only command "ui_test_fail"; `states` must
  // hold the application's managed state.
  static Result<std::unique_ptr<Host>, AppError> start(Options options, web::assets::EmbeddedAssets assets,
                                                       commands::Registry& registry, commands::StateRegistry& states);
  ~Host();
  std::uint16_t port() const;
  // Records what it is asked to open (GET /__lorvix/test/opened).
  std::shared_ptr<url_opener::Opener> opener() const;
  void stop();

  struct State;

 private:
  explicit Host(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace lorvix::ui_test_host
