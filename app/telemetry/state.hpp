// The one telemetry state of the desktop process: consent, the pseudonymous
// identifier, the three stores and the flush-request channel, shared by the
// interface commands, the sink, the flush loop and the memory monitor.
// Capture records consented events into the history and the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/base/row_writer.hpp"
#include "app/storage/app_config.hpp"
#include "app/telemetry/config.hpp"
#include "app/telemetry/error.hpp"
#include "app/telemetry/flush_channel.hpp"
#include "app/telemetry/history.hpp"
#include "app/telemetry/perf_daily.hpp"
#include "app/telemetry/queue.hpp"
#include "app/telemetry_events/event.hpp"
#include "core/base/poison_mutex.hpp"
#include "core/base/result.hpp"

namespace lorvix::telemetry::state {

// Values of the consent byte.
inline constexpr std::uint8_t kConsentNotLoaded = 0;
inline constexpr std::uint8_t kConsentDenied = 1;
inline constexpr std::uint8_t kConsentGranted = 2;

// The keychain account of the identifier's salt.
inline constexpr std::string_view kSaltAccount = "telemetry_distinct_id_salt";

// The two clocks telemetry reads; tests put their own in.
struct Clock {
  std::function<std::int64_t()> wall_ms;  // ms since the Unix epoch, 0 before it
  std::function<std::chrono::steady_clock::time_point()> steady;
  static Clock system();
};

using DeviceIdFn = std::function<Result<std::string>(const std::filesystem::path& config_dir)>;

// The deletion service as the build names it, untrimmed.
struct DeletionSettings {
  std::string base;
  std::string token;
};

// What the state is built from: the window shell's configuration directory
// (or why there is none), the platform's device identifier and the build settings.
struct Environment {
  Result<std::filesystem::path> config_dir = fail("no configuration directory");
  DeviceIdFn device_id;
  std::string keychain_service = std::string(app_config::kIdentifier);
  std::optional<TelemetryConfig> analytics;
  DeletionSettings deletion;
  Clock clock = Clock::system();

  // The desktop application's: the platform's device identifier and the
  // build settings as compiled in.
  static Environment from_build(Result<std::filesystem::path> config_dir);
};

class TelemetryState {
 public:
  // Opens the stores (Part of start-up); fails only when a store cannot be
  // had even in memory.
  static Result<std::shared_ptr<TelemetryState>, Error> init(Environment env);

  // Records one event when consent is granted and the identifier is known;
  // never blocks on the identifier and never fails (the event is dropped).
  // Its rows are handed to the stores' writers; the caller waits only
  // while their queues are full.
  void capture(TelemetryEvent event);

  // Returns when every event captured and every sample recorded before is
  // in its store. Never call it holding a store's lock: the writers take
  // those.
  void flush_writes();
  // After a withdrawal has set the consent byte: no capture hands over a
  // row any more, and those handed over before are written, so that a
  // clear that follows leaves none behind.
  void settle_captures();

  // The pseudonymous identifier, formed once and cached; empty when it
  // cannot be formed. May block on the keychain and the device identifier.
  std::string distinct_id();

  // Set at creation, read-only afterwards.
  const std::optional<std::filesystem::path> config_dir;  // absent: analytics off for this process
  const std::optional<TelemetryConfig> analytics;         // absent: nothing is ever sent
  const DeletionSettings deletion;
  const std::string keychain_service;
  const Clock clock;
  const DeviceIdFn device_id;

  std::atomic<std::uint8_t> consent;
  // One consent change at a time, each whole: a grant or a withdrawal
  // (telemetry_set_consent) and a revocation (telemetry_clear_cloud), which
  // run on the pool. Without it a grant during a revocation's deletion
  // requests left the keychain and the consent byte disagreeing, or events
  // captured under the identifier the revocation had just asked the service
  // to delete.
  std::mutex consent_turn;
  FlushSender flush_sender;
  PoisonMutex<std::optional<FlushReceiver>> flush_receiver;  // taken once by the flush loop

  // Lock order: queue before history; the others are never held together
  // with another store's lock.
  PoisonMutex<queue::Queue> queue;
  PoisonMutex<history::History> history;
  PoisonMutex<perf_daily::PerfDaily> perf;
  PoisonMutex<std::optional<std::string>> distinct_id_cache;
  PoisonMutex<std::chrono::steady_clock::time_point> last_send;

  // One writer per store; a batch is one transaction under the store's
  // lock. Stopped (drained) by the runtime that adopts them, else here.
  std::shared_ptr<row_writer::Writer> queue_writes;
  std::shared_ptr<row_writer::Writer> history_writes;
  std::shared_ptr<row_writer::Writer> perf_writes;

  TelemetryState(Environment& env, std::optional<std::filesystem::path> dir, queue::Queue q, history::History h,
                 perf_daily::PerfDaily p);
  ~TelemetryState();
  TelemetryState(const TelemetryState&) = delete;
  TelemetryState& operator=(const TelemetryState&) = delete;

 private:
  // Held while capture checks consent again and hands its rows over.
  std::mutex capture_gate_;
};

// The property edit of capture: subject and count buckets, then the filter
// of identifying keys; in place.
void apply_bucketing(Properties& properties);

// {"appVersion", "os", "arch"} of this build.
Properties env_props();

// Events that ask the flush loop for a prompt upload.
bool is_prompt_upload_event(std::string_view name);

}  // namespace lorvix::telemetry::state
