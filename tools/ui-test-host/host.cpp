// Routing of the UI test host. Command calls run on the runtime's pool (the
// server thread never blocks); the event stream is a long poll over one
// numbered log of events, answered at once when events are waiting.
#include "tools/ui-test-host/host.hpp"

#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/base/asset_scope.hpp"
#include "app/base/os/file.hpp"
#include "app/base/url_opener.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/import_web/web.hpp"
#include "app/ocr/key.hpp"
#include "app/telemetry/flush.hpp"
#include "app/updater/facility.hpp"
#include "core/base/ascii.hpp"
#include "core/base/url.hpp"
#include "tools/ui-test-host/ai_fakes.hpp"
#include "tools/ui-test-host/auth_fakes.hpp"
#include "tools/ui-test-host/ocr_fakes.hpp"
#include "tools/ui-test-host/telemetry_fakes.hpp"
#include "tools/ui-test-host/update_fakes.hpp"
#include "tools/ui-test-host/sync_fakes.hpp"

namespace lorvix::ui_test_host {

using nlohmann::json;

namespace {

// Paths outside this prefix are treated as files of the interface and go to serve_page.
constexpr std::string_view kApi = "/__lorvix/";
// The longest an idle poll is held. After that it is answered with the events found then, normally
// none, and the page has to ask again.
constexpr auto kPollWait = std::chrono::seconds(25);

// nullopt for an unlisted name, which app_error_from_json reports as an error instead of picking a
// kind.
std::optional<error::FileEventKind> file_event_kind(std::string_view s) {
  using K = error::FileEventKind;
  static const std::pair<std::string_view, K> kinds[] = {
      {"conflictedCopy", K::ConflictedCopy}, {"diskFull", K::DiskFull},       {"locked", K::Locked},
      {"renamed", K::Renamed},               {"invalidUtf8", K::InvalidUtf8}, {"missingId", K::MissingId},
      {"writeFailed", K::WriteFailed},       {"corruptLibrary", K::CorruptLibrary}};
  for (auto [name, k] : kinds)
    if (name == s) return k;
  return std::nullopt;
}

// Unlike the event kind, a severity cannot be refused: a missing or unknown word counts as Error.
error::Severity severity_of(std::string_view s) {
  if (s == "warning" || s == "warn") return error::Severity::Warning;
  if (s == "info") return error::Severity::Info;
  return error::Severity::Error;
}

std::string text(const json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Replies keep the key order the command wrote.
nlohmann::ordered_json reply_ok(nlohmann::ordered_json value) { return {{"ok", std::move(value)}}; }
// A failed command still travels with HTTP status 200; the page tells success from failure by the
// "ok" or "err" member.
nlohmann::ordered_json reply_err(nlohmann::ordered_json value) { return {{"err", std::move(value)}}; }

// The template keeps the caller's JSON type, so an ordered_json is written in its own key order.
// The replace handler turns invalid UTF-8 into the replacement character, where the default would
// throw. Indent -1 means compact output.
template <class J>
net::Response json_response(const J& body, unsigned status = 200) {
  return net::Response{status,
                       {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
                       body.dump(-1, ' ', false, J::error_handler_t::replace),
                       nullptr};
}

net::Response plain(unsigned status, std::string body) {
  return net::Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body), nullptr};
}

std::string content_type_of(const std::string& path) {
  auto t = web::assets::content_type(path);
  return t.empty() ? "application/octet-stream" : std::string(t);
}

// The value of one cookie in a Cookie header.
std::optional<std::string> cookie(std::string_view header, std::string_view name) {
  // For "a=1; lorvix-test-token=x" the first round sees a=1, drops it with its semicolon, and the
  // second strips the leading space before comparing. The size check keeps the index in range, and
  // requiring '=' right after the name stops a longer cookie name with the same start from
  // matching.
  while (!header.empty()) {
    auto end = header.find(';');
    std::string_view part = header.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The first match wins. "token=" gives an empty string while a bare "token" gives nullopt. Names
// are compared as sent; only the value is percent-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto end = query.find('&');
    std::string_view part = query.substr(0, end);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return url::percent_decode(part.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

// Builds the error that a test describes by its "kind". Missing text fields become empty strings,
// while an unknown kind or file event is refused with a message. It runs twice for a scripted
// failure: when test/fail accepts it and again when ui_test_fail raises it.
Result<AppError, std::string> app_error_from_json(const json& j) {
  if (!j.is_object()) return fail(std::string("an AppError is a JSON object"));
  const std::string kind = text(j, "kind");
  if (kind == "command") {
    AppError e = AppError::command(text(j, "code"), text(j, "messageKey"), text(j, "detail"));
    // The context is set afterwards on the Command alternative, which is the one AppError::command
    // has just put in the variant. Without the key it stays as the factory left it.
    if (auto it = j.find("context"); it != j.end()) std::get<error::Command>(e.value).context = *it;
    return e;
  }
  if (kind == "fileEvent") {
    auto k = file_event_kind(text(j, "event"));
    if (!k) return fail("unknown file event " + text(j, "event"));
    AppError e = AppError::file_event(*k, text(j, "path"), text(j, "code"), text(j, "detail"));
    // Set in each case, so a file event without a severity becomes Error whatever the factory
    // chose.
    std::get<error::FileEvent>(e.value).severity = severity_of(text(j, "severity"));
    return e;
  }
  if (kind == "panic") {
    error::Panic p{.message = text(j, "message"), .location = {}, .backtrace = {}};
    // A location that is absent or not a string leaves the field empty instead of failing the
    // conversion.
    if (j.contains("location") && j["location"].is_string()) p.location = j["location"].get<std::string>();
    return AppError{std::move(p)};
  }
  if (kind == "external")
    return AppError::external(error::Provider::Ai, text(j, "code"), text(j, "messageKey"),
                              j.value("retryable", false), text(j, "detail"), std::nullopt);
  if (kind == "lint")
    return AppError{error::Lint{.rule = text(j, "rule"),
                                .file = text(j, "file"),
                                .line = j.value("line", 0u),
                                .message_key = text(j, "messageKey"),
                                .severity = severity_of(text(j, "severity"))}};
  if (kind == "backgroundTask")
    return AppError{error::BackgroundTask{.task = text(j, "task"),
                                          .attempt = 1,
                                          .code = text(j, "code"),
                                          .message_key = text(j, "messageKey"),
                                          .retryable = false,
                                          .detail = text(j, "detail")}};
  return fail("unknown AppError kind " + kind);
}

// Rewrites the interface's policy for this host. With origin O and report address R, "default-src
// 'self'; connect-src 'self'" becomes "default-src 'self'; connect-src 'self' O; report-uri R".
// Directives are split at "; " with the space, and a policy without connect-src gains only the
// report-uri.
std::string host_csp(std::string_view csp, std::string_view origin, std::string_view report_uri) {
  std::string out;
  std::string_view rest = csp;
  while (!rest.empty()) {
    auto end = rest.find("; ");
    std::string_view directive = rest.substr(0, end);
    if (!out.empty()) out += "; ";
    out += directive;
    if (directive.starts_with("connect-src")) out += fmt::format(" {}", origin);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return out + fmt::format("; report-uri {}", report_uri);
}

// The server's request handler and the application's event sink in one object. It is shared
// because pool tasks and callbacks can outlast the call that made them; long-lived helpers hold it
// weakly. Three mutexes guard separate groups of fields, and the code here does not take a second
// one while holding another.
struct Host::State final : net::Handler, commands::EventSink, std::enable_shared_from_this<State> {
  Options options;
  web::assets::EmbeddedAssets assets;
  // Borrowed, like states below: whoever calls Host::start must keep both alive for as long as
  // requests can arrive.
  commands::Registry* registry = nullptr;
  commands::StateRegistry* states = nullptr;
  std::shared_ptr<net::Server> server;
  std::string origin;
  AiFakes ai_fakes;
  OcrFakes ocr_fakes;
  UpdateFakes update_fakes;
  TelemetryFakes telemetry_fakes;
  AuthFakes auth_fakes;
  SyncFakes sync_fakes;
  // The OCR keys of this host alone (GET ocr/services → {keyService}), so
  // that parallel hosts in one test keyring never share entries.
  std::string ocr_key_service = fmt::format("lorvix-ui-test-{}.ocr-key", ::getpid());
  // Built from ocr_key_service, so it has to stay declared after it.
  ocr::testing::ScopedKeyService ocr_keys{ocr_key_service};

  // A long poll that found nothing new. "after" is the sequence number the page gave as its
  // position; the responder sends the answer later.
  struct Waiter {
    std::uint64_t after;
    net::Responder respond;
  };
  std::mutex events_mutex;
  // Guarded by events_mutex; each {seq, event, payload, source}, the
  // payload's members in the order the backend wrote them.
  std::deque<nlohmann::ordered_json> events;
  // Counting starts at 1, so a poll with after=0 asks for the whole log.
  std::uint64_t next_seq = 1;
  // Keyed by id so that both a new event and the timeout can look for the same poll. Whichever
  // removes the entry under the mutex is the one that answers.
  std::map<std::uint64_t, Waiter> waiters;  // guarded by events_mutex
  std::uint64_t next_waiter = 1;

  std::mutex script_mutex;  // guards everything below
  // One queue per dialog command. Each call takes the oldest answer, so tests script answers in
  // the order the dialogs will open.
  std::map<std::string, std::deque<json>, std::less<>> dialog_answers;
  // Queues like those of the dialogs: one scripted failure is used up by one call, and later calls
  // run normally.
  std::map<std::string, std::deque<json>, std::less<>> failures;
  // Filled by invoke before failures are applied, so it holds the name and arguments the page
  // really sent.
  json calls = json::array();
  // The commands dispatched and not answered yet, by name: a test waits for
  // the page's long listings of a large library to end.
  std::multiset<std::string, std::less<>> running;
  json dialog_calls = json::array();
  json notifications = json::array();
  json csp_reports = json::array();
  json opened = json::array();
  // What the notification permission answers: "granted", "denied" or "fail"
  // (the request itself fails).
  std::string notification_permission = "granted";

  // The web import's hidden windows, which the browser harness opens as
  // pages of their own (GET test/web-windows) and whose results it hands
  // back with the window's label (POST test/web-result).
  struct WebWindow {
    std::string label;
    std::string path;  // of the document on this host
    std::string init;
    std::function<bool(std::string_view)> navigation;
    bool open = true;
  };
  std::mutex web_mutex;  // guards the three below
  // Closing a window only clears its open flag. The entry stays in the list, so a test can still
  // see that the window existed.
  std::vector<WebWindow> web_windows;
  std::map<std::uint64_t, import::web::ExtractionHost::Listener> web_listeners;
  // Starts at 1, which keeps 0 free: listen returns 0 when the host is gone.
  std::uint64_t next_web_listener = 1;
  // Names of the test's page fakes (POST test/route-http), for the host's life.
  std::vector<http_agent::testing::Route> routes;  // guarded by script_mutex

  // The backend's events, as the window would get them in "main".
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    push_event(event, std::move(payload), "main");
  }

  // Appends one event and answers the parked polls. The answers are built under the lock but sent
  // after it is released, so that sending does not hold up other polls or events.
  void push_event(std::string_view event, nlohmann::ordered_json payload, std::string source) {
    std::vector<std::pair<net::Responder, nlohmann::ordered_json>> ready;
    {
      std::lock_guard lock(events_mutex);
      // Numbering and appending happen under the same lock, so the log stays sorted by seq; poll
      // relies on this when it looks only at the last entry.
      events.push_back(nlohmann::ordered_json{
          {"seq", next_seq++}, {"event", event}, {"payload", std::move(payload)}, {"source", source}});
      for (auto it = waiters.begin(); it != waiters.end();) {
        // Each poll gets the list cut at its own position, so pages at different positions can
        // wait side by side.
        ready.emplace_back(it->second.respond, events_after(it->second.after));
        it = waiters.erase(it);
      }
    }
    for (auto& [respond, body] : ready) respond(json_response(body));
  }

  // Under events_mutex.
  nlohmann::ordered_json events_after(std::uint64_t after) const {
    // With events 1 to 5 in the log, after=3 gives events 4 and 5 and next=5. The page sends 5 as
    // its next position, and the strict comparison keeps event 5 from being delivered twice.
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : events)
      if (e["seq"].get<std::uint64_t>() > after) list.push_back(e);
    return nlohmann::ordered_json{{"next", next_seq - 1}, {"events", std::move(list)}};
  }

  // Any one of header, cookie and query is enough, so page loads and addresses that cannot carry a
  // custom header still pass. An absent value is an empty optional, which never equals the token.
  bool authorised(const net::Request& r, std::string_view query) const {
    if (auto h = r.header("Lorvix-Test-Token"); h && *h == options.token) return true;
    if (auto c = r.header("Cookie"); c && cookie(*c, "lorvix-test-token") == options.token) return true;
    return query_value(query, "token") == options.token;
  }

  void handle(net::Request request, net::Responder respond) override {
    std::string_view target = request.target;
    std::string_view path = target.substr(0, target.find('?'));
    // For "/a?x=1" this gives "x=1". Without a question mark path equals target, and the size test
    // avoids a substr past the end, which would throw.
    std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
    // Comes before all routing, so pages and files need the token as much as commands do.
    if (!authorised(request, query)) return respond(plain(403, "token required"));
    if (!path.starts_with(kApi)) return respond(serve_page(request, path));
    std::string_view route = path.substr(kApi.size());
    // path and route are views into request.target, so nothing may read them once the request is
    // moved; returning at once keeps to that.
    if (route == "invoke" && request.method == "POST") return invoke(std::move(request), std::move(respond));
    // The query is a view into this call's request. poll takes what it needs before it returns and
    // parks only the number.
    if (route == "events") return poll(query, std::move(respond));
    if (route.starts_with("asset/")) return respond(serve_file(route.substr(6)));
    if (route == "csp-report") {
      // Parsing without exceptions yields a discarded value for bad JSON. The raw text is recorded
      // then, so the report still shows up in csp-reports.
      json report = json::parse(request.body, nullptr, false);
      std::lock_guard lock(script_mutex);
      csp_reports.push_back(report.is_discarded() ? json(request.body) : report);
      return respond(net::Response{204, {}, {}, nullptr});
    }
    if (route.starts_with("test/")) return respond(test_endpoint(request, route.substr(5)));
    // The offset is one less than the prefix length to keep the slash: import-web/a.html is passed
    // on as /a.html.
    if (route.starts_with(kWebDocuments)) return respond(web_document(route.substr(kWebDocuments.size() - 1)));
    respond(plain(404, "no such route"));
  }

  // The isolated documents as the shell's scheme answers them, below
  // /__lorvix/import-web/ of this origin.
  static constexpr std::string_view kWebDocuments = "import-web/";
  net::Response web_document(std::string_view path) {
    import::web::SchemeAnswer a = import::web::protocol_handler(path);
    return net::Response{static_cast<unsigned>(a.status), std::move(a.headers), std::move(a.body), nullptr};
  }

  json web_windows_json() {
    std::lock_guard lock(web_mutex);
    json out = json::array();
    for (const auto& w : web_windows) out.push_back({{"label", w.label}, {"path", w.path}, {"init", w.init}, {"open", w.open}});
    return out;
  }

  // Whether the window may go to `url`: this host's document paths stand for
  // the scheme's addresses.
  bool web_navigation_allowed(std::string_view label, std::string url) {
    const std::string documents = origin + std::string(kApi) + std::string(kWebDocuments);
    // Turns the address the harness page sees back into the one the window would have in the
    // shell, because the navigation rule was written for the scheme. open_hidden does the opposite
    // mapping.
    if (url.starts_with(documents)) url = "import-web://localhost/" + url.substr(documents.size());
    // The rule is copied out and called after the lock is released. It belongs to the import code,
    // and calling it under web_mutex would deadlock if it opened or closed a window.
    std::function<bool(std::string_view)> allowed;
    {
      std::lock_guard lock(web_mutex);
      for (const auto& w : web_windows)
        if (w.label == label && w.open) allowed = w.navigation;
    }
    // An unknown label or a closed window leaves the function empty, and the navigation is
    // refused.
    return allowed && allowed(url);
  }

  // Hands the payload to each listener as JSON text. Listeners are not tied to a window, so they
  // have to pick their own results by the label.
  void web_result(const std::string& label, const json& payload) {
    std::vector<import::web::ExtractionHost::Listener> now;
    {
      std::lock_guard lock(web_mutex);
      // Copied so that a listener can call unlisten from inside its callback without blocking on
      // web_mutex. One that is removed after the copy can still be called this once.
      for (auto& [id, l] : web_listeners) now.push_back(l);
    }
    for (auto& l : now) l(payload.dump(), label);
  }

  net::Response serve_page(const net::Request& request, std::string_view path) {
    if (request.method != "GET" && request.method != "HEAD") return plain(405, "method not allowed");
    web::assets::Response r = web::assets::serve(assets, path, options.csp);
    net::Response out{static_cast<unsigned>(r.status), {{"Content-Type", r.content_type}}, std::move(r.body), nullptr};
    // Only answers that come with a policy get the header. The token is put in the report address
    // because the browser sends the report itself, and the query is one of the places authorised
    // looks at.
    if (r.csp)
      out.headers.emplace_back("Content-Security-Policy",
                               host_csp(*r.csp, origin, fmt::format("{}/__lorvix/csp-report?token={}", origin, options.token)));
    return out;
  }

  net::Response serve_file(std::string_view encoded) {
    // Decoded first, then reduced to a single leading slash: asset/%2F%2Ftmp%2Fa.png becomes
    // /tmp/a.png.
    std::string p = url::percent_decode(encoded);
    while (p.size() > 1 && p[0] == '/' && p[1] == '/') p.erase(0, 1);
    auto* scope = states->find<asset_scope::AssetScope>();
    if (!scope) return plain(500, "no asset scope");
    // The scope judges the decoded path, and the file is read through the path it returns, not
    // through p, so what was allowed is what is opened. A refusal is a 403 and a failed read a
    // 404.
    auto allowed = scope->resolve(p);
    if (!allowed) return plain(403, allowed.error());
    auto bytes = os::read_regular_file(*allowed);
    if (!bytes) return plain(404, bytes.error().message);
    return net::Response{200, {{"Content-Type", content_type_of(allowed->string())}}, std::move(*bytes), nullptr};
  }

  void poll(std::string_view query, net::Responder respond) {
    auto given = query_value(query, "after");
    // One lock covers both the look at the log and the parking. If it were released in between, an
    // event could arrive unseen and the poll would sleep through it until the timeout.
    std::lock_guard lock(events_mutex);
    // Without a position the stream starts now, as a page that just loaded.
    if (!given) return respond(json_response(json{{"next", next_seq - 1}, {"events", json::array()}}));
    // Text that is not a number parses as 0 and so returns the whole log.
    const std::uint64_t after = std::strtoull(given->c_str(), nullptr, 10);
    // The last entry has the highest number, so it alone tells whether anything is newer.
    if (!events.empty() && events.back()["seq"].get<std::uint64_t>() > after)
      return respond(json_response(events_after(after)));
    std::uint64_t id = next_waiter++;
    waiters.emplace(id, Waiter{after, respond});
    // A weak pointer, so a pending timeout does not keep the State alive for up to 25 seconds
    // after the host is gone.
    std::weak_ptr<State> weak = weak_from_this();
    respond.after(kPollWait, [weak, id] {
      auto self = weak.lock();
      if (!self) return;
      std::optional<Waiter> w;
      nlohmann::ordered_json body;
      {
        std::lock_guard lock(self->events_mutex);
        auto it = self->waiters.find(id);
        // push_event has already answered this poll and erased it. Leaving here keeps the request
        // from getting a second response.
        if (it == self->waiters.end()) return;
        w = it->second;
        body = self->events_after(w->after);
        self->waiters.erase(it);
      }
      // Sent outside the lock, as in push_event.
      w->respond(json_response(body));
    });
  }

  // Runs one command call: the name comes percent-encoded in the Lorvix-Command header, the
  // arguments in the body. The call is recorded, possibly swapped for a scripted failure, and then
  // goes to the updater, the scripted shell commands or the real registry.
  void invoke(net::Request request, net::Responder respond) {
    std::string name = url::percent_decode(request.header("Lorvix-Command").value_or(""));
    commands::Payload payload;
    json args = json::object();
    const std::string type(request.header("Content-Type").value_or(""));
    // application/octet-stream has 24 characters, so parameters after it are ignored; substr copes
    // with a shorter type.
    const bool bytes = ascii::iequals(type.substr(0, 24), "application/octet-stream");
    if (bytes) {
      payload = commands::RawBytes{std::vector<std::uint8_t>(request.body.begin(), request.body.end())};
      // The call log gets only the size of a binary body: 10 bytes are recorded as {"bytes": 10}.
      args = json{{"bytes", request.body.size()}};
    } else {
      // An empty body counts as a call without arguments and leaves args as {}.
      if (!request.body.empty()) args = json::parse(request.body, nullptr, false);
      if (args.is_discarded()) return respond(json_response(reply_err("the arguments are not JSON")));
      payload = args;
    }
    {
      std::lock_guard lock(script_mutex);
      calls.push_back(json{{"command", name}, {"args", args}});
      if (auto it = failures.find(name); it != failures.end() && !it->second.empty()) {
        // The call is redirected to ui_test_fail with the scripted error as its argument, so the
        // failure passes through the real dispatch and error encoding. This happens before the
        // plugin checks, so plugin commands can be made to fail too.
        payload = json{{"error", std::move(it->second.front())}};
        it->second.pop_front();
        name = "ui_test_fail";
      }
    }
    // Must come before the general plugin test, which would catch it as well. The prefix has 15
    // characters, so plugin:updater|check is passed on as check.
    if (name.starts_with("plugin:updater|")) return updater_command(name.substr(15), std::move(args), std::move(respond));
    if (name.starts_with("plugin:")) return respond(json_response(shell_command(name, args)));
    auto self = shared_from_this();
    {
      std::lock_guard lock(script_mutex);
      // Entered before the task is queued, so a command that is still waiting for a pool thread
      // already counts as running.
      running.insert(name);
    }
    respond.run_blocking([self, name = std::move(name), payload = std::move(payload), respond]() mutable {
      commands::AppHandle app{*self->states, self};
      // Takes the command off the running list once, although two paths may call it. The flag sits
      // behind a shared_ptr because a once_flag cannot be copied while this lambda is.
      auto answered = [self, name, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] {
          std::lock_guard lock(self->script_mutex);
          // Erases by iterator to remove one entry; erasing by name would also drop other calls of
          // the same command that are still running.
          if (auto it = self->running.find(name); it != self->running.end()) self->running.erase(it);
        });
      };
      const bool known = self->registry->dispatch(name, std::move(payload), app, [respond, answered](auto result) {
        // Done before the response goes out, so by the time the page has its answer the command is
        // no longer listed.
        answered();
        // Binary results are sent as raw bytes without the ok envelope; the page tells them apart
        // by the content type.
        if (result && result->is_binary()) {
          const auto& b = result->get_binary();
          return respond(net::Response{200,
                                       {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}},
                                       std::string(b.begin(), b.end()),
                                       nullptr});
        }
        respond(json_response(result ? reply_ok(std::move(*result)) : reply_err(result.error().payload())));
      });
      // dispatch reports an unknown name by returning false, and the answer is then made here.
      if (!known) {
        answered();
        respond(json_response(reply_err(fmt::format("Command {} not found", name))));
      }
    });
  }

  // The real updater on the test's prefix, on the pool as in the shell.
  void updater_command(std::string command, json args, net::Responder respond) {
    auto self = shared_from_this();
    respond.run_blocking([self, command = std::move(command), args = std::move(args), respond]() mutable {
      auto to_main = [self](json event) {
        // The updater's event is a plain json while the log holds ordered_json, so it is converted
        // through its text.
        self->push_event(updater::kDownloadEvent, nlohmann::ordered_json::parse(event.dump()), "main");
      };
      auto r = self->update_fakes.run(command, args, to_main);
      respond(json_response(r ? reply_ok(std::move(*r)) : reply_err(r.error().to_json())));
    });
  }

  // The window shell's own commands the interface uses, answered the way the
  // tests script them.
  nlohmann::ordered_json shell_command(const std::string& name, const json& args) {
    // Accepted without effect: the page gets its events from the poll, not from a registration
    // here.
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return reply_ok(nullptr);
    if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
      // An emit_to with a target other than main succeeds but is not logged. This branch sits
      // above the script_mutex lock, so the event goes out without holding it.
      if (name == "plugin:event|emit" || text(args, "target") == "main")
        push_event(text(args, "event"), args.value("payload", json()), "main");
      return reply_ok(nullptr);
    }
    std::lock_guard lock(script_mutex);
    if (name.starts_with("plugin:dialog|")) {
      dialog_calls.push_back(json{{"command", name}, {"args", args}});
      auto& queue = dialog_answers[name];
      // A dialog nobody scripted does not hang the page: a message answers false and the others
      // null.
      if (queue.empty()) return reply_ok(name == "plugin:dialog|message" ? json(false) : json());
      json answer = std::move(queue.front());
      queue.pop_front();
      return reply_ok(std::move(answer));
    }
    if (name == "plugin:app|version") return reply_ok(options.app_version);
    if (name == "plugin:process|restart") {
      update_fakes.note_restart();
      return reply_ok(nullptr);
    }
    // Both "denied" and "fail" read as not granted here; they differ only when permission is
    // requested.
    if (name == "plugin:notification|is_permission_granted") return reply_ok(notification_permission == "granted");
    if (name == "plugin:notification|request_permission") {
      if (notification_permission == "fail") return reply_err("the notification permission request failed");
      return reply_ok(notification_permission);
    }
    if (name == "plugin:opener|open_url") {
      // The same list RecordingOpener writes to, so a test sees addresses opened by the page and
      // by the backend in one order.
      opened.push_back(text(args, "url"));
      return reply_ok(nullptr);
    }
    if (name == "plugin:notification|notify") {
      notifications.push_back(args);
      return reply_ok(nullptr);
    }
    // Plugin commands not handled above are refused by name, so a new use of the shell shows up as
    // an error.
    return reply_err(fmt::format("{} not allowed", name));
  }

  net::Response test_endpoint(const net::Request& request, std::string_view what) {
    json body = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return plain(400, "not JSON");
    // The fakes are asked in turn, and a path reaches the host's own endpoints below only if none
    // of them claims it.
    if (ai_fakes.handles(what)) {
      FakeReply r = ai_fakes.handle(request.method, what, {}, body);
      return json_response(r.body, r.status);
    }
    if (ocr_fakes.handles(what)) {
      FakeReply r = ocr_fakes.handle(request.method, what, body);
      return json_response(r.body, r.status);
    }
    if (update_fakes.handles(what)) {
      FakeReply r = update_fakes.handle(request.method, what, body);
      return json_response(r.body, r.status);
    }
    if (telemetry_fakes.handles(what)) {
      FakeReply r = telemetry_fakes.handle(request.method, what, body);
      return json_response(r.body, r.status);
    }
    if (what == "telemetry/flush" && request.method == "POST") {
      // One upload now, as the flush loop makes it once its wait is over:
      // the forced upload's pause after the last send is taken as passed.
      auto* analytics = states->find<telemetry::state::TelemetryState>();
      if (!analytics) return plain(409, "no telemetry state");
      *analytics->last_send.lock_or_recover() = analytics->clock.steady() - std::chrono::hours(1);
      telemetry::state::try_flush(*analytics, true);
      return json_response(json(nullptr));
    }
    if (auth_fakes.handles(what)) {
      // The image is tried first because AuthFakes::handle would turn a GET of a QR path into a
      // 405. A scene without an image becomes the 404 below.
      if (auto png = auth_fakes.image(what))
        return net::Response{200, {{"Content-Type", "image/png"}, {"Cache-Control", "no-store"}}, std::move(*png), nullptr};
      if (what.starts_with("account/qr/")) return plain(404, "no such scene");
      FakeReply r = auth_fakes.handle(request.method, what, body, commands::AppHandle{*states, shared_from_this()}, origin);
      return json_response(r.body, r.status);
    }
    if (sync_fakes.handles(what)) {
      FakeReply r = sync_fakes.handle(request.method, what, body);
      return json_response(r.body, r.status);
    }
    if (what == "web-windows" && request.method == "GET") return json_response(web_windows_json());
    if (what == "web-navigate" && request.method == "POST")
      return json_response(json{{"allowed", web_navigation_allowed(text(body, "label"), text(body, "url"))}});
    if (what == "web-result" && request.method == "POST") {
      // What the window emitted; the label is the one the harness gave its page.
      if (text(body, "event") == import::web::kResultEvent) web_result(text(body, "label"), body.value("payload", json()));
      return json_response(json(nullptr));
    }
    if (what == "route-http" && request.method == "POST") {
      auto route = http_agent::testing::Route::map_http(text(body, "origin"), body.value("port", std::uint16_t{0}));
      if (!route) return plain(400, route.error());
      std::lock_guard lock(script_mutex);
      routes.push_back(std::move(*route));
      return json_response(json(nullptr));
    }
    if (what == "emit" && request.method == "POST") {
      // The default source is not "main", so a test can imitate an event from another window;
      // passing "main" makes it look like the backend's.
      push_event(text(body, "event"), body.value("payload", json()), body.value("source", "import-web-test"));
      return json_response(json(nullptr));
    }
    // Held for the rest of the function. The lists are also turned into text under it, so an
    // answer is a snapshot that no running command changes halfway.
    std::lock_guard lock(script_mutex);
    if (request.method == "POST") {
      if (what == "dialog") {
        // Without an "answer" a null is queued, which the dialog call receives as its result.
        dialog_answers[text(body, "command")].push_back(body.value("answer", json()));
        return json_response(json(nullptr));
      }
      if (what == "notification-permission") {
        std::string answer = text(body, "answer");
        if (answer != "granted" && answer != "denied" && answer != "fail") return plain(400, "answer: granted, denied or fail");
        notification_permission = std::move(answer);
        return json_response(json(nullptr));
      }
      if (what == "fail") {
        // Checked when scripted, so a mistake is reported to the request that made it and not to a
        // later command. Only the JSON is stored; ui_test_fail converts it again.
        if (auto e = app_error_from_json(body.value("error", json())); !e) return plain(400, e.error());
        // The check above refuses anything but an object, so the key exists here and operator[]
        // cannot insert a null.
        failures[text(body, "command")].push_back(body["error"]);
        return json_response(json(nullptr));
      }
    } else if (request.method == "GET") {
      if (what == "calls") return json_response(calls);
      // A command running twice appears twice in the array, since the container is a multiset.
      if (what == "running") return json_response(json(running));
      if (what == "dialog-calls") return json_response(dialog_calls);
      if (what == "notifications") return json_response(notifications);
      if (what == "csp-reports") return json_response(csp_reports);
      if (what == "opened") return json_response(opened);
      if (what == "ocr/services") return json_response(json{{"keyService", ocr_key_service}});
      if (what == "telemetry/services") return json_response(json{{"keychainService", options.keychain_service}});
      if (what == "log") return json_response(options.log_entries ? options.log_entries() : json::array());
    }
    return plain(404, "no such test endpoint");
  }
};

namespace {

// The web import's windows on the browser harness.
class HarnessWindows final : public import::web::ExtractionHost {
 public:
  // Holds the State weakly, because Host::start puts this object into a slot of the application's
  // state, which would otherwise keep the host alive.
  explicit HarnessWindows(std::weak_ptr<Host::State> state) : state_(std::move(state)) {}
  // Opens nothing itself. It records the window, with its script and navigation rule, for the
  // harness to find through test/web-windows and open as a page. Addresses outside the import
  // scheme are refused, since this host has no path for them.
  Result<void> open_hidden(Window window) override {
    auto s = state_.lock();
    if (!s) return fail(std::string("the host has stopped"));
    const std::string scheme = "import-web://localhost/";
    if (!window.url.starts_with(scheme)) return fail("not an isolated document: " + window.url);
    std::lock_guard lock(s->web_mutex);
    s->web_windows.push_back(Host::State::WebWindow{
        .label = std::move(window.label),
        .path = std::string(kApi) + "import-web/" + window.url.substr(scheme.size()),
        .init = std::move(window.init_script),
        .navigation = std::move(window.navigation),
        .open = true});
    return {};
  }
  std::uint64_t listen(Listener listener) override {
    auto s = state_.lock();
    if (!s) return 0;
    std::lock_guard lock(s->web_mutex);
    // Stored under the current number, which the return statement then gives out and advances,
    // both under the lock, so ids are not reused.
    s->web_listeners[s->next_web_listener] = std::move(listener);
    return s->next_web_listener++;
  }
  void unlisten(std::uint64_t id) override {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->web_mutex);
      s->web_listeners.erase(id);
    }
  }
  // From here on web_navigation_allowed refuses the label, as it considers open windows only.
  void close(const std::string& label) override {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->web_mutex);
      for (auto& w : s->web_windows)
        if (w.label == label) w.open = false;
    }
  }

 private:
  std::weak_ptr<Host::State> state_;
};

}  // namespace

// Registers the failing command, fills the State and only then starts the server, whose requests
// need those fields. If the server cannot start, the error goes back to the caller and no Host is
// made.
Result<std::unique_ptr<Host>, AppError> Host::start(Options options, web::assets::EmbeddedAssets assets,
                                                    commands::Registry& registry, commands::StateRegistry& states) {
  // Has no success result: it raises the error it is given, or an I/O error if the JSON does not
  // describe one. invoke substitutes it for a command with a scripted failure.
  registry.add("ui_test_fail", commands::Mode::Sync, {"error"}, [](json error) -> Result<json, AppError> {
    auto e = app_error_from_json(error);
    if (!e) return fail(AppError::io(e.error()));
    return fail(std::move(*e));
  });
  auto state = std::make_shared<State>();
  // Copied out because the options are moved into the State on the next line.
  const std::uint16_t port = options.port;
  state->options = std::move(options);
  state->assets = std::move(assets);
  state->registry = &registry;
  state->states = &states;
  auto server = TRY(net::Server::start(net::Options{.host = "127.0.0.1",
                                                    .port = port,
                                                    .max_connections = 64,
                                                    .head_timeout = std::chrono::seconds(30),
                                                    .body_limit = 64u << 20},
                                       state, &commands::ensure_runtime(states)));
  // Uses the port the server reports, not the requested one. The content policy and the import's
  // navigation check are built from this origin.
  state->origin = fmt::format("http://127.0.0.1:{}", server->port());
  state->server = std::move(server);
  // An application state without the slot is accepted, and the import's windows are then not
  // redirected to the harness.
  if (auto* slot = states.find<import::web::ExtractionHostSlot>())
    slot->set(std::make_shared<HarnessWindows>(state));
  return std::unique_ptr<Host>(new Host(std::move(state)));  // private constructor
}

namespace {

// Addresses the backend would open in the browser, recorded instead.
class RecordingOpener final : public url_opener::Opener {
 public:
  explicit RecordingOpener(std::weak_ptr<Host::State> state) : state_(std::move(state)) {}
  // Reports success in either case; once the host is gone the address is simply not recorded.
  Result<void> open(std::string_view url) override {
    if (auto s = state_.lock()) {
      std::lock_guard lock(s->script_mutex);
      s->opened.push_back(url);
    }
    return {};
  }

 private:
  std::weak_ptr<Host::State> state_;
};

}  // namespace

// Each call makes a new opener, and all of them record into the same list.
std::shared_ptr<url_opener::Opener> Host::opener() const { return std::make_shared<RecordingOpener>(state_); }

Host::Host(std::shared_ptr<State> state) : state_(std::move(state)) {}
Host::~Host() { stop(); }
std::uint16_t Host::port() const { return state_->server->port(); }
// Also run by the destructor, so after an explicit stop the server's stop is called again. The
// pointer is kept, which leaves port() something to ask.
void Host::stop() {
  if (state_->server) state_->server->stop();
}

}  // namespace lorvix::ui_test_host
