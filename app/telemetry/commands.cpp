/*
 * Implements the analytics commands as thin functions over the shared TelemetryState and enters
 * them in the command table. Events go straight to state.capture; the history commands flush
 * pending writes, read under the history lock and turn rows into JSON or a file. Setting consent
 * and revoking it both take consent_turn, so one can't change the keychain entry, the consent byte
 * and the queue in the middle of the other. Reading the consent byte takes no such lock and
 * doesn't wait for a running revocation.
 */
#include "app/telemetry/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "app/storage/save.hpp"
#include "app/telemetry/cloud_delete.hpp"
#include "app/telemetry/consent.hpp"
#include "app/telemetry/process_start.hpp"
#include "app/telemetry/state.hpp"

namespace lorvix::telemetry {
namespace {

using commands::Mode;
using commands::Reply;
using state::TelemetryState;

constexpr std::uint64_t kDefaultHistoryLimit = 100;
constexpr std::uint64_t kExportLimit = 10000;

void telemetry_capture(TelemetryEvent event, TelemetryState& state) { state.capture(std::move(event)); }

void telemetry_record_app_start(TelemetryState& state) {
  // Read before the mark, so a mark made in between would give a negative span, which is reported
  // as 0. Without a mark the start is `now` and the duration is 0 as well.
  const auto now = std::chrono::steady_clock::now();
  const auto marked = state::process_start();
  const auto start = marked ? marked->steady : now;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  state.capture(TelemetryEvent::make("app.start", state::env_props()));
  state.capture(TelemetryEvent::make("perf.startup", Properties{{"durationMs", ms < 0 ? 0 : ms}}));
}

Reply entries_json(const std::vector<history::HistoryEntry>& entries) {
  Reply out = Reply::array();
  for (const auto& e : entries) out.push_back(history::to_json_value(e));
  return out;
}

Result<std::vector<history::HistoryEntry>, std::string> telemetry_view_history(std::optional<std::uint64_t> limit,
                                                                              TelemetryState& state) {
  state.flush_writes();
  auto h = state.history.lock();
  if (!h) return std::vector<history::HistoryEntry>{};
  auto rows = (*h)->recent(limit.value_or(kDefaultHistoryLimit));
  if (!rows) return fail(std::move(rows).error().message);
  return std::move(*rows);
}

Result<void, std::string> telemetry_export_history(const std::string& path, TelemetryState& state) {
  std::string text;
  state.flush_writes();
  {
    // The lock ends with this block: the text is complete by then, so the file is written without
    // holding up the history.
    auto h = state.history.lock_or_recover();
    auto rows = h->recent(kExportLimit);
    if (!rows) return fail(std::move(rows).error().message);
    text = entries_json(*rows).dump(2);
  }
  // Beside the target and renamed over it, so a failed export leaves an
  // earlier file whole.
  if (auto written = save::atomic_write(path, text); !written)
    return fail(fmt::format("写文件失败（{}）：{}", path, written.error().message));
  return {};
}

// A byte that isn't loaded yet counts as no consent.
bool telemetry_get_consent(TelemetryState& state) { return state.consent.load() == state::kConsentGranted; }

Result<void, std::string> telemetry_set_consent(bool value, commands::AppHandle& app, TelemetryState& state) {
  std::lock_guard turn(state.consent_turn);
  // The keychain comes first: if its write fails, the command ends here and the byte keeps its
  // value.
  TRY(as_text(state::telemetry_set_consent_impl(state, value)));
  state.consent.store(value ? state::kConsentGranted : state::kConsentDenied);
  if (!value) {
    // Denied is stored above, captures are settled here, and the queue is emptied last. Emptied
    // earlier, it could be filled again by a capture that still saw the grant.
    state.settle_captures();
    (void)state.queue.lock_or_recover()->clear_all();
  } else state::spawn_identifier_warm_up(app);
  return {};
}

// True means the banner needn't be shown. A fresh installation gets false and a marker file; the
// next call finds the marker and returns true without asking the keychain. If the marker can't be
// written, the answer is still false.
Result<bool, std::string> telemetry_consent_set(TelemetryState& state) {
  std::optional<std::filesystem::path> marker;
  if (state.config_dir) {
    marker = *state.config_dir / consent::kOnboardingMarker;
    std::error_code ec;
    if (std::filesystem::exists(*marker, ec)) return true;
  }
  if (state::telemetry_consent_set_impl(state) == consent::Stored::yes) return true;
  if (marker) {
    if (auto w = save::atomic_write(*marker, state::onboarding_marker_text(state.clock.wall_ms())); !w)
      fmt::print(stderr, "[telemetry] 写 onboarding-shown 标记失败（不影响横幅逻辑）：{}\n", w.error().message);
  }
  return false;
}

state::RevokeOutcome telemetry_clear_cloud(TelemetryState& state) {
  std::lock_guard turn(state.consent_turn);
  return state::do_revoke(state);
}

}  // namespace

// The names follow the parameters in order and appear in refusals of bad arguments; the app handle
// of telemetry_set_consent isn't listed.
void register_telemetry_commands(commands::Registry& registry) {
  registry.add("telemetry_capture", Mode::Sync, {"event", "state"}, telemetry_capture);
  registry.add("telemetry_record_app_start", Mode::Sync, {"state"}, telemetry_record_app_start);
  registry.add("telemetry_view_history", Mode::Sync, {"limit", "state"}, telemetry_view_history);
  registry.add("telemetry_export_history", Mode::Sync, {"path", "state"}, telemetry_export_history);
  registry.add("telemetry_get_consent", Mode::Sync, {"state"}, telemetry_get_consent);
  registry.add("telemetry_set_consent", Mode::Async, {"value", "state"}, telemetry_set_consent);
  registry.add("telemetry_consent_set", Mode::Async, {"state"}, telemetry_consent_set);
  registry.add("telemetry_clear_cloud", Mode::Async, {"state"}, telemetry_clear_cloud);
}

}  // namespace lorvix::telemetry
