// The telemetry peers of the UI test host: the usage-analytics service, the
// cloud-deletion relay and the crash-report store, each a stateful loopback
// fake behind the fixed https origin the host's telemetry state and crash
// capture are built with. Tests script them (accept, refuse, fail, go down)
// and read back what reached them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/panic/panic.hpp"
#include "app/telemetry/state.hpp"
#include "tools/ui-test-host/ai_fakes.hpp"

namespace lorvix::ui_test_host {

// What the host's telemetry state and crash capture are pointed at.
telemetry::TelemetryConfig analytics_config();
telemetry::state::DeletionSettings deletion_settings();
panic::CrashEndpoint crash_endpoint();

class TelemetryFakes {
 public:
  // Every fake is up and accepting from the start.
  TelemetryFakes();
  ~TelemetryFakes();
  TelemetryFakes(const TelemetryFakes&) = delete;
  TelemetryFakes& operator=(const TelemetryFakes&) = delete;

  // The test endpoint `what` under "telemetry/" (except "telemetry/flush", the host's own).
  bool handles(std::string_view what) const;
  FakeReply handle(std::string_view method, std::string_view what, const nlohmann::json& body);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lorvix::ui_test_host
