// The analytics commands of the interface: its own events, the start-up
// record, the local history (view and export), consent and revocation.
// Failures are plain texts.
#pragma once

#include "app/commands/registry.hpp"
#include "app/telemetry_events/event.hpp"

namespace lorvix::commands::read {

// The event argument is read strictly: a repeated key or a missing
// `distinct_id` is the argument error.
template <>
struct Reader<telemetry::TelemetryEvent> {
  static Result<telemetry::TelemetryEvent, std::string> read(const json& j) {
    return as_text(json_strict::from_value<telemetry::TelemetryEvent>(j));
  }
};

}  // namespace lorvix::commands::read

namespace lorvix::telemetry {

void register_telemetry_commands(commands::Registry& registry);

}  // namespace lorvix::telemetry
