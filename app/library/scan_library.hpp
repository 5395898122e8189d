// The commands that open a library: scan_library starts a scan worker on the
// pool and answers with a request id, the worker migrates an old library first, builds
// the index, installs it when no later request superseded it and reports
// through "library://scan-result"; rebuild_index rebuilds synchronously. The
// bookkeeping states keep scans and rebuilds of one library apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/runtime.hpp"
#include "app/commands/registry.hpp"
#include "app/index/scan_cmds.hpp"
#include "app/index/search_state.hpp"
#include "app/library/background_snapshot.hpp"
#include "app/storage/library_migrate.hpp"
#include "core/base/poison_mutex.hpp"

namespace lorvix::scan_library {

namespace fs = std::filesystem;
using index::SearchState;

struct InFlightEntry {
  std::uint64_t request_id = 0;
  std::uint64_t latest_generation = 0;
};

// Libraries being scanned, by library key. Lock order: RebuildInFlight, then
// this; SearchState, then this.
struct InFlightScans {
  PoisonMutex<std::map<fs::path, InFlightEntry>> scans;
};

// Raised by every scan request and every rebuild; only grows.
struct ScanGeneration {
  std::atomic<std::uint64_t> value{0};
};

// Libraries whose index is being rebuilt, by library key.
struct RebuildInFlight {
  PoisonMutex<std::set<fs::path>> keys;
};

// What the scan does outside its own bookkeeping; the window shell replaces
// the asset scope, tests may wrap the index build.
struct ScanHooks {
  // The background snapshot goes to `runtime`'s pool.
  explicit ScanHooks(runtime::Runtime& runtime)
      : pool(&runtime),
        trigger_background_snapshot_if_due(
            [&runtime](const fs::path& root) { scan_cmds::trigger_background_snapshot_if_due(runtime, root); }) {}

  // Where the scans' side work runs.
  runtime::Runtime* pool;
  std::function<Result<scan_cmds::ScanResult, index::Error>(const fs::path&, const scan_cmds::ScanOptions&)>
      build_index = scan_cmds::build_index;
  std::function<void(const fs::path&)> trigger_background_snapshot_if_due;
  std::function<Result<void>(const fs::path&)> allow_asset_scope = [](const fs::path&) -> Result<void> { return {}; };
  // The renames of the migration swap.
  library_migrate::Rename rename = library_migrate::plain_rename;
};

inline constexpr std::string_view kScanResultEvent = "library://scan-result";
inline constexpr std::string_view kMigrateProgressEvent = "library://migrate-progress";
inline constexpr std::string_view kScanProgressEvent = "library://scan-progress";

// The payload of "library://scan-progress": of the `total` question sources
// the scan with that request id found, `done` are taken in.
struct ScanProgressEvent {
  std::uint64_t request_id = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
void to_json(nlohmann::ordered_json& j, const ScanProgressEvent& event);

// The payload of "library://scan-result": the report, or the error.
struct ScanResultEvent {
  std::uint64_t request_id = 0;
  std::variant<scan_cmds::ScanReport, AppError> outcome;
};
void to_json(nlohmann::ordered_json& j, const ScanResultEvent& event);

// The payload of "library://migrate-progress".
struct MigrateStarted {
  std::string path;
};
struct MigrateCompleted {
  std::string old_path;
  std::string new_path;
  std::uint64_t questions_migrated = 0;
  std::vector<std::string> warnings;  // at most 100
  std::uint64_t warnings_truncated = 0;
};
struct MigrateFailed {
  std::string path;
  std::string error;
};
using MigrateProgressEvent = std::variant<MigrateStarted, MigrateCompleted, MigrateFailed>;
void to_json(nlohmann::ordered_json& j, const MigrateProgressEvent& event);

inline constexpr std::size_t kEventWarnings = 100;
inline constexpr std::size_t kLoggedWarnings = 10;

// The key of the bookkeeping states: the path when it is a directory, else
// its parent.
fs::path library_key(const fs::path& path);

// Removes the worker's entry when it is still its own.
class ScanCleanupGuard {
 public:
  ScanCleanupGuard(InFlightScans& in_flight, fs::path key, std::uint64_t request_id)
      : in_flight_(&in_flight), key_(std::move(key)), request_id_(request_id) {}
  ScanCleanupGuard(const ScanCleanupGuard&) = delete;
  ScanCleanupGuard& operator=(const ScanCleanupGuard&) = delete;
  ~ScanCleanupGuard() { release(); }
  void release();

 private:
  InFlightScans* in_flight_;  // null once released
  fs::path key_;
  std::uint64_t request_id_;
};

class RebuildCleanupGuard {
 public:
  RebuildCleanupGuard(RebuildInFlight& rebuilding, fs::path key) : rebuilding_(rebuilding), key_(std::move(key)) {}
  RebuildCleanupGuard(const RebuildCleanupGuard&) = delete;
  RebuildCleanupGuard& operator=(const RebuildCleanupGuard&) = delete;
  ~RebuildCleanupGuard();

 private:
  RebuildInFlight& rebuilding_;
  fs::path key_;
};

// Check and, for a 0.1 library, migrate before the scan: the path to scan, or
// none when the migration needs a person and the scan must not run (the
// error event has then been sent).
std::optional<fs::path> check_and_migrate(const commands::AppHandle& app, const std::string& path,
                                          std::uint64_t request_id,
                                          const library_migrate::Rename& rename = library_migrate::plain_rename);

// Starts the scan worker as a task on the runtime's pool.
Result<std::uint64_t, AppError> scan_library(commands::AppHandle& app, const std::string& path,
                                             InFlightScans& in_flight, ScanGeneration& gen,
                                             RebuildInFlight& rebuilding, ScanHooks& hooks, runtime::Runtime& runtime);

Result<scan_cmds::ScanReport, AppError> rebuild_index(const std::string& lib_path, SearchState& state,
                                                      ScanGeneration& gen, InFlightScans& in_flight,
                                                      RebuildInFlight& rebuilding, ScanHooks& hooks);

// Registers the scan states once at start-up (empty index, generation 0),
// and the runtime unless one is there.
void manage_scan_states(commands::StateRegistry& states);

}  // namespace lorvix::scan_library

namespace lorvix::commands {

// scan_library and rebuild_index.
void register_scan_commands(Registry& registry);

}  // namespace lorvix::commands
