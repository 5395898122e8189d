// Crash capture. A panic is an unrecoverable failure in some thread: a call
// of panic() (the hook runs, then PanicError is thrown, which a worker may
// catch), an exception that escapes a thread, or a fatal signal. Each is
// recorded as a crash report that, by the user's crash-report consent, is
// sent at once, kept in "pending-crash.json" for the next start, or dropped;
// a fatal signal only ever leaves the file, as a dying process cannot send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/version.hpp"
#include "app/commands/registry.hpp"
#include "app/storage/app_config.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::panic {

inline constexpr const char* kPendingFile = "pending-crash.json";
inline constexpr std::string_view kConsentAccount = "crash_consent";

enum class CrashConsent : std::uint8_t { NotSet = 0, Declined = 1, Granted = 2 };

struct PendingCrashReport {
  std::string message;
  std::optional<std::string> location;  // "file.cpp:42"
  std::vector<std::string> backtrace_lines;
  std::string app_version;
  std::uint64_t timestamp_ms = 0;
};
// Compact JSON with the members message, location, backtraceLines,
// appVersion, timestampMs in this order.
nlohmann::ordered_json to_json_value(const PendingCrashReport& report);

// What the interface asks before offering to send a report.
struct CrashConsentState {
  bool consent_set = false;
  bool consented = false;
  std::optional<PendingCrashReport> pending_crash;
  bool service_configured = false;
};
// consentSet, consented, hasPendingCrash, pendingCrash (null when none),
// serviceConfigured in this order.
void to_json(nlohmann::ordered_json& j, const CrashConsentState& state);
json_strict::ReadResult<> read_value(const json_strict::Value& v, PendingCrashReport& out);

// The crash-report service as the build names it; empty means off.
struct CrashEndpoint {
  std::string host;
  std::string project;  // decimal
  std::string key;      // 32 hex digits
  static CrashEndpoint from_build();
};

struct InstallSettings {
  // The window shell's resolver of the application configuration directory.
  std::function<Result<std::filesystem::path>()> config_dir;
  std::string version = std::string(app::version());
  std::string keychain_service = std::string(app_config::kIdentifier);
  CrashEndpoint endpoint = CrashEndpoint::from_build();
};

// Once at start-up: records the directory and release, loads the consent
// and the pending report, installs the handlers. A second call records
// nothing new and installs nothing again (the consent and pending report
// are read again).
void install(InstallSettings settings);

// What is thrown after the hook has run.
class PanicError {
 public:
  explicit PanicError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

struct SourceLocation {
  std::string_view file;
  std::uint32_t line = 0;
};

// What the handler sees of one panic: its text, when the payload is one,
// and where it happened, when that is known.
struct PanicInfo {
  std::optional<std::string_view> message;
  std::optional<SourceLocation> location;
};

// The process-wide handler (installed by install()).
void panic_hook(const PanicInfo& info);

// Posts the report to the crash-report service; true for a status below 400.
bool send_report(const PendingCrashReport& report);

// A copy of the pending report loaded at installation.
std::optional<PendingCrashReport> peek_pending_crash();

CrashConsent consent();

// The text of a caught panic payload (PanicError, a thrown C string or
// std::string, a standard exception), at most 500 characters; else
// "非字符串 panic payload".
std::string panic_message(const std::exception_ptr& payload);

// The current thread's stack, one entry per non-blank line, user paths
// redacted; "disabled backtrace" unless LORVIX_BACKTRACE=1.
std::vector<std::string> capture_and_redact_backtrace();

// Each user path ("/Users/…", "C:\Users\…", "/home/…", "\home\…") up to the
// next space, tab, line break, form feed or comma becomes "[REDACTED]".
std::string redact_paths_in_line(std::string_view line);

// "name.cpp:42": the last path component and the line.
std::string location_text(const SourceLocation& where);

void register_crash_commands(commands::Registry& registry);

namespace detail {
// The same redaction on a buffer, without allocating (for the signal
// handler): `len` bytes at `buf`, room for `cap`; returns the new length.
std::size_t redact_paths_in_place(char* buf, std::size_t len, std::size_t cap);
// Installs the fatal-signal handlers (alternate stack of the calling thread).
void install_signal_handlers(const std::filesystem::path& pending_file, std::string_view release, bool backtrace);
// The signal handler writes no report after this (set once a report of the
// dying process exists, so an abort after a report adds none).
void mark_fatal_reported();
// The consent byte, shared with the signal handler.
std::atomic<std::uint8_t>& consent_byte();
}  // namespace detail

}  // namespace lorvix::panic
