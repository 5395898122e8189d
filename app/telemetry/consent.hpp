// Analytics consent: the keychain entry that stores it, the start-up load
// into the state's consent byte, and the blocking halves of the two consent
// commands.
#pragma once

#include <string_view>

#include "app/commands/registry.hpp"
#include "app/telemetry/state.hpp"

namespace lorvix::telemetry::consent {

inline constexpr std::string_view kAccount = "telemetry_consent";
inline constexpr const char* kOnboardingMarker = "telemetry-onboarding-shown.v1";

enum class Stored { yes, no, not_set };

// Exactly "true" is yes and "false" no; anything else, no entry or a keychain
// failure is not set.
Stored get_consent(std::string_view service);

}  // namespace lorvix::telemetry::consent

namespace lorvix::telemetry::state {

// Moves the consent byte from not loaded to granted or denied (unless a
// command set it first) and, when granted, forms the identifier once.
void load_consent(TelemetryState& state);

// The start-up task (on the blocking pool) that runs load_consent on the
// registered state.
void spawn_consent_loader(commands::AppHandle app);

// Forms the identifier once on the blocking pool if the registered state is
// still granted, so that capture finds it cached.
void spawn_identifier_warm_up(commands::AppHandle app);

// The blocking half of telemetry_set_consent: the keychain write.
Result<void, Error> telemetry_set_consent_impl(TelemetryState& state, bool value);
// The blocking half of telemetry_consent_set: the keychain read.
consent::Stored telemetry_consent_set_impl(TelemetryState& state);

// The onboarding marker's content: Unix seconds and a newline.
std::string onboarding_marker_text(std::int64_t wall_ms);

}  // namespace lorvix::telemetry::state
