/*
 * Lets a real updater::Facility update a temporary install folder from two loopback hosts, and
 * lets a test hold it midway. `handle` is the test's side: start builds everything, state reports,
 * release lets a waiting call go on, stop takes it all down. `run` passes the interface's commands
 * to the facility. The two meet in State, under its mutex: a held call waits in `pause` until
 * `handle` releases its point, so the release must come in on another thread.
 */
#include "tools/ui-test-host/update_fakes.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include "app/base/os/file.hpp"
#include "app/config/built_in_config.hpp"
#include "app/updater/facility.hpp"
#include "app/updater/testing/fake_update_service.hpp"
#include "core/base/base64.hpp"

namespace lorvix::ui_test_host {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
namespace fakes = updater::testing;

FakeReply bad(std::string message) { return FakeReply{400, json{{"error", std::move(message)}}}; }

std::optional<fakes::ArtefactFault> artefact_fault(std::string_view s) {
  if (s.empty() || s == "none") return fakes::ArtefactFault::none;
  if (s == "altered") return fakes::ArtefactFault::altered;
  if (s == "no_length") return fakes::ArtefactFault::no_length;
  if (s == "not_found") return fakes::ArtefactFault::not_found;
  return std::nullopt;
}

}  // namespace

struct UpdateFakes::State {
  std::mutex mu;
  std::condition_variable released;
  // Guarded by mu.
  std::optional<os::TmpDir> dir;
  std::shared_ptr<fakes::FakeUpdateHost> host;
  std::shared_ptr<fakes::FakeUpdateHost> downloads;
  // Shared so that `run` can keep its own reference and work without the lock; a stop or a new
  // start then doesn't destroy a facility still in use.
  std::shared_ptr<updater::Facility> facility;
  int fail_installs = 0;
  std::set<std::string, std::less<>> holds;  // "check", "progress", "install" not yet released
  std::set<std::string, std::less<>> held;   // where a call waits now
  int restarts = 0;

  // Waits at `point` while the test holds it; under `lock`.
  void pause(std::unique_lock<std::mutex>& lock, const std::string& point) {
    // A release erases the point for good. With hold ["check"], the first check waits and shows in
    // `held`; after the release, later checks go straight through until another start sets the
    // hold again.
    if (!holds.contains(point)) return;
    held.insert(point);
    // wait() gives up the mutex while it sleeps, which is what lets `updater/state` and
    // `updater/release` through in the meantime.
    released.wait(lock, [&] { return !holds.contains(point); });
    held.erase(point);
  }

  fs::path prefix() const { return dir->path() / "prefix"; }
};

UpdateFakes::UpdateFakes() : state_(std::make_shared<State>()) {}

UpdateFakes::~UpdateFakes() {
  std::lock_guard lock(state_->mu);
  // Without this, a hook still waiting in `pause` would never wake.
  state_->holds.clear();
  state_->released.notify_all();
}

bool UpdateFakes::handles(std::string_view what) const { return what.starts_with("updater/"); }

FakeReply UpdateFakes::handle(std::string_view method, std::string_view what, const json& body) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  if (method == "GET" && what == "updater/state") {
    json requests = json::array();
    for (const auto* h : {s.host.get(), s.downloads.get()})
      if (h)
        for (const auto& r : h->requests()) requests.push_back(r);
    std::string program = s.dir ? os::read_regular_file(s.prefix() / "bin/lorvix-local").value_or("") : "";
    json cache = json::array();
    std::error_code ec;
    if (s.dir)
      for (const auto& e : fs::directory_iterator(s.dir->path() / "cache", ec)) cache.push_back(e.path().filename().string());
    return FakeReply{200, json{{"requests", requests},
                               {"restarts", s.restarts},
                               {"program", program},
                               {"cache", cache},
                               {"held", json(s.held)}}};
  }
  if (method != "POST") return FakeReply{404, json{{"error", "no such updater endpoint"}}};
  if (what == "updater/release") {
    s.holds.erase(body.value("point", ""));
    s.released.notify_all();
    return FakeReply{200, json(nullptr)};
  }
  if (what == "updater/stop") {
    s.holds.clear();
    s.released.notify_all();
    s.facility.reset();
    s.host.reset();
    s.downloads.reset();
    s.dir.reset();
    return FakeReply{200, json(nullptr)};
  }
  if (what != "updater/start") return FakeReply{404, json{{"error", "no such updater endpoint"}}};

  // From here to the settings, everything is checked and built in locals, so a start that is
  // refused leaves the running set-up as it was.
  auto artefact = base64::decode(body.value("artefact", ""));
  if (!artefact) return bad("artefact is not base64");
  auto fault = artefact_fault(body.value("artefactFault", ""));
  if (!fault) return bad("unknown artefact fault");
  auto current = config::parse_semver(body.value("currentVersion", "0.1.0"));
  if (!current) return bad("currentVersion is not a version");

  auto dir = os::TmpDir::create(fs::temp_directory_path(), "lorvix-ui-updater");
  if (!dir) return bad("no temporary folder: " + dir.error().message);
  std::error_code ec;
  fs::create_directories(dir->path() / "prefix/bin", ec);
  fs::create_directories(dir->path() / "cache", ec);
  // The temporary stream closes at the end of the statement, so the file is written before its
  // mode is set. `updater/state` reads this file back, which shows a test whether it was replaced.
  std::ofstream(dir->path() / "prefix/bin/lorvix-local", std::ios::binary) << "the program before the update\n";
  fs::permissions(dir->path() / "prefix/bin/lorvix-local", fs::perms(0755), ec);

  // The updater host answers the check, the download host the artefact.
  auto host = std::make_shared<fakes::FakeUpdateHost>();
  auto downloads = std::make_shared<fakes::FakeUpdateHost>();
  const std::string url = downloads->set_artefact("lorvix-linux-x86_64.zip", std::move(*artefact));
  const std::string manifest = fakes::FakeUpdateHost::manifest(body.value("version", ""), url, body.value("signature", ""));
  host->set_manifest(manifest);
  // The download host gets the manifest as well because its manifest_url is the second entry in
  // the endpoint list below.
  downloads->set_manifest(manifest);
  downloads->set_artefact_fault(*fault);

  // "unreachable": the build names both hosts on closed ports.
  const std::string endpoints = body.value("unreachable", false) ? std::string("http://127.0.0.1:9/nightly-v2/latest.json,http://127.0.0.1:1/nightly-v2/latest.json")
                                                                  : host->manifest_url() + "," + downloads->manifest_url();
  auto settings = config::parse_updater_settings(endpoints, body.value("pubkey", ""), true);
  if (!settings) return bad(settings.error());
  updater::Options options;
  options.settings = std::move(*settings);
  options.current = *current;
  options.cache_dir = dir->path() / "cache";
  options.loopback_http = true;
  updater::InstallOptions install;
  // Weak because State owns the facility, which is given this hook; a shared_ptr here would form a
  // cycle and neither would be freed.
  std::weak_ptr<State> weak = state_;
  install.before_swap = [weak](const fs::path&) -> Result<void> {
    auto st = weak.lock();
    if (!st) return {};
    // Declared after `st`, so the mutex is unlocked before the last reference to State can go.
    std::unique_lock l(st->mu);
    st->pause(l, "install");
    // Counts down one refusal per swap: with failInstalls 2, the first two attempts fail and the
    // third goes ahead.
    if (st->fail_installs <= 0) return {};
    --st->fail_installs;
    return fail("the swap was refused by the test");
  };

  s.facility.reset();
  s.host = std::move(host);
  s.downloads = std::move(downloads);
  s.dir.emplace(std::move(*dir));
  s.fail_installs = body.value("failInstalls", 0);
  s.holds.clear();
  for (const auto& point : body.value("hold", json::array()))
    if (point.is_string()) s.holds.insert(point.get<std::string>());
  s.restarts = 0;
  s.facility = std::make_shared<updater::Facility>(std::move(options), s.prefix(), std::move(install));
  return FakeReply{200, json{{"prefix", s.prefix().string()}}};
}

Result<json, AppError> UpdateFakes::run(std::string_view command, const json& args,
                                        const std::function<void(json)>& on_event) {
  std::shared_ptr<updater::Facility> facility;
  {
    // Held only to copy the pointer: the hooks called from facility->run lock the same
    // non-recursive mutex and would deadlock if it were still held.
    std::lock_guard lock(state_->mu);
    facility = state_->facility;
  }
  if (!facility)
    return fail(updater::to_app_error({updater::CheckError::Kind::not_configured, std::string(updater::kNotConfigured)}));
  if (command == "check") {
    std::unique_lock lock(state_->mu);
    state_->pause(lock, "check");
  }
  std::weak_ptr<State> weak = state_;
  // The download holds once a tenth of it has come: a first read can be a
  // few bytes, which the window shows as 0 %.
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  return facility->run(command, args, [weak, &on_event, &total, &received](json event) {
    const std::string kind = event.value("event", "");
    const json data = event.value("data", json::object());
    if (kind == "Started") total = data.value("contentLength", std::uint64_t{0});
    if (kind == "Progress") received += data.value("chunkLength", std::uint64_t{0});
    // Sent on before the pause, so the interface has already received the progress at which the
    // download is held.
    on_event(std::move(event));
    auto st = weak.lock();
    // With a total of 1000, 60 bytes received give 600 and go on, 100 give 1000 and hold. Without
    // a contentLength the total stays 0 and the first Progress event holds.
    if (!st || kind != "Progress" || received * 10 < total) return;
    std::unique_lock lock(st->mu);
    st->pause(lock, "progress");
  });
}

// Shown as `restarts` in `updater/state`; a new start sets it back to 0, a stop does not.
void UpdateFakes::note_restart() {
  std::lock_guard lock(state_->mu);
  ++state_->restarts;
}

}  // namespace lorvix::ui_test_host
