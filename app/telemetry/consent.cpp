/*
 * Connects the keychain's consent entry with the consent byte in TelemetryState. load_consent
 * copies the stored answer into the byte at start-up, while telemetry_set_consent_impl writes the
 * keychain and leaves the byte to its caller. The two spawn functions move the keychain and
 * identifier work to the runtime's pool and look the state up inside the task, so a task that
 * finds no registered state does nothing.
 */
#include "app/telemetry/consent.hpp"


#include "app/base/runtime.hpp"
#include "app/base/keyring_backend.hpp"

namespace lorvix::telemetry::consent {

Stored get_consent(std::string_view service) {
  auto stored = keyring_backend::get_password(service, kAccount);
  if (!stored || !*stored) return Stored::not_set;
  if (**stored == "true") return Stored::yes;
  if (**stored == "false") return Stored::no;
  return Stored::not_set;
}

}  // namespace lorvix::telemetry::consent

namespace lorvix::telemetry::state {

void load_consent(TelemetryState& state) {
  const bool yes = consent::get_consent(state.keychain_service) == consent::Stored::yes;
  std::uint8_t expected = kConsentNotLoaded;
  // The exchange succeeds while the byte is still not loaded; a decision that a command stored
  // first makes it fail and stays. The next line therefore reads the byte again instead of using
  // `yes`.
  state.consent.compare_exchange_strong(expected, yes ? kConsentGranted : kConsentDenied);
  if (state.consent.load() == kConsentGranted) (void)state.distinct_id();
}

void spawn_consent_loader(commands::AppHandle app) {
  commands::ensure_runtime(app.states).submit([app] {
    if (auto* state = app.states.find<TelemetryState>()) load_consent(*state);
  });
}

void spawn_identifier_warm_up(commands::AppHandle app) {
  commands::ensure_runtime(app.states).submit([app] {
    auto* state = app.states.find<TelemetryState>();
    if (state && state->consent.load() == kConsentGranted) (void)state->distinct_id();
  });
}

Result<void, Error> telemetry_set_consent_impl(TelemetryState& state, bool value) {
  auto set = keyring_backend::set_password(state.keychain_service, consent::kAccount, value ? "true" : "false");
  if (!set) return fail(Error{.kind = Error::Kind::keychain, .detail = std::move(set).error()});
  return {};
}

consent::Stored telemetry_consent_set_impl(TelemetryState& state) {
  return consent::get_consent(state.keychain_service);
}

std::string onboarding_marker_text(std::int64_t wall_ms) {
  // Whole seconds, rounded down: 1999 gives "1", and a negative time gives "0".
  return std::to_string(wall_ms < 0 ? 0 : wall_ms / 1000) + "\n";
}

}  // namespace lorvix::telemetry::state
