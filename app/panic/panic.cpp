#include "app/panic/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "app/base/os/file.hpp"
#include "app/base/os/random.hpp"
#include "app/base/set_once.hpp"
#include "app/base/net/http_agent.hpp"
#include "app/base/keyring_backend.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::panic {
namespace {

constexpr std::size_t kMaxMessage = 500;
constexpr int kMaxFrames = 64;

// Recorded at the first installation, read-only afterwards.
struct Recorded {
  std::filesystem::path dir;
  std::string release;
  std::string keychain_service;
  CrashEndpoint endpoint;
};

SetOnce<Recorded>& recorded() {
  static SetOnce<Recorded> r;
  return r;
}

std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
std::optional<PendingCrashReport>& pending_slot() {  // guarded by pending_mutex()
  static std::optional<PendingCrashReport> slot;
  return slot;
}
// Whether a send owns the pending report, from the moment it takes it until
// the service has answered.
bool& sending() {  // guarded by pending_mutex()
  static bool on_the_wire = false;
  return on_the_wire;
}

std::atomic<bool> g_hook_installed{false};

std::string service() {
  const Recorded* r = recorded().get();
  return r ? r->keychain_service : std::string(app_config::kIdentifier);
}

std::optional<std::filesystem::path> pending_path() {
  const Recorded* r = recorded().get();
  if (!r) return std::nullopt;
  return r->dir / kPendingFile;
}

std::uint64_t now_ms() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

CrashConsent read_consent(std::string_view svc) {
  auto stored = keyring_backend::get_password(svc, kConsentAccount);
  if (!stored || !*stored) return CrashConsent::NotSet;
  return (**stored == "true" || **stored == "1") ? CrashConsent::Granted : CrashConsent::Declined;
}

std::optional<PendingCrashReport> load_pending(const std::filesystem::path& file) {
  auto text = os::read_regular_file(file);
  if (!text) return std::nullopt;
  auto report = json_strict::read<PendingCrashReport>(*text);
  if (!report) return std::nullopt;
  return std::move(*report);
}

void remove_pending_file() {
  if (auto file = pending_path()) {
    std::error_code ec;
    std::filesystem::remove(*file, ec);
  }
}

std::string random_event_id() {
  unsigned char b[16] = {};
  (void)os::random_bytes(b);  // on failure the zeros still make a well-formed id
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The store protocol's event; plain json keeps every object's keys sorted.
nlohmann::json crash_event(const PendingCrashReport& report) {
  // Paths in the message would name the user; they stay on this machine.
  const std::string message = redact_paths_in_line(report.message);
  nlohmann::json frames = nlohmann::json::array();
  for (std::size_t i = 0; i < report.backtrace_lines.size(); ++i)
    frames.push_back({{"function", report.backtrace_lines[i]},
                      {"filename", "[REDACTED]"},
                      {"lineno", i + 1},
                      {"in_app", false}});
  return nlohmann::json{
      {"event_id", random_event_id()},
      {"message", {{"formatted", "panic: " + message}}},
      {"level", "fatal"},
      {"culprit", "panic"},
      {"platform", "native"},
      {"release", report.app_version},
      {"contexts", {{"os", {{"name", app::target_os()}}}, {"device", {{"arch", app::target_arch()}}}}},
      {"exception",
       {{"values", nlohmann::json::array({{{"type", "panic"},
                                           {"value", message},
                                           {"stacktrace", {{"frames", frames}}},
                                           {"mechanism", {{"type", "panic"}, {"handled", false}}}}})}}},
      {"extra", {{"location", report.location ? nlohmann::json(*report.location) : nlohmann::json(nullptr)}}},
      {"tags", {{"panic", "true"}}},
  };
}

// The report text of an exception that escaped a thread: the forms a panic
// message takes; anything else carries no text.
std::optional<std::string> escaped_message(const std::exception_ptr& e, bool& was_panic) {
  was_panic = false;
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const PanicError& p) {
    was_panic = true;
    return p.message();
  } catch (const char* s) {
    return std::string(s ? s : "");
  } catch (const std::exception& x) {
    return std::string(x.what());
  } catch (...) {
  }
  return std::nullopt;
}

[[noreturn]] void on_terminate() {
  bool was_panic = false;
  auto message = escaped_message(std::current_exception(), was_panic);
  detail::mark_fatal_reported();  // the abort below must not make a second report
  if (!was_panic) panic_hook(PanicInfo{.message = message, .location = std::nullopt});
  std::abort();
}

std::string cut_message(std::string_view text) { return std::string(utf8::cut_scalars(text, kMaxMessage)); }

}  // namespace

namespace detail {
std::atomic<std::uint8_t>& consent_byte() {
  static std::atomic<std::uint8_t> byte{0};
  return byte;
}
}  // namespace detail

nlohmann::ordered_json to_json_value(const PendingCrashReport& r) {
  return nlohmann::ordered_json{{"message", r.message},
                                {"location", r.location ? nlohmann::ordered_json(*r.location) : nullptr},
                                {"backtraceLines", r.backtrace_lines},
                                {"appVersion", r.app_version},
                                {"timestampMs", r.timestamp_ms}};
}

void to_json(nlohmann::ordered_json& j, const CrashConsentState& s) {
  j = nlohmann::ordered_json{{"consentSet", s.consent_set},
                             {"consented", s.consented},
                             {"hasPendingCrash", s.pending_crash.has_value()},
                             {"pendingCrash", s.pending_crash ? to_json_value(*s.pending_crash) : nullptr},
                             {"serviceConfigured", s.service_configured}};
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, PendingCrashReport& out) {
  json_strict::ObjectReader r(v, "struct PendingCrashReport");
  r.accept_array();
  r.required("message", out.message);
  r.optional("location", out.location);
  r.required("backtraceLines", out.backtrace_lines);
  r.required("appVersion", out.app_version);
  r.required("timestampMs", out.timestamp_ms);
  return r.finish();
}

CrashConsent consent() {
  return static_cast<CrashConsent>(detail::consent_byte().load(std::memory_order_acquire));
}

void install(InstallSettings settings) {
  auto dir = settings.config_dir ? settings.config_dir() : Result<std::filesystem::path>(fail("no path resolver"));
  if (!dir) {
    fmt::print(stderr, "[panic] 获取 app config 目录失败，跳过崩溃上报初始化：{}\n", dir.error());
    return;
  }
  // The handler can only open the report in a folder that is there: a crash
  // before start-up work makes the folder would otherwise leave nothing.
  std::error_code made;
  std::filesystem::create_directories(*dir, made);
  if (made) fmt::print(stderr, "[panic] 建崩溃报告目录失败：{}（{}）\n", dir->string(), made.message());
  recorded().set(Recorded{.dir = *dir,
                          .release = "lorvix-local@" + settings.version,
                          .keychain_service = settings.keychain_service,
                          .endpoint = settings.endpoint});
  const Recorded& r = *recorded().get();
  detail::consent_byte().store(static_cast<std::uint8_t>(read_consent(r.keychain_service)),
                               std::memory_order_release);
  if (auto report = load_pending(r.dir / kPendingFile)) {
    std::lock_guard lock(pending_mutex());
    pending_slot() = std::move(*report);
  }
  if (g_hook_installed.exchange(true)) return;
  const char* bt = std::getenv("LORVIX_BACKTRACE");
  detail::install_signal_handlers(r.dir / kPendingFile, r.release, bt != nullptr && std::string_view(bt) == "1");
  std::set_terminate(on_terminate);
}

void panic(std::string message, std::source_location where) {
  SourceLocation at{.file = where.file_name(), .line = where.line()};
  if (g_hook_installed.load()) {
    panic_hook(PanicInfo{.message = message, .location = at});
  } else {
    // No reporter in this process (the command-line tool, tests): say it the
    // way the runtime would.
    fmt::print(stderr, "panicked at {}:{}:\n{}\n", at.file, at.line, message);
  }
  throw PanicError(std::move(message));
}

void panic_hook(const PanicInfo& info) {
  const CrashConsent c = consent();
  if (c == CrashConsent::Declined) return;
  const Recorded* r = recorded().get();
  PendingCrashReport report{
      .message = info.message ? cut_message(*info.message) : std::string("unknown panic"),
      .location = info.location ? std::optional<std::string>(location_text(*info.location)) : std::nullopt,
      .backtrace_lines = capture_and_redact_backtrace(),
      .app_version = r ? r->release : std::string("unknown"),
      .timestamp_ms = now_ms(),
  };
  if (c == CrashConsent::Granted) {
    // Sent from the panicking thread itself, which waits at most for the
    // request's time limits: no thread is left behind to outlive the process.
    (void)send_report(report);
    return;
  }
  if (!r) return;
  std::ofstream out(r->dir / kPendingFile, std::ios::binary | std::ios::trunc);
  out << to_json_value(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The report service in use, none when the build has none: then no report is
// sent, and none is offered to the user.
std::optional<CrashEndpoint> crash_service() {
  const Recorded* r = recorded().get();
  CrashEndpoint endpoint = r ? r->endpoint : CrashEndpoint::from_build();
  if (endpoint.host.empty() || endpoint.project.empty() || endpoint.key.empty()) return std::nullopt;
  return endpoint;
}

}  // namespace

bool send_report(const PendingCrashReport& report) {
  const auto service = crash_service();
  if (!service) return false;
  const CrashEndpoint& endpoint = *service;
  const std::string body =
      crash_event(report).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto request = http_agent::Request::post(fmt::format("https://{}/api/{}/store/", endpoint.host, endpoint.project),
                                           body);
  request.set("X-Sentry-Auth", fmt::format("Sentry sentry_version=7, sentry_client=lorvix-local/{}, sentry_key={}",
                                           report.app_version, endpoint.key));
  request.set("Content-Type", "application/json");
  auto response = http_agent::configured_agent(5, true).call(std::move(request));
  return response && response->status() < 400;
}

std::optional<PendingCrashReport> peek_pending_crash() {
  std::lock_guard lock(pending_mutex());
  return pending_slot();
}

std::string panic_message(const std::exception_ptr& payload) {
  if (payload) {
    try {
      std::rethrow_exception(payload);
    } catch (const PanicError& p) {
      return cut_message(p.message());
    } catch (const char* s) {
      return cut_message(s ? s : "");
    } catch (const std::string& s) {
      return cut_message(s);
    } catch (const std::exception& x) {
      return cut_message(x.what());
    } catch (...) {
    }
  }
  return "非字符串 panic payload";
}

std::vector<std::string> capture_and_redact_backtrace() {
  const char* enabled = std::getenv("LORVIX_BACKTRACE");
  if (enabled == nullptr || std::string_view(enabled) != "1") return {"disabled backtrace"};
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::vector<std::string> out;
  if (!symbols) return out;
  for (int i = 0; i < n; ++i) {
    std::string_view line = symbols.get()[i];
    if (utf8::trim(line).empty()) continue;
    out.push_back(redact_paths_in_line(line));
  }
  return out;
}

std::string redact_paths_in_line(std::string_view line) {
  std::string buf(line);
  // Every replacement swaps at least six characters for ten.
  buf.resize(line.size() * 2 + 16);
  buf.resize(detail::redact_paths_in_place(buf.data(), line.size(), buf.size()));
  return buf;
}

std::string location_text(const SourceLocation& where) {
  std::string_view file = where.file;
  const auto slash = file.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  if (name.empty() || name == "..") name = "[REDACTED]";
  return fmt::format("{}:{}", name, where.line);
}

namespace {

CrashConsentState crash_consent_state() {
  const CrashConsent c = consent();
  return CrashConsentState{.consent_set = c != CrashConsent::NotSet,
                           .consented = c == CrashConsent::Granted,
                           .pending_crash = peek_pending_crash(),
                           .service_configured = crash_service().has_value()};
}

void crash_set_consent(bool consented) {
  detail::consent_byte().store(
      static_cast<std::uint8_t>(consented ? CrashConsent::Granted : CrashConsent::Declined),
      std::memory_order_release);
  (void)keyring_backend::set_password(service(), kConsentAccount, consented ? "true" : "false");
  if (consented) return;
  {
    std::lock_guard lock(pending_mutex());
    pending_slot().reset();
  }
  remove_pending_file();
}

// One send at a time owns the pending report: a second call meanwhile finds
// nothing to send. The consent is asked as the report is taken, so a decline
// either comes first (nothing is sent) or finds the report on the wire,
// where it cannot be called back: the decline then drops it here at once,
// and the send's end, whatever the service answered, never brings it back.
Result<bool, std::string> crash_send_pending() {
  std::optional<PendingCrashReport> report;
  {
    std::lock_guard lock(pending_mutex());
    if (consent() != CrashConsent::Granted) return false;
    if (!pending_slot() || sending()) return fail("没有未决的崩溃报告");
    report = pending_slot();
    sending() = true;
  }
  const bool sent = send_report(*report);
  std::lock_guard lock(pending_mutex());
  sending() = false;
  if (!sent) return false;
  pending_slot().reset();
  remove_pending_file();
  return true;
}

}  // namespace

void register_crash_commands(commands::Registry& registry) {
  using commands::Mode;
  registry.add("crash_consent_state", Mode::Sync, {}, crash_consent_state);
  registry.add("crash_set_consent", Mode::Sync, {"consented"}, crash_set_consent);
  registry.add("crash_send_pending", Mode::Async, {}, crash_send_pending);
}

}  // namespace lorvix::panic
