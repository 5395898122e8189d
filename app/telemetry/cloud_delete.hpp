// Revocation of analytics consent: withdraw it, clear the local queue and
// history, and ask the deletion service to delete what the analytics
// service holds for each pseudonymous identifier, keeping the ones that
// failed for the next revocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/telemetry/state.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::telemetry::cloud_delete {

// The service's reply; only its shape is checked.
struct CloudDeleteResponse {
  std::uint32_t persons_deleted = 0;
  bool events_queued_for_deletion = false;
  bool recordings_queued_for_deletion = false;
};
json_strict::ReadResult<> read_value(const json_strict::Value& v, CloudDeleteResponse& out);

// The usable base (trimmed, trailing "/" removed): https, a host, no user or
// password, no path beyond "/", no query or fragment.
std::optional<std::string> usable_base(std::string_view base);

// One deletion request for `distinct_id`; the error's text is what the
// revocation reports.
Result<CloudDeleteResponse, Error> request_delete(const std::string& base, const std::string& token,
                                           const std::string& distinct_id);

}  // namespace lorvix::telemetry::cloud_delete

namespace lorvix::telemetry::state {

struct RevokeOutcome {
  bool cloud_deleted = false;
  bool cloud_async = true;
  bool local_cleared = true;
  std::optional<std::string> cloud_error;
};
// {cloud_deleted, cloud_async, local_cleared, cloud_error} in this order.
nlohmann::ordered_json to_json_value(const RevokeOutcome& outcome);
void to_json(nlohmann::ordered_json& j, const RevokeOutcome& outcome);

RevokeOutcome do_revoke(TelemetryState& state);

}  // namespace lorvix::telemetry::state
