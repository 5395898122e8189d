/*
 * Runs the updater against two local fake hosts and checks what it accepts, what it refuses and
 * what it leaves on disk. A Service signs an artefact, announces it on both hosts and hands out
 * Options that point at them; a test then sets a fault on one host before it calls check() or
 * download(). The order matters: announce() must follow a change of artefact or signer, or the
 * served bytes and signature no longer belong together. Later tests go through Facility, which
 * links check, download and install by the rid that the check returned.
 */
#include "app/updater/updater.hpp"

#include <fcntl.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/base/os/file.hpp"
#include "app/updater/facility.hpp"
#include "app/updater/testing/fake_update_service.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/zip_maker.hpp"

namespace lorvix::updater {
namespace {

using http_agent::testing::Route;
using testing::ArtefactFault;
using testing::FakeUpdateHost;
using testing::ManifestFault;
namespace fs = std::filesystem;

constexpr const char* kUpdaterHost = "https://updates.lorvix.test";
constexpr const char* kDownloadHost = "https://dl.lorvix.test";

// Both hosts of the service, routed from their https names, and a key.
struct Service {
  // Declared before key, because members are built in this order and the key files are written
  // into this directory.
  test_support::TempDir dir;
  test_support::MinisignKey key{dir.path(), "release"};
  // Held by pointer so that a test can destroy this host alone and leave its route pointing at a
  // closed port.
  std::unique_ptr<FakeUpdateHost> updates = std::make_unique<FakeUpdateHost>();
  FakeUpdateHost downloads;
  std::optional<Route> to_updates, to_downloads;
  std::string artefact;  // the bytes served as a.zip

  Service() {
    to_updates.emplace(*Route::create(kUpdaterHost, updates->base_url()));
    to_downloads.emplace(*Route::create(kDownloadHost, downloads.base_url()));
    // A fixed pattern rather than one repeated byte: i = 0, 1, 2 give 0, 247 and 494, which are
    // stored as the low bytes 0x00, 0xF7 and 0xEE. The content is the same on each run, so a
    // received file can be compared with it.
    artefact.resize(700'000);
    for (std::size_t i = 0; i < artefact.size(); ++i) artefact[i] = static_cast<char>((i * 7919) >> 5);
    announce("0.7.0");
  }

  // Both hosts announce `version` with the artefact signed by `signer`.
  void announce(const std::string& version, bool legacy = false, const test_support::MinisignKey* signer = nullptr) {
    // Signs the current content of artefact, so a test that replaces those bytes has to call this
    // again. A null signer means the service's own key, the one options() gives to the updater;
    // another signer yields a well-formed signature that this public key does not match. Both
    // manifests name the download host, since the artefact is set there and not on the first host.
    const auto file = dir / "a.zip";
    test_support::write_bytes(file, artefact);
    const std::string sig = (signer ? *signer : key).sign(file, legacy);
    downloads.set_artefact("a.zip", artefact);
    const std::string manifest = FakeUpdateHost::manifest(version, std::string(kDownloadHost) + "/artefacts/a.zip", sig);
    updates->set_manifest(manifest);
    downloads.set_manifest(manifest);
  }

  Options options() const {
    Options o;
    // The order is part of the tests: the first host is asked first, and the second one's request
    // count shows whether the check fell back.
    o.settings.endpoints = {std::string(kUpdaterHost) + "/nightly-v2/latest.json",
                            std::string(kDownloadHost) + "/nightly-v2/latest.json"};
    o.settings.pubkey = key.pubkey_base64();
    // A pre-release of 0.7.0, so by semver order the plain 0.7.0 is newer, and 0.7.0-1000 is newer
    // too because numeric parts compare as numbers.
    o.current = *config::parse_semver("0.7.0-594");
    o.cache_dir = dir / "cache";
    // Both limits are short to keep the tests quick, and they must stay below the delays the tests
    // set: 2 s against a 4000 ms slow head, 1 s against a 5000 ms pause in a download.
    o.check_timeout = std::chrono::seconds(2);
    o.stall = std::chrono::seconds(1);
    return o;
  }

  std::size_t cached_files() const {
    std::error_code ec;
    // Iterating a missing directory would throw, and before the first download there may be none;
    // that counts as zero files. Otherwise each direct entry counts, temporary files included, so
    // a half-written download shows up too.
    if (!fs::exists(dir / "cache", ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator()));
  }
};

TEST(UpdaterCheck, FallsBackToTheDownloadHostWhenTheFirstGivesNoUsableAnswer) {
  struct Case {
    const char* name;
    std::optional<ManifestFault> fault;  // none: the first host is gone (connection refused)
  };
  const Case cases[] = {{"refused", std::nullopt},
                        {"dropped", ManifestFault::drop},
                        {"404", ManifestFault::not_found},
                        {"500", ManifestFault::server_error},
                        {"garbage", ManifestFault::garbage},
                        {"duplicate key", ManifestFault::duplicate_key},
                        {"no platform", ManifestFault::no_platform}};
  for (const auto& c : cases) {
    // A new service for each case, so the request counters start at zero and no fault carries
    // over.
    Service s;
    ASSERT_TRUE(s.key.ok());
    if (c.fault) s.updates->set_manifest_fault(*c.fault);
    else s.updates.reset();  // its port now refuses
    auto update = Updater(s.options()).check();
    // Two layers are checked in turn: the outer result says whether the check worked, the inner
    // optional whether it found an update. Only after both may (*update)->version be read.
    ASSERT_TRUE(update) << c.name << ": " << update.error().detail;
    ASSERT_TRUE(update->has_value()) << c.name;
    EXPECT_EQ(config::to_string((*update)->version), "0.7.0") << c.name;
    EXPECT_EQ(s.downloads.manifest_requests(), 1u) << c.name;
  }
}

TEST(UpdaterCheck, OnlyANewerVersionIsAnUpdateAndTheAnswerEndsTheCheck) {
  struct Case {
    const char* version;
    bool update;
  };
  // The installed version is 0.7.0-594. The 1000 row would fail if the numbers were compared as
  // text, where "1000" sorts before "594"; the 594 row shows that an equal version is no update.
  for (const auto& c : {Case{"0.7.0", true}, Case{"0.7.0-1000", true}, Case{"0.7.0-594", false},
                        Case{"0.7.0-593", false}, Case{"0.6.9", false}}) {
    Service s;
    s.announce(c.version);
    auto update = Updater(s.options()).check();
    ASSERT_TRUE(update) << c.version << ": " << update.error().detail;
    EXPECT_EQ(update->has_value(), c.update) << c.version;
    // An answer that offers nothing newer is still an answer, so the first host gets one request
    // and the check stops there.
    EXPECT_EQ(s.updates->manifest_requests(), 1u);
    EXPECT_EQ(s.downloads.manifest_requests(), 0u) << "the download host is asked only when the first fails";
  }
}

TEST(UpdaterCheck, FailsWhenNoHostIsUsableOrNoneIsConfigured) {
  Service s;
  // Both hosts have to fail, since one usable answer would be enough for the check to succeed.
  s.updates->set_manifest_fault(ManifestFault::server_error);
  s.downloads.set_manifest_fault(ManifestFault::garbage);
  auto r = Updater(s.options()).check();
  ASSERT_FALSE(r);
  // The service answered, wrongly: a refusal, not a network fault.
  EXPECT_EQ(r.error().kind, CheckError::Kind::refused);
  EXPECT_NE(r.error().detail.find("update check failed"), std::string::npos) << r.error().detail;
  EXPECT_EQ(to_app_error(r.error()).code(), "E-EXT-UPDATER");

  // Nothing listens: the service cannot be reached.
  Options gone = s.options();
  // Works on a copy of the options, so the service's own endpoints stay in place for the steps
  // below. The flag is set because this endpoint is plain http on the loopback address.
  gone.loopback_http = true;
  gone.settings.endpoints = {"http://127.0.0.1:9/latest.json"};
  auto unreachable = Updater(gone).check();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, CheckError::Kind::unreachable) << unreachable.error().detail;
  EXPECT_EQ(to_app_error(unreachable.error()).code(), "E-EXT-UPDATER-UNREACHABLE");

  // A slow head runs into the check's time limit; a manifest over 1 MiB is refused.
  s.updates->set_manifest_fault(ManifestFault::slow_head);
  // 4000 ms is twice the 2 s check_timeout, so the first host runs out of time and the check moves
  // on to the second. That one had its garbage fault cleared and now sends kMaxManifestBytes + 3
  // bytes: the spaces plus "{}".
  s.updates->set_slow(std::chrono::milliseconds(4000));
  s.downloads.set_manifest_fault(ManifestFault::none);
  s.downloads.set_manifest(std::string(kMaxManifestBytes + 1, ' ') + "{}");
  EXPECT_FALSE(Updater(s.options()).check());

  Options none = s.options();
  // Cleared settings must give a kind and a code of their own, so that a caller can tell a missing
  // configuration from a refusal or a network fault.
  none.settings = {};
  auto unconfigured = Updater(none).check();
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().kind, CheckError::Kind::not_configured);
  EXPECT_EQ(to_app_error(unconfigured.error()).code(), "E-EXT-UPDATER-NOT-CONFIGURED");
}

TEST(UpdaterManifest, Rules) {
  // The accepted manifest comes first as the baseline. The first two bad rows come from the same
  // helper and differ from it in one argument each, so that argument is what gets them refused.
  const std::string good = FakeUpdateHost::manifest("0.7.0", "https://dl.lorvix.test/a.zip", "c2ln");
  EXPECT_TRUE(parse_manifest(good));
  struct Case {
    const char* name;
    std::string text;
  };
  // The rows from "no version" on are written by hand, because the helper takes a version, a URL
  // and a signature and so cannot leave one out. The nested row has 200 balanced brackets: it is
  // well-formed JSON and must still be refused.
  const Case bad[] = {
      {"plain http artefact", FakeUpdateHost::manifest("0.7.0", "http://dl.lorvix.test/a.zip", "c2ln")},
      {"not a version", FakeUpdateHost::manifest("seven", "https://dl.lorvix.test/a.zip", "c2ln")},
      {"no version", R"({"platforms":{"linux-x86_64":{"url":"https://x/a.zip","signature":"c2ln"}}})"},
      {"no signature", R"({"version":"0.7.0","platforms":{"linux-x86_64":{"url":"https://x/a.zip"}}})"},
      {"no platforms", R"({"version":"0.7.0"})"},
      {"other platform only", R"({"version":"0.7.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})"},
      {"repeated key", R"({"version":"0.7.0","version":"9.0.0","platforms":{}})"},
      {"nested too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_manifest(c.text)) << c.name;
}

struct Events {
  std::vector<DownloadEvent> seen;
  // The returned callback holds a pointer to this object, so the Events must stay alive and in
  // place until the download has returned.
  OnDownloadEvent sink() {
    return [this](const DownloadEvent& e) { seen.push_back(e); };
  }
  std::uint64_t progress_total() const {
    // Counts progress events alone. The started event also carries a length, the announced total,
    // and adding it would give 1,400,000 for the 700,000 byte artefact.
    std::uint64_t n = 0;
    for (const auto& e : seen)
      if (e.kind == DownloadEvent::Kind::progress) n += e.length;
    return n;
  }
};

TEST(UpdaterDownload, AcceptsRealSignaturesInBothFormsAndReportsProgress) {
  // Runs all four combinations of signature form and transfer form, as either could break without
  // the other.
  for (bool legacy : {false, true}) {
    for (bool chunked : {false, true}) {
      Service s;
      s.announce("0.7.0", legacy);
      // Without a declared length the updater cannot know the total in advance, so started reports
      // 0 while the progress events must still add up to the full size.
      if (chunked) s.downloads.set_artefact_fault(ArtefactFault::no_length);
      Updater updater(s.options());
      auto update = updater.check();
      ASSERT_TRUE(update && update->has_value());
      Events events;
      auto done = updater.download(**update, events.sink());
      ASSERT_TRUE(done) << done.error();
      // The smallest complete sequence is started, one progress and finished; front() and back()
      // below depend on the list not being empty.
      ASSERT_GE(events.seen.size(), 3u);
      EXPECT_EQ(events.seen.front().kind, DownloadEvent::Kind::started);
      EXPECT_EQ(events.seen.front().length, chunked ? 0u : s.artefact.size());
      EXPECT_EQ(events.seen.back().kind, DownloadEvent::Kind::finished);
      EXPECT_EQ(events.progress_total(), s.artefact.size());

      struct stat st {};
      ASSERT_EQ(::stat(done->path().c_str(), &st), 0);
      // The mask drops the file type bits that stat also returns. What remains must be 0600: the
      // owner may read and write, nobody else has access.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(test_support::read_bytes(done->path()), s.artefact);
      // Taken before the move, because the block below moves the download into a local whose
      // destruction at the closing brace deletes the file.
      const fs::path path = done->path();
      { auto gone = std::move(*done); }
      EXPECT_FALSE(fs::exists(path)) << "a forgotten download is deleted";
    }
  }
}

TEST(UpdaterDownload, RefusesAndDeletesEveryBadArtefact) {
  using Kind = Error::Kind;
  struct Case {
    const char* name;
    ArtefactFault fault;
    bool other_key;
    Kind kind;
    const char* detail;  // a part of the detail that tells the cases of one kind apart
  };
  // The two refused rows share a kind, so their detail text has to tell a changed file from a
  // wrong key; the other rows fail in transfer.
  const Case cases[] = {
      {"tampered", ArtefactFault::altered, false, Kind::refused, "does not match"},
      {"another key", ArtefactFault::none, true, Kind::refused, "another key"},
      {"short body", ArtefactFault::wrong_length, false, Kind::download, ""},
      {"stalled", ArtefactFault::stall, false, Kind::download, ""},
      {"missing", ArtefactFault::not_found, false, Kind::download, "404"},
  };
  for (const auto& c : cases) {
    Service s;
    test_support::MinisignKey other(s.dir.path(), "other");
    // With the other key the manifest and file are intact and the signature is genuine, but
    // options() still carries the public key of the service's own pair.
    s.announce("0.7.0", false, c.other_key ? &other : nullptr);
    s.downloads.set_artefact_fault(c.fault);
    s.downloads.set_slow(std::chrono::milliseconds(5000));
    Updater updater(s.options());
    auto update = updater.check();
    // The check must succeed in each row, because the faults concern the artefact and not the
    // manifest. This shows that the failure below comes from download().
    ASSERT_TRUE(update && update->has_value()) << c.name;
    Events events;
    auto done = updater.download(**update, events.sink());
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().kind, c.kind) << c.name << ": " << done.error();
    EXPECT_NE(done.error().detail.find(c.detail), std::string::npos) << c.name << ": " << done.error();
    EXPECT_EQ(s.cached_files(), 0u) << c.name << ": the refused file is gone";
    // Started and progress events may already have gone out when a download fails, but finished
    // must not, or a listener would take the refused file for a complete one.
    for (const auto& e : events.seen) EXPECT_NE(e.kind, DownloadEvent::Kind::finished) << c.name;
  }
}

TEST(UpdaterDownload, TheNextCheckSweepsDownloadsOfEndedRuns) {
  Service s;
  fs::create_directories(s.dir / "cache");
  // A run that ended long ago (pid 1 never wrote here and init never ends,
  // so take a pid that has surely gone: a child we reaped).
  pid_t child = ::fork();
  // _exit leaves the forked child without running exit handlers or flushing copied stdio buffers,
  // so the test program's output is not written twice.
  if (child == 0) ::_exit(0);
  // Also stops on -1 from a failed fork; waitpid(-1) would wait for any child, and the file name
  // below would hold no usable pid. Reaping matters as well, since an unreaped child keeps its pid
  // in use.
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The pid in the name ties the file to its run. The second file belongs to this live process and
  // has to survive the same sweep.
  const fs::path leftover = s.dir / "cache" / (".update.zip.tmp-" + std::to_string(child) + "-1");
  test_support::write_bytes(leftover, "half a download");
  const fs::path mine = os::unique_tmp(s.dir / "cache", "update.zip");
  test_support::write_bytes(mine, "this run's download");
  // No download is started here, so the leftover must go through the check alone.
  ASSERT_TRUE(Updater(s.options()).check());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(mine));
}

// The page's view: check, download with events, install over a prefix.
TEST(UpdaterFacility, ChecksDownloadsAndInstallsByRid) {
  Service s;
  // The mode is octal for a regular file with permissions 0755, as a program needs to be
  // executable.
  ASSERT_TRUE(test_support::make_zip(s.dir / "release.zip", {{"bin/lorvix-local", "new program", 0100755}}));
  // Install has to unpack the artefact, so the patterned bytes give way to a real archive. It must
  // be announced again for the signature and the served file to match it.
  s.artefact = test_support::read_bytes(s.dir / "release.zip");
  s.announce("0.7.0");
  const fs::path prefix = s.dir / "prefix";
  fs::create_directories(prefix / "bin");
  test_support::write_bytes(prefix / "bin/lorvix-local", "old program");

  Facility facility(s.options(), prefix);
  std::vector<nlohmann::json> events;
  auto sink = [&](nlohmann::json e) { events.push_back(std::move(e)); };
  // Before a check no rid has been given out, so a guessed one must fail instead of touching the
  // prefix.
  auto early = facility.run("install", {{"rid", 1}}, sink);
  ASSERT_FALSE(early) << "nothing downloaded yet";
  EXPECT_EQ(early.error().code(), "E-EXT-UPDATER");
  auto found = facility.run("check", nlohmann::json::object(), sink);
  ASSERT_TRUE(found) << found.error().to_json().dump();
  ASSERT_TRUE(found->is_object());
  EXPECT_EQ((*found)["version"], "0.7.0");
  EXPECT_EQ((*found)["currentVersion"], "0.7.0-594");
  // The rid links the three commands: check returns it, download and install take it. Install with
  // it is refused until the download has succeeded.
  const auto rid = (*found)["rid"];
  EXPECT_FALSE(facility.run("install", {{"rid", rid}}, sink)) << "found but not downloaded";

  auto done = facility.run("download", {{"rid", rid}}, sink);
  ASSERT_TRUE(done) << done.error().to_json().dump();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", s.artefact.size()}}}}));
  EXPECT_EQ(events[1]["event"], "Progress");
  EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
  // The downloaded artefact stays in the cache between download and install, which are separate
  // commands.
  EXPECT_EQ(s.cached_files(), 1u);

  auto installed = facility.run("install", {{"rid", rid}}, sink);
  ASSERT_TRUE(installed) << installed.error().to_json().dump();
  EXPECT_EQ(test_support::read_bytes(prefix / "bin/lorvix-local"), "new program");
  EXPECT_EQ(s.cached_files(), 0u) << "the installed artefact is deleted";

  // A newer check forgets the last one's updates.
  auto again = facility.run("check", nlohmann::json::object(), sink);
  // The check finds 0.7.0 again although it was just installed, because the facility still runs
  // with the current version 0.7.0-594 from its options.
  ASSERT_TRUE(again && again->is_object());
  EXPECT_FALSE(facility.run("download", {{"rid", rid}}, sink));
  EXPECT_FALSE(facility.run("download", nlohmann::json::object(), sink));
}

}  // namespace
}  // namespace lorvix::updater
