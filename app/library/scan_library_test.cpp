// The scan and rebuild commands on real libraries and the real index, with
// worker threads and a recording sink: joined requests, mutual refusal of
// scans and rebuilds, superseded scans, the event payloads and the migration
// of an old library before its scan.
#include "app/library/scan_library.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "app/base/process_lock.hpp"
#include "app/command_table/all.hpp"
#include "app/commands/event_auth.hpp"
#include "app/commands/recording_sink.hpp"
#include "app/index/index_test_support.hpp"
#include "app/storage/library_migrate.hpp"
#include "app/storage/library_migrate_test_support.hpp"

namespace lorvix::scan_library {
namespace {

using index_test::question;
using index_test::TempDir;
using index_test::write_bytes;
using nlohmann::json;

// The migration replaces the folder it works on, so tests copy this fixture and never scan it in
// place.
const fs::path kFixture = fs::path(LORVIX_SOURCE_DIR) / "tests/fixtures/legacy-library";

using migrate_test::marker;

// The 0.2 marker keeps these libraries out of the migration. Question ids include the library
// name, such as "a-0" and "a-1", so they are unique within one library and between libraries.
fs::path make_library(const TempDir& dir, const std::string& name, int questions) {
  fs::path lib = dir / name;
  write_bytes(lib / ".lorvixlib", marker("0.2"));
  for (int i = 0; i < questions; ++i) {
    std::string id = fmt::format("{}-{}", name, i);
    write_bytes(lib / "items" / (id + ".q") / "source.lrq", question(id));
  }
  return lib;
}

// The keys of an object in the order they were sent.
std::vector<std::string> key_order(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Lets tests hold index builds until they open the gate.
class Gate {
 public:
  // An opened gate stays open, so builds that arrive later pass straight through. The flag is set
  // under the mutex so that a waiter cannot miss it between its check and its sleep.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // Counts arrivals and never goes down, so await_waiting(2) means two builds have reached the
    // gate since it was made. The notification wakes the test thread, which waits on the same
    // condition variable.
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Until `n` builds are held at the gate.
  void await_waiting(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Runs the commands through the registry with real states and a recording sink. The hooks are
// plain functions without a lock, so a test replaces them only before its first scan or after
// wait_idle, never while a worker may call them.
class ScanCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    manage_scan_states(states_);
    commands::register_all_commands(registry_);
    // No detached snapshot thread may outlive the scratch folder; count the calls instead.
    states_.find<ScanHooks>()->trigger_background_snapshot_if_due = [this](const fs::path&) { ++snapshots_; };
    // Counts each build and can hold it at the gate, then runs the real one. The count tells a
    // joined request from a second scan.
    states_.find<ScanHooks>()->build_index = [this](const fs::path& p, const scan_cmds::ScanOptions& options) {
      ++builds_;
      if (gated_) gate_.wait();
      return scan_cmds::build_index(p, options);
    };
  }
  void TearDown() override {
    // The gate opens first: a build still held there would keep its entry in the map and wait_idle
    // would run out. The wait itself matters because workers use the states and the folder this
    // fixture owns.
    gate_.open();
    wait_idle();
  }

  // Goes through the registry, so the argument names and the JSON form of replies and errors are
  // tested as well.
  Result<json, commands::Failure> invoke(std::string_view name, json args) {
    return registry_.invoke(name, std::move(args), app_);
  }
  std::uint64_t scan(const fs::path& lib) {
    auto r = invoke("scan_library", {{"path", lib.string()}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().payload().dump());
    // Returns 0 on failure, which no real request can have, since ids start at 1.
    return r ? r->get<std::uint64_t>() : 0;
  }
  // Until no worker is left in the bookkeeping.
  void wait_idle() {
    // 2000 rounds of 5 ms give the workers about 10 seconds. An entry leaves the map after the
    // install and the hooks but before the result event, so an empty map does not show that the
    // event has arrived; tests wait for that separately.
    for (int i = 0; i < 2000; ++i) {
      if (states_.find<InFlightScans>()->scans.lock_or_recover()->empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "scan workers still running";
  }
  // None while no index is installed; this is how tests tell an installed scan from a discarded
  // one.
  std::optional<fs::path> open_root() {
    auto guard = states_.find<SearchState>()->index.lock_or_recover();
    if (!*guard) return std::nullopt;
    return (*guard)->root();
  }
  std::string error_detail(const Result<json, commands::Failure>& r) {
    if (r || !r.error().app_error()) return "<no AppError>";
    return r.error().payload()["detail"].get<std::string>();
  }

  // Members are destroyed in reverse order, so the folder goes last, after the states that may
  // hold an index inside it. The app handle comes after the states and the sink it is built from.
  TempDir dir_;
  commands::StateRegistry states_;
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  commands::AppHandle app_{states_, sink_};
  commands::Registry registry_;
  Gate gate_;
  bool gated_ = false;
  // Atomic because worker threads raise the counters while the test thread reads them.
  std::atomic<int> builds_{0};
  std::atomic<int> snapshots_{0};
};

TEST_F(ScanCommands, SecondRequestJoinsTheRunningScanAndGetsOneEvent) {
  gated_ = true;
  const fs::path lib = make_library(dir_, "a", 3);
  const std::uint64_t first = scan(lib);
  // Waits until the first build is held, so the second request is certain to find the entry in the
  // map and join it.
  gate_.await_waiting(1);
  EXPECT_EQ(scan(lib), first);
  gate_.open();
  auto events = sink_->wait_for(kScanResultEvent, 1);
  wait_idle();
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(snapshots_, 1);
  // A timeout of zero asks what has arrived so far; a size of 1 shows that the joined request got
  // no event of its own.
  EXPECT_EQ(sink_->wait_for(kScanResultEvent, 2, std::chrono::milliseconds(0)).size(), 1u);
  ASSERT_EQ(events.size(), 1u);
  const json& p = events[0].payload;
  EXPECT_EQ(p["status"], "success");
  EXPECT_EQ(p["requestId"], first);
  // The nonce is not written by to_json; it is added on the way out, after the payload's own
  // members.
  EXPECT_EQ(p["__nonce"], event_auth::session_nonce().value());
  EXPECT_EQ(p["report"], (json{{"count", 3}, {"skipped", 0}, {"duplicateId", 0}, {"invalidUtf8Files", json::array()}}));
  // The interface receives the members in the order the payload defines.
  EXPECT_EQ(key_order(events[0].sent), (std::vector<std::string>{"status", "requestId", "report", "__nonce"}));
  EXPECT_EQ(key_order(events[0].sent["report"]),
            (std::vector<std::string>{"count", "skipped", "duplicateId", "invalidUtf8Files"}));
  EXPECT_EQ(open_root(), lib);

  // Once the worker is gone a new request starts a new scan.
  gated_ = false;
  // Generations double as ids: the first request drew 1, the joined one drew 2 without using it as
  // an id, so this one gets 3.
  EXPECT_GT(scan(lib), first);
  sink_->wait_for(kScanResultEvent, 2);
}

// A scan tells the window how far it has got before its result: once its
// walk has found the sources, and with every source taken in at the end.
TEST_F(ScanCommands, TheScanTellsItsProgressBeforeItsResult) {
  const fs::path lib = make_library(dir_, "p", 40);
  const std::uint64_t id = scan(lib);
  sink_->wait_for(kScanResultEvent, 1);
  wait_idle();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;  // done, total
  bool result_seen = false;
  // Walks the events in the order they were sent, so any progress event after the result is
  // caught.
  for (const auto& e : sink_->events()) {
    if (e.name == kScanResultEvent) result_seen = true;
    if (e.name != kScanProgressEvent) continue;
    EXPECT_FALSE(result_seen) << "progress after the result";
    EXPECT_EQ(e.payload["requestId"], id);
    EXPECT_EQ(e.payload["__nonce"], event_auth::session_nonce().value());
    EXPECT_EQ(key_order(e.sent), (std::vector<std::string>{"requestId", "done", "total", "__nonce"}));
    told.emplace_back(e.payload["done"].get<std::uint64_t>(), e.payload["total"].get<std::uint64_t>());
  }
  // At least the opening and the closing report; how many come between them is left open.
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{40}));
  EXPECT_EQ(told.back(), std::make_pair(std::uint64_t{40}, std::uint64_t{40}));
  // Equal neighbours are allowed; only a step backwards fails.
  for (std::size_t i = 1; i < told.size(); ++i) EXPECT_LE(told[i - 1].first, told[i].first);
}

TEST_F(ScanCommands, ScanAndRebuildOfOneLibraryRefuseEachOther) {
  gated_ = true;
  const fs::path lib = make_library(dir_, "a", 2);
  const std::uint64_t r = scan(lib);
  gate_.await_waiting(1);
  // The scan is held inside its build, so its entry is in the map and the rebuild is refused
  // before it takes any lock on disk.
  auto refused = invoke("rebuild_index", {{"libPath", lib.string()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().payload()["code"], "E-CMD-IO");
  EXPECT_EQ(error_detail(refused), "该题库正在后台扫描中，请等待扫描完成后再重建索引：" + lib.string());
  gate_.open();
  sink_->wait_for(kScanResultEvent, 1);
  wait_idle();
  // Taken once the scan is completely finished, as the baseline for the check at the end that the
  // rebuild adds no event.
  const std::size_t sent = sink_->events().size();

  // A rebuild held at its index build refuses scans of the same library.
  Gate rebuild_gate;
  // The lambda borrows the local gate, so the rebuild has to finish before this test returns; the
  // get() below sees to that.
  states_.find<ScanHooks>()->build_index = [&](const fs::path& p, const scan_cmds::ScanOptions&) {
    rebuild_gate.wait();
    return scan_cmds::build_index(p);
  };
  // rebuild_index answers only when its build is done, so it needs a thread of its own while this
  // one tries the refusals.
  auto rebuilt = std::async(std::launch::async, [&] { return invoke("rebuild_index", {{"libPath", lib.string()}}); });
  rebuild_gate.await_waiting(1);
  auto scan_refused = invoke("scan_library", {{"path", lib.string()}});
  ASSERT_FALSE(scan_refused.has_value());
  EXPECT_EQ(error_detail(scan_refused), "该题库正在重建索引，请等待重建完成后再扫描：" + lib.string());
  // The key is a path, not a text: a trailing slash names the same library.
  auto slash_refused = invoke("scan_library", {{"path", lib.string() + "/"}});
  EXPECT_FALSE(slash_refused.has_value());
  EXPECT_EQ(error_detail(slash_refused), "该题库正在重建索引，请等待重建完成后再扫描：" + lib.string() + "/");
  auto again = invoke("rebuild_index", {{"libPath", lib.string()}});
  EXPECT_EQ(error_detail(again), "该题库已经在重建索引中：" + lib.string());
  rebuild_gate.open();
  auto reply = rebuilt.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().payload().dump();
  EXPECT_EQ(*reply, (json{{"count", 2}, {"skipped", 0}, {"duplicateId", 0}, {"invalidUtf8Files", json::array()}}));
  EXPECT_EQ(open_root(), lib);
  EXPECT_EQ(sink_->events().size(), sent);  // the rebuild sends no event
  (void)r;
}

TEST_F(ScanCommands, OnlyTheLatestRequestIsInstalled) {
  gated_ = true;
  const fs::path a = make_library(dir_, "a", 1);
  const fs::path b = make_library(dir_, "b", 2);
  scan(a);
  scan(b);
  // Both builds are held before either may finish. Library a has generation 1 and b has 2, so b is
  // installed whichever build ends first.
  gate_.await_waiting(2);
  gate_.open();
  auto events = sink_->wait_for(kScanResultEvent, 2);
  wait_idle();
  ASSERT_EQ(events.size(), 2u);
  // A superseded scan still reports success: the event tells how the scan went, not whether its
  // index was installed.
  for (const auto& e : events) EXPECT_EQ(e.payload["status"], "success");
  EXPECT_EQ(open_root(), b);
  EXPECT_EQ(snapshots_, 1);  // a superseded scan triggers no snapshot

  // A rebuild of b while a scan of a runs: a's scan no longer installs.
  Gate scan_gate;
  states_.find<ScanHooks>()->build_index = [&](const fs::path& p, const scan_cmds::ScanOptions&) {
    // Only a is held, because the rebuild of b goes through the same hook and must be able to
    // finish.
    if (p == a) scan_gate.wait();
    return scan_cmds::build_index(p);
  };
  scan(a);
  scan_gate.await_waiting(1);
  // The scan of a drew generation 3 and the rebuild raises it to 4, so a finds 3 against 4 and
  // leaves the index of b in place. The rebuild itself is allowed, since scans and rebuilds
  // exclude each other only for the same library.
  ASSERT_TRUE(invoke("rebuild_index", {{"libPath", b.string()}}).has_value());
  scan_gate.open();
  sink_->wait_for(kScanResultEvent, 3);
  wait_idle();
  EXPECT_EQ(open_root(), b);
}

TEST_F(ScanCommands, RefusalsAndTheErrorEvent) {
  // An existing folder without the marker: it must be refused in the reply itself, without
  // starting a worker.
  fs::create_directories(dir_ / "plain");
  auto refused = invoke("scan_library", {{"path", (dir_ / "plain").string()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().payload()["code"], "E-CMD-NOT-LIBRARY-ROOT");
  EXPECT_EQ(refused.error().payload()["messageKey"], "errors.cmd.notLibraryRoot");
  EXPECT_EQ(error_detail(refused), "路径不是已登记的题库根目录（缺 .lorvixlib 标记），拒绝扫描：" + (dir_ / "plain").string());
  auto missing = invoke("rebuild_index", {{"libPath", (dir_ / "gone").string()}});
  EXPECT_EQ(error_detail(missing), "题库路径不存在：" + (dir_ / "gone").string());

  const fs::path lib = make_library(dir_, "a", 1);
  // Fails each build, for the scan and for the rebuild below, so both ways of reporting the same
  // error are seen: by event and by reply.
  states_.find<ScanHooks>()->build_index = [](const fs::path&, const scan_cmds::ScanOptions&) -> Result<scan_cmds::ScanResult, index::Error> {
    return fail(index::Error::text("磁盘读不出来"));
  };
  const std::uint64_t r = scan(lib);
  auto events = sink_->wait_for(kScanResultEvent, 1);
  ASSERT_EQ(events.size(), 1u);
  const json& p = events[0].payload;
  EXPECT_EQ(key_order(events[0].sent), (std::vector<std::string>{"status", "requestId", "error", "__nonce"}));
  EXPECT_EQ(p["status"], "error");
  EXPECT_EQ(p["requestId"], r);
  EXPECT_EQ(p["error"]["code"], "E-CMD-IO");
  EXPECT_EQ(p["error"]["detail"], "磁盘读不出来");
  EXPECT_EQ(open_root(), std::nullopt);

  // A failed rebuild leaves no index open.
  auto failed = invoke("rebuild_index", {{"libPath", lib.string()}});
  EXPECT_EQ(error_detail(failed), "磁盘读不出来");
  EXPECT_EQ(open_root(), std::nullopt);
  // The cleanup guard frees the key on the error path too; otherwise the library could not be
  // scanned or rebuilt again.
  EXPECT_TRUE(states_.find<RebuildInFlight>()->keys.lock_or_recover()->empty());
}

TEST_F(ScanCommands, OldLibraryIsMigratedBeforeItsScan) {
  const fs::path lib = dir_ / "旧库";
  fs::copy(kFixture, lib, fs::copy_options::recursive);
  const std::uint64_t r = scan(lib);
  auto result = sink_->wait_for(kScanResultEvent, 1);
  wait_idle();
  // Two events, started and completed; the non-ASCII name also takes the paths in the payloads
  // through their UTF-8 conversion.
  auto progress = sink_->wait_for(kMigrateProgressEvent, 2);
  ASSERT_EQ(progress.size(), 2u);
  // The migrated library lies beside the old one under a new name, so the index root differs from
  // the path that was requested.
  const fs::path native = dir_ / "旧库.library";
  EXPECT_EQ(progress[0].payload, (json{{"status", "started"}, {"path", lib.string()}, {"__nonce", *event_auth::session_nonce()}}));
  const json& done = progress[1].payload;
  EXPECT_EQ(key_order(progress[1].sent), (std::vector<std::string>{"status", "oldPath", "newPath", "questionsMigrated",
                                                                   "warnings", "warningsTruncated", "__nonce"}));
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["oldPath"], lib.string());
  EXPECT_EQ(done["newPath"], native.string());
  EXPECT_EQ(done["questionsMigrated"], 3);
  EXPECT_EQ(done["warningsTruncated"], 0);
  // The scan-result comes last and belongs to the new library.
  EXPECT_EQ(sink_->events().back().name, kScanResultEvent);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].payload["requestId"], r);
  EXPECT_EQ(result[0].payload["report"]["count"], 3);
  EXPECT_EQ(open_root(), native);

  // A second scan of the migrated library sends no migrate-progress event.
  scan(native);
  sink_->wait_for(kScanResultEvent, 2);
  EXPECT_EQ(sink_->wait_for(kMigrateProgressEvent, 2, std::chrono::milliseconds(0)).size(), 2u);
}

TEST_F(ScanCommands, FailedMigrationScansTheOldLibraryAndWarningsAreCapped) {
  fs::path lib = dir_ / "lib";
  write_bytes(lib / ".lorvixlib", marker("0.1"));
  write_bytes(lib / "a.lrq", migrate_test::old_question("q-a"));
  // Holding the migration's lock file makes the migration fail as busy. That failure needs no
  // manual recovery, so the old library is still scanned and opened.
  auto held = process_lock::try_lock_file(dir_ / ".lib.migrate.lock").value();
  ASSERT_EQ(held.state, process_lock::LockState::acquired);
  scan(lib);
  auto result = sink_->wait_for(kScanResultEvent, 1);
  wait_idle();
  auto progress = sink_->wait_for(kMigrateProgressEvent, 2);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].payload,
            (json{{"status", "failed"}, {"path", lib.string()}, {"error", library_migrate::kBusy},
                  {"__nonce", *event_auth::session_nonce()}}));
  EXPECT_EQ(result.at(0).payload["status"], "success");
  EXPECT_EQ(open_root(), lib);
  // Frees the lock so that the next scan can migrate.
  held.lock.reset();

  // 150 links give 150 warnings: the event lists 100.
  for (int i = 0; i < 150; ++i) fs::create_directory_symlink(dir_.path(), lib / fmt::format("link-{:03}", i));
  scan(lib);
  sink_->wait_for(kScanResultEvent, 2);
  wait_idle();
  // Started and failed from the first scan, then started and completed from the second; the last
  // one is at index 3.
  auto later = sink_->wait_for(kMigrateProgressEvent, 4);
  ASSERT_EQ(later.size(), 4u);
  const json& done = later[3].payload;
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["warnings"].size(), 100u);
  EXPECT_EQ(done["warningsTruncated"], 50);
}

TEST_F(ScanCommands, InterruptedMigrationIsPutRightBeforeTheScanStarts) {
  const fs::path lib = dir_ / "lib";
  const std::string token = "100-0f6d2c1a-3b4e-4f5a-8c7d-9e0a1b2c3d4e";
  const fs::path backup = library_migrate::backup_path_for(lib, token).value();
  // Sets up a swap that stopped halfway: the old library lies at its backup path, a partly written
  // new one at the temporary path, and nothing at `lib` itself.
  write_bytes(backup / ".lorvixlib", marker("0.1"));
  write_bytes(backup / "a.lrq", migrate_test::old_question("q-a"));
  write_bytes(library_migrate::migrating_tmp_path_for(lib, token).value() / "partial", "x");

  // The path does not exist at this moment, so the request is accepted only because the restore
  // runs before the marker check.
  scan(lib);
  auto result = sink_->wait_for(kScanResultEvent, 1);
  wait_idle();
  EXPECT_FALSE(fs::exists(backup));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].payload["status"], "success");
  EXPECT_EQ(open_root(), dir_ / "lib.library");  // restored, then migrated again
}

TEST_F(ScanCommands, FailedRollbackStopsTheScan) {
  fs::path lib = dir_ / "lib";
  write_bytes(lib / ".lorvixlib", marker("0.1"));
  int renames = 0;
  states_.find<ScanHooks>()->rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    // Lets the first rename through, which moves the old library away, and fails all later ones:
    // the move of the new library into place and then the rollback.
    if (++renames == 1) return library_migrate::plain_rename(from, to);
    return std::make_error_code(std::errc::io_error);
  };
  const std::uint64_t r = scan(lib);
  auto result = sink_->wait_for(kScanResultEvent, 1);
  wait_idle();
  // Even when the scan is stopped, the migration reports its failure besides the error result.
  auto progress = sink_->wait_for(kMigrateProgressEvent, 2);
  ASSERT_EQ(progress.size(), 2u);
  const std::string error = progress[1].payload["error"];
  EXPECT_TRUE(error.starts_with("E-LIB-MIGRATE-ROLLBACK-FAILED: 新库换入失败（")) << error;
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].payload["status"], "error");
  EXPECT_EQ(result[0].payload["requestId"], r);
  EXPECT_EQ(result[0].payload["error"]["code"], "E-LIB-MIGRATE-ROLLBACK-FAILED");
  // check_and_migrate returned no path, so the worker never reached the index build.
  EXPECT_EQ(builds_, 0);
  EXPECT_EQ(open_root(), std::nullopt);
}

// A FIFO where a question file or the marker should be would block the
// worker for good, and every later scan of the library would join it.
TEST_F(ScanCommands, FifoSourceAndMarkerLetTheScanFinish) {
  const fs::path lib = make_library(dir_, "a", 2);
  fs::create_directories(lib / "items/pipe.q");
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo((lib / "items/pipe.q/source.lrq").c_str(), 0600), 0);
  scan(lib);
  auto result = sink_->wait_for(kScanResultEvent, 1);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].payload["status"], "success") << result[0].payload.dump();
  // The pipe is not counted; the two ordinary questions are.
  EXPECT_EQ(result[0].payload["report"]["count"], 2);
  wait_idle();

  const fs::path piped = dir_ / "piped";
  fs::create_directories(piped);
  ASSERT_EQ(::mkfifo((piped / ".lorvixlib").c_str(), 0600), 0);
  // The marker is checked on the calling thread, so a blocking read would hang this call; getting
  // a reply at all is part of the test.
  auto refused = invoke("scan_library", {{"path", piped.string()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().payload()["code"], "E-CMD-NOT-LIBRARY-ROOT");
}

TEST_F(ScanCommands, MarkerLostDuringTheScanDiscardsTheIndex) {
  const fs::path lib = make_library(dir_, "a", 1);
  states_.find<ScanHooks>()->build_index = [](const fs::path& p, const scan_cmds::ScanOptions&) {
    auto built = scan_cmds::build_index(p);
    // Removes the marker after a successful build, so all three checks fail, at a cost of 500 ms
    // in sleeps, and the finished index is thrown away instead of being installed.
    fs::remove(p / ".lorvixlib");
    return built;
  };
  scan(lib);
  auto result = sink_->wait_for(kScanResultEvent, 1);
  ASSERT_EQ(result.size(), 1u);
  const json& e = result[0].payload["error"];
  EXPECT_EQ(e["code"], "E-CMD-LIBRARY-ROOT-LOST");
  EXPECT_EQ(e["messageKey"], "errors.cmd.libraryRootLost");
  EXPECT_EQ(e["detail"], "扫描完成后复核库根标记失败（已重试 3 次），可能目录在扫描期间被替换或遇到持久读取故障：" + lib.string());
  EXPECT_EQ(open_root(), std::nullopt);
}

}  // namespace
}  // namespace lorvix::scan_library
