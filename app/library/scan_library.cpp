// The scan worker, the old-library migration before it, and the scan and
// rebuild commands with their bookkeeping.
#include "app/library/scan_library.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/commands/event_auth.hpp"
#include "app/index/index_rebuild.hpp"
#include "app/logging/log.hpp"
#include "app/storage/library.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::scan_library {

namespace {

constexpr std::string_view kLogTarget = "lorvix::scan_library";

// Replaces bytes that are not valid UTF-8, so that any path can go into a log line or a JSON
// payload.
std::string show(const fs::path& p) { return utf8::to_valid_lossy(p.native()); }

using sync_util::lock_or_report;

void send(const commands::AppHandle& app, MigrateProgressEvent event) {
  event_auth::emit_to_main(app, kMigrateProgressEvent, std::move(event));
}

// Clamps a negative count to 0; a plain cast would turn -1 into 18446744073709551615.
std::uint64_t live_count(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

// Every state the worker touches; they live as long as the registry.
struct WorkerStates {
  // The struct holds references only, so copying it into the worker task copies no state.
  InFlightScans& in_flight;
  ScanGeneration& gen;
  ScanHooks& hooks;
};

// Steps 2 to 8 of the worker: the outcome it reports.
std::optional<std::variant<scan_cmds::ScanReport, AppError>> run_scan(const commands::AppHandle& app,
                                                                      WorkerStates& st, const fs::path& key,
                                                                      const std::string& path,
                                                                      std::uint64_t request_id) {
  // An empty result means check_and_migrate has already sent the error result for this request;
  // passing the emptiness on keeps the worker from sending a second one.
  auto to_scan = check_and_migrate(app, path, request_id, st.hooks.rename);
  if (!to_scan) return std::nullopt;

  // The progress callback borrows `app` from this frame, which stays alive for the whole
  // build_index call below.
  const scan_cmds::ScanOptions options{
      .pool = st.hooks.pool,
      .progress =
          [&app, request_id](const scan_cmds::ScanProgress& p) {
            event_auth::emit_to_main(app, kScanProgressEvent,
                                     ScanProgressEvent{.request_id = request_id, .done = p.done, .total = p.total});
          },
  };
  // This builds from the path check_and_migrate returned, which after a migration differs from the
  // requested one. `key` still names the requested library, because the in-flight entry was made
  // under it.
  auto built = st.hooks.build_index(*to_scan, options);
  if (!built) return AppError::from(built.error());
  // The count is read while `built` still owns the index; the install below moves it away.
  auto stats = built->index.stats();
  if (!stats) return AppError::from(stats.error());
  scan_cmds::ScanReport report{.count = live_count(stats->first), .skips = std::move(built->report)};

  // The folder may have been swapped while it was scanned.
  bool still_root = false;
  // Up to three checks with 250 ms before the second and the third, so a passing read failure
  // costs at most 500 ms of sleep. The first success ends the loop.
  for (int check = 0; check < 3 && !still_root; ++check) {
    if (check > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    still_root = scan_cmds::is_verified_library_root(*to_scan);
  }
  if (!still_root) {
    // The 3 in the message repeats the loop's bound and has to change with it.
    AppError lost = AppError::command(
        "E-CMD-LIBRARY-ROOT-LOST", "errors.cmd.libraryRootLost",
        fmt::format("扫描完成后复核库根标记失败（已重试 {} 次），可能目录在扫描期间被替换或遇到持久读取故障：{}", 3,
                    show(*to_scan)));
    log::warn(kLogTarget, "E-SCAN-TOCTOU: post-build_index 复核失败（重试耗尽），丢弃索引：" + lost.to_string());
    return lost;
  }

  auto* search = app.states.find<SearchState>();
  if (!search) return AppError::io("SearchState 未注册");
  bool installed = false;
  {
    // Takes SearchState before InFlightScans, the order the header lays down. Both stay locked
    // over the comparison and the install, so no new scan request can raise the generation in
    // between.
    auto state = lock_or_report(search->index);
    if (!state) return state.error();
    auto scans = lock_or_report(st.in_flight.scans);
    if (!scans) return scans.error();
    auto it = (*scans)->find(key);
    // Installs only when the entry's latest generation is still the global one. If library A was
    // requested as 1 and B as 2, A finds 1 against 2 and drops its index, while B installs. If A
    // is requested again while it runs, its entry moves to 3, and then A installs and B does not.
    if (it != (*scans)->end() && it->second.latest_generation == st.gen.value.load()) {
      **state = std::move(built->index);
      search_state::publish(*search, *state);
      installed = true;
    }
  }
  // The hooks run after both locks are released. A refused asset scope is only logged, since the
  // index is already in place. A superseded scan skips this block but still returns its report.
  if (installed) {
    if (auto scoped = st.hooks.allow_asset_scope(*to_scan); !scoped)
      log::warn(kLogTarget, "E-ASSET-SCOPE: 库目录加入 asset protocol scope 失败：" + scoped.error());
    st.hooks.trigger_background_snapshot_if_due(scan_cmds::library_root_of(*to_scan));
  }
  return report;
}

void worker(commands::AppHandle app, WorkerStates st, fs::path key, std::string path, std::uint64_t request_id) {
  // The guard also clears the entry when run_scan leaves by an exception. After the explicit
  // release below, its destructor does nothing.
  ScanCleanupGuard guard(st.in_flight, key, request_id);
  auto outcome = run_scan(app, st, key, path, request_id);
  // Leave the map before the event, so that a request arriving now starts a
  // scan of its own instead of waiting for an event that has been sent.
  guard.release();
  if (outcome)
    event_auth::emit_to_main(app, kScanResultEvent, ScanResultEvent{.request_id = request_id, .outcome = std::move(*outcome)});
}

}  // namespace

// Members are written in the order the interface receives them, since ordered_json keeps insertion
// order.
void to_json(nlohmann::ordered_json& j, const ScanResultEvent& event) {
  j = nlohmann::ordered_json::object();
  if (const auto* report = std::get_if<scan_cmds::ScanReport>(&event.outcome)) {
    j["status"] = "success";
    j["requestId"] = event.request_id;
    j["report"] = {{"count", report->count},
                   {"skipped", report->skips.skipped},
                   {"duplicateId", report->skips.duplicate_id},
                   {"invalidUtf8Files", report->skips.invalid_utf8_files}};
  } else {
    j["status"] = "error";
    j["requestId"] = event.request_id;
    j["error"] = std::get<AppError>(event.outcome).to_json();
  }
}

void to_json(nlohmann::ordered_json& j, const ScanProgressEvent& event) {
  j = nlohmann::ordered_json::object();
  j["requestId"] = event.request_id;
  j["done"] = event.done;
  j["total"] = event.total;
}

void to_json(nlohmann::ordered_json& j, const MigrateProgressEvent& event) {
  j = nlohmann::ordered_json::object();
  if (const auto* s = std::get_if<MigrateStarted>(&event)) {
    j["status"] = "started";
    j["path"] = s->path;
  } else if (const auto* c = std::get_if<MigrateCompleted>(&event)) {
    j["status"] = "completed";
    j["oldPath"] = c->old_path;
    j["newPath"] = c->new_path;
    j["questionsMigrated"] = c->questions_migrated;
    j["warnings"] = c->warnings;
    j["warningsTruncated"] = c->warnings_truncated;
  } else {
    const auto& f = std::get<MigrateFailed>(event);
    j["status"] = "failed";
    j["path"] = f.path;
    j["error"] = f.error;
  }
}

fs::path library_key(const fs::path& path) {
  // Keys are compared as paths: "lib", "lib/" and "lib/." name one library,
  // so their empty and "." elements are dropped.
  const fs::path root = scan_cmds::library_root_of(path);
  // Elements are compared as text only: "/data/./lib/" gives "/data/lib", but a leading "." stays,
  // ".." is kept and links are not resolved.
  fs::path key;
  for (const fs::path& part : root)
    if (!part.empty() && !(part == "." && !key.empty())) key /= part;
  // The key stays empty only for an empty root, which is then returned as it is.
  return key.empty() ? root : key;
}

// Works once; later calls see the null pointer and return. The entry is erased only while it
// carries this guard's request id. Requests that joined the scan changed just its generation, so
// the id still matches.
void ScanCleanupGuard::release() {
  if (!in_flight_) return;
  // Cleanup also runs from the destructor, where there is nobody to report a lock error to, so it
  // uses the recovering lock.
  auto scans = in_flight_->scans.lock_or_recover();
  auto it = scans->find(key_);
  if (it != scans->end() && it->second.request_id == request_id_) scans->erase(it);
  in_flight_ = nullptr;
}

// Erases without comparing, because rebuild_index creates the guard only after inserting a key
// that was absent.
RebuildCleanupGuard::~RebuildCleanupGuard() { rebuilding_.keys.lock_or_recover()->erase(key_); }

std::optional<fs::path> check_and_migrate(const commands::AppHandle& app, const std::string& path,
                                          std::uint64_t request_id, const library_migrate::Rename& rename) {
  auto meta = library::read_library(path);
  // A library whose metadata cannot be read also goes to the scan unchanged, and without a
  // migration event.
  if (!meta || meta->schema != "0.1") return fs::path(path);
  send(app, MigrateStarted{.path = path});
  // The schema is read again just before the swap; a library that is no longer 0.1 by now is
  // scanned as it stands.
  if (auto again = library::read_library(path); again && again->schema != "0.1") return fs::path(path);

  auto outcome = library_migrate::migrate_and_swap(path, rename);
  if (std::holds_alternative<library_migrate::NotNeeded>(outcome)) return fs::path(path);
  if (auto* m = std::get_if<library_migrate::Migrated>(&outcome)) {
    log::info(kLogTarget, fmt::format("库结构迁移成功：{} 道题，原库已备份到 {}", m->questions, show(m->backup_path)));
    if (!m->warnings.empty()) {
      // The minimum keeps the end iterator inside the vector when there are fewer warnings than
      // the limit.
      const std::size_t shown = std::min(m->warnings.size(), kLoggedWarnings);
      log::warn(kLogTarget,
                fmt::format("库结构迁移警告（共 {} 条，日志仅示前 {} 条）：{}", m->warnings.size(), kLoggedWarnings,
                            fmt::join(m->warnings.begin(), m->warnings.begin() + static_cast<std::ptrdiff_t>(shown), "；")));
    }
    // With 150 warnings the event lists the first 100 and reports 50 as truncated.
    const std::size_t listed = std::min(m->warnings.size(), kEventWarnings);
    send(app, MigrateCompleted{
                  .old_path = path,
                  .new_path = show(m->native_path),
                  .questions_migrated = m->questions,
                  .warnings = std::vector<std::string>(m->warnings.begin(),
                                                       m->warnings.begin() + static_cast<std::ptrdiff_t>(listed)),
                  .warnings_truncated = m->warnings.size() - listed,
              });
    return m->native_path;
  }

  const library::Error& error = std::get<library_migrate::Failed>(outcome).error;
  const std::string text = error.text();
  // Only a failure that needs manual recovery stops the scan; after any other failure the old
  // library is scanned in its 0.1 form.
  const bool abort = library_migrate::needs_manual_recovery(error);
  if (abort)
    log::warn(kLogTarget,
              "E-LIB-MIGRATE: 库结构迁移失败且回滚失败，扫描已中止，需人工介入（详见 backup_path/tmp_dest）：" + text);
  else
    log::warn(kLogTarget, "E-LIB-MIGRATE: 库结构迁移失败，仍按 0.1 库继续扫描：" + text);
  // Sent in both cases, so the window learns of the failure even when the scan goes on.
  send(app, MigrateFailed{.path = path, .error = text});
  if (!abort) return fs::path(path);
  event_auth::emit_to_main(app, kScanResultEvent, ScanResultEvent{.request_id = request_id, .outcome = to_app_error(error)});
  return std::nullopt;
}

// Runs in the caller: it restores an interrupted migration, checks the marker, books the request
// under the locks and queues a worker only if the library has none yet. The id it returns is the
// one the later events carry.
Result<std::uint64_t, AppError> scan_library(commands::AppHandle& app, const std::string& path,
                                             InFlightScans& in_flight, ScanGeneration& gen,
                                             RebuildInFlight& rebuilding, ScanHooks& hooks, runtime::Runtime& runtime) {
  // This has to come before the marker check: an interrupted swap can leave nothing at `path`, and
  // the check would then refuse a library that can be restored.
  if (library_migrate::find_interrupted(path)) {
    auto lock = library_migrate::MigrationLock::try_acquire(path);
    // The `false` here is a success value. When the lock is held elsewhere, neither branch below
    // runs and the request goes on to the marker check.
    library::LibResult<bool> restored = false;
    if (!lock) restored = fail(std::move(lock).error());
    else if (*lock) restored = library_migrate::restore_interrupted(path);
    if (!restored) {
      log::error(kLogTarget, "E-LIB-MIGRATE: 恢复中断的库迁移失败：" + restored.error().text());
      return fail(to_app_error(std::move(restored).error()));
    }
  }
  if (!scan_cmds::is_verified_library_root(path))
    return fail(AppError::command("E-CMD-NOT-LIBRARY-ROOT", "errors.cmd.notLibraryRoot",
                                  "路径不是已登记的题库根目录（缺 .lorvixlib 标记），拒绝扫描：" + path));
  const fs::path key = library_key(path);

  std::uint64_t request_id = 0;
  bool start = false;
  {
    // Both locks are held until the booking is complete, in the same order as in rebuild_index, so
    // a scan and a rebuild of one library cannot both pass their checks.
    auto rebuilds = TRY(lock_or_report(rebuilding.keys));
    if (rebuilds->contains(key))
      return fail(AppError::coded("E-CMD-IO", "该题库正在重建索引，请等待重建完成后再扫描：" + path));
    auto scans = TRY(lock_or_report(in_flight.scans));
    // Raised only after the rebuild check, so a refused request supersedes nobody. Adding 1 to the
    // old value makes 1 the first id; 0 is never handed out.
    const std::uint64_t g = gen.value.fetch_add(1) + 1;
    // try_emplace leaves an existing entry alone. If a scan runs with id 1 and a second request
    // draws 2, the entry keeps request id 1, takes generation 2, and the caller gets 1 back.
    auto [it, inserted] = scans->try_emplace(key, InFlightEntry{.request_id = g, .latest_generation = g});
    if (!inserted) it->second.latest_generation = g;
    request_id = it->second.request_id;
    start = inserted;
  }
  if (start) {
    const bool queued = runtime.submit([app, st = WorkerStates{in_flight, gen, hooks}, key, path, request_id]() mutable {
      worker(app, st, key, path, request_id);
    });
    if (!queued) {
      // Removes the entry at the end of this block; left behind, it would make every later request
      // join a scan that never runs.
      ScanCleanupGuard undo(in_flight, key, request_id);
      return fail(AppError::coded("E-CMD-IO", "启动扫描线程失败：应用正在退出"));
    }
  }
  return request_id;
}

Result<scan_cmds::ScanReport, AppError> rebuild_index(const std::string& lib_path, SearchState& state,
                                                      ScanGeneration& gen, InFlightScans& in_flight,
                                                      RebuildInFlight& rebuilding, ScanHooks& hooks) {
  std::error_code ec;
  // The error_code overload reports a failed status query through `ec` instead of throwing.
  if (!fs::exists(fs::status(lib_path, ec))) return fail(AppError::coded("E-CMD-IO", "题库路径不存在：" + lib_path));
  const fs::path key = library_key(lib_path);
  {
    // Held until the key is inserted, so scan_library, which takes this lock first, cannot book a
    // scan between the check below and the insert.
    auto rebuilds = TRY(lock_or_report(rebuilding.keys));
    if (rebuilds->contains(key)) return fail(AppError::coded("E-CMD-IO", "该题库已经在重建索引中：" + lib_path));
    {
      auto scans = TRY(lock_or_report(in_flight.scans));
      if (scans->contains(key))
        return fail(AppError::coded("E-CMD-IO", "该题库正在后台扫描中，请等待扫描完成后再重建索引：" + lib_path));
    }
    rebuilds->insert(key);
  }
  // From here every return frees the key. Locals unwind in reverse, so the index lock goes first,
  // then the process lock, and the key last.
  RebuildCleanupGuard cleanup(rebuilding, key);
  // No scan worker running now may install its index afterwards.
  gen.value.fetch_add(1);

  // Built beside the old index, which every reader and writer keeps using
  // until the new one is in its place; another process's rebuild of the
  // same library is refused as this process's is.
  auto held = index_rebuild::Lock::try_take(lib_path);
  // Two different refusals: an error while taking the lock, and an empty lock because another
  // holder has it.
  if (!held) return fail(AppError::from(held.error()));
  if (!*held) return fail(AppError::coded("E-CMD-IO", "该题库已经在重建索引中：" + lib_path));
  // The options carry no progress callback, so a rebuild sends no progress events.
  auto built = index_rebuild::rebuild(**held, lib_path, scan_cmds::ScanOptions{.pool = hooks.pool}, hooks.build_index);
  if (!built) return fail(AppError::from(built.error()));
  auto stats = built->index.stats();
  if (!stats) return fail(AppError::from(stats.error()));
  scan_cmds::ScanReport report{.count = live_count(stats->first), .skips = std::move(built->report)};
  // The index is locked only for the exchange, after the long build has succeeded; a failed build
  // returns earlier and leaves the open index untouched.
  auto open = TRY(lock_or_report(state.index));
  *open = std::move(built->index);
  search_state::publish(state, open);
  return report;
}

void manage_scan_states(commands::StateRegistry& states) {
  // The runtime comes first because ScanHooks keeps a reference and a pointer to it.
  runtime::Runtime& runtime = commands::ensure_runtime(states);
  states.emplace<SearchState>();
  states.emplace<InFlightScans>();
  states.emplace<ScanGeneration>();
  states.emplace<RebuildInFlight>();
  states.emplace<ScanHooks>(runtime);
}

}  // namespace lorvix::scan_library

namespace lorvix::commands {

void register_scan_commands(Registry& registry) {
  // The names follow the function's parameters in order, without the leading app handle.
  // scan_library only books and queues, while rebuild_index does its whole build inside the call.
  registry.add("scan_library", Mode::Sync, {"path", "in_flight", "gen", "rebuild_inflight", "hooks", "runtime"},
               scan_library::scan_library);
  registry.add("rebuild_index", Mode::Async, {"lib_path", "state", "gen", "in_flight", "rebuild_inflight", "hooks"},
               scan_library::rebuild_index);
}

}  // namespace lorvix::commands
