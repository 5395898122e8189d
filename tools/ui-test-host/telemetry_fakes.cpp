// Routes (all under /__lorvix/test/):
//   POST telemetry/script {name, mode}: name analytics | deletion | crash;
//        mode ok (2xx), refuse (403), fail (500) or down (nothing listens
//        behind the origin; ok brings it back).
//   GET  telemetry/requests/<name> → [{method, target, headers {lower-case name: value}, body}]
#include "tools/ui-test-host/telemetry_fakes.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "app/base/net/http_agent.hpp"
#include "app/base/net/testing/test_http_server.hpp"
#include "core/base/ascii.hpp"

namespace lorvix::ui_test_host {

using nlohmann::json;

namespace {

// These origins serve twice, in the settings handed to the host and as the bases the fakes are
// routed from, so both sides have to keep using the same constants.
constexpr std::string_view kAnalyticsBase = "https://analytics.lorvix.test";
constexpr std::string_view kDeletionBase = "https://telemetry-delete.lorvix.test";
constexpr std::string_view kCrashHost = "crash.lorvix.test";
constexpr std::string_view kPrefix = "telemetry/";

enum class Mode { ok, refuse, fail, down };

// A missing mode arrives as an empty string and is refused like an unknown one; no default is
// assumed.
std::optional<Mode> mode_of(std::string_view s) {
  if (s == "ok") return Mode::ok;
  if (s == "refuse") return Mode::refuse;
  if (s == "fail") return Mode::fail;
  if (s == "down") return Mode::down;
  return std::nullopt;
}

FakeReply bad(std::string message) { return FakeReply{400, json{{"error", std::move(message)}}}; }

}  // namespace

telemetry::TelemetryConfig analytics_config() {
  // A project key of the service's length; it only has to reach the fake.
  return telemetry::TelemetryConfig{.key = "uitest00000000000000000000000000000000000000000", .base = std::string(kAnalyticsBase)};
}

telemetry::state::DeletionSettings deletion_settings() {
  return telemetry::state::DeletionSettings{.base = std::string(kDeletionBase), .token = "ui-test-deletion-token"};
}

panic::CrashEndpoint crash_endpoint() {
  return panic::CrashEndpoint{.host = std::string(kCrashHost), .project = "42", .key = "0123456789abcdef0123456789abcdef"};
}

// One peer: its answer mode, what reached it, and while up its server and route.
struct Fake {
  std::string base;
  std::string ok_body;
  Mode mode = Mode::ok;
  json requests = json::array();
  std::unique_ptr<test_http_server::Server> server;
  // Declared after `server`, so destroying a Fake removes the route before the server it leads to.
  std::unique_ptr<http_agent::testing::Route> route;
};

struct TelemetryFakes::State {
  std::mutex mutex;  // guards every fake's mode and requests
  // std::less<> lets `handle` look up a string_view without building a string. The entries are
  // made in the constructor and not removed afterwards, so at() with one of their names can't
  // throw.
  std::map<std::string, Fake, std::less<>> fakes;

  // Called by each fake's server. The request is recorded before the mode is looked at, so refused
  // and failed requests show up in the read-back too.
  test_http_server::Response answer(const std::string& name, const test_http_server::Request& r) {
    std::lock_guard lock(mutex);
    Fake& f = fakes.at(name);
    json headers = json::object();
    // Lower-cased so tests needn't care how the client spells a header: Content-Type is stored as
    // content-type.
    for (const auto& [k, v] : r.headers) headers[ascii::to_lower(k)] = v;
    f.requests.push_back(json{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
    if (f.mode == Mode::refuse) return test_http_server::Response::text("{\"error\":\"refused\"}", 403);
    if (f.mode == Mode::fail) return test_http_server::Response::text("{\"error\":\"failed\"}", 500);
    auto ok = test_http_server::Response::text(f.ok_body);
    // Replaces whatever headers text() set; the 403 and 500 answers keep theirs.
    ok.headers = {{"Content-Type", "application/json"}};
    return ok;
  }

  // Under mutex.
  void bring_up(const std::string& name) {
    Fake& f = fakes.at(name);
    // A running fake keeps its server, so switching between ok, refuse and fail changes only the
    // mode. After down, a new server and route are made, while the requests recorded earlier stay.
    if (f.server) return;
    // The handler holds a raw `this`, so State must stay at one address. A request that arrives
    // during bring_up waits in `answer` for the mutex.
    f.server = std::make_unique<test_http_server::Server>(
        [this, name](const test_http_server::Request& r) { return answer(name, r); });
    f.route = std::make_unique<http_agent::testing::Route>(std::move(*http_agent::testing::Route::create(f.base, f.server->base_url())));
  }
};

TelemetryFakes::TelemetryFakes() : state_(std::make_unique<State>()) {
  // Taken because a server can call `answer` as soon as it is up, while the loop below is still
  // bringing up the others.
  std::lock_guard lock(state_->mutex);
  state_->fakes.emplace("analytics", Fake{.base = std::string(kAnalyticsBase), .ok_body = "{\"status\":1}"});
  state_->fakes.emplace("deletion",
      Fake{.base = std::string(kDeletionBase),
           .ok_body = "{\"persons_deleted\":1,\"events_queued_for_deletion\":true,\"recordings_queued_for_deletion\":false}"});
  state_->fakes.emplace("crash", Fake{.base = "https://" + std::string(kCrashHost), .ok_body = "{\"id\":\"ui-test-event\"}"});
  for (const char* name : {"analytics", "deletion", "crash"}) state_->bring_up(name);
}

TelemetryFakes::~TelemetryFakes() = default;

bool TelemetryFakes::handles(std::string_view what) const {
  return what.starts_with(kPrefix) && what != "telemetry/flush" && what != "telemetry/services";
}

FakeReply TelemetryFakes::handle(std::string_view method, std::string_view what, const json& body) {
  // Needs a path that `handles` accepted, since remove_prefix doesn't check the length.
  // "telemetry/requests/crash" becomes "requests/crash", and substr(9) below leaves "crash".
  what.remove_prefix(kPrefix.size());
  // Servers are stopped outside the lock: a request in flight takes it.
  std::unique_ptr<test_http_server::Server> stopped;
  // Locals are destroyed in reverse order: the lock is released first, then the route goes, then
  // the server behind it.
  std::unique_ptr<http_agent::testing::Route> unrouted;
  std::lock_guard lock(state_->mutex);
  if (method == "POST" && what == "script") {
    const std::string name = body.value("name", "");
    auto it = state_->fakes.find(name);
    if (it == state_->fakes.end()) return bad("name: analytics, deletion or crash");
    auto mode = mode_of(body.value("mode", ""));
    if (!mode) return bad("mode: ok, refuse, fail or down");
    it->second.mode = *mode;
    if (*mode == Mode::down) {
      unrouted = std::move(it->second.route);
      stopped = std::move(it->second.server);
    } else {
      state_->bring_up(name);
    }
    return FakeReply{200, json(nullptr)};
  }
  if (method == "GET" && what.starts_with("requests/")) {
    auto it = state_->fakes.find(what.substr(9));
    if (it == state_->fakes.end()) return FakeReply{404, json{{"error", "no such fake"}}};
    return FakeReply{200, it->second.requests};
  }
  return FakeReply{404, json{{"error", "no such telemetry endpoint"}}};
}

}  // namespace lorvix::ui_test_host
