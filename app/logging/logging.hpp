// Start of the desktop application's logging: where the day files go, the
// background writer in front of them, the ring of recent entries, the
// process-wide pipeline with its fixed "info" filter, and GLib's messages
// forwarded into it. Failures of this start are written outside the pipeline:
// to standard error and to lorvix-bootstrap.err in the temporary directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/logging/background.hpp"
#include "app/logging/sink.hpp"
#include "core/base/result.hpp"
#include "core/base/text_error.hpp"

namespace lorvix::logging {

// Why the pipeline could not be set up as asked.
struct Error : WordedError<Error> {
  enum class Kind : std::uint8_t {
    no_home,            // no state folder can be named: "HOME 未设置，无法确定用户目录"
    already_installed,  // a second init in one process
  };
  Kind kind = Kind::no_home;

  std::string text() const;
  bool operator==(const Error&) const = default;
};

// Managed state: one per process, read by the log bundle export.
struct LoggingHandle {
  std::unique_ptr<background::WriterGuard> writer_guard;  // releasing it stops the writer thread
  std::filesystem::path log_dir;                          // kept even when it could not be created
  std::shared_ptr<sink::Ring> recent_entries;             // the last 1000 entries, shared with the sink
  bool file_logging = false;                              // whether entries reach the day files
};

struct InitOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The per-application log directory, or why it cannot be named.
  std::function<Result<std::filesystem::path>()> log_dir;
  // Where the bootstrap record and the fallback log folder live.
  std::filesystem::path temp_dir;
  Clock clock;  // UTC now; called from the writer's thread and the cleaner too
  // Runs the one-shot cleaner of old files (the runtime's blocking pool).
  std::function<void(std::function<void()>)> run_in_background;
};

// The application's wall clock as a time point (milliseconds).
std::chrono::system_clock::time_point utc_now();

// $XDG_STATE_HOME/<identifier>/logs, else ~/.local/state/<identifier>/logs.
Result<std::filesystem::path, Error> default_log_dir(std::string_view identifier);

// The application's own options: the directory above, the system temporary
// directory, the system clock and the given background runner.
InitOptions default_init_options(std::string_view identifier,
                                 std::function<void(std::function<void()>)> run_in_background);

// Sets up the pipeline once per process; a second call fails and leaves the
// first in place.
Result<std::unique_ptr<LoggingHandle>, Error> init(const InitOptions& options);

// "[logging::init] message" on standard error and one dated line in
// lorvix-bootstrap.err (started afresh once it reaches 256 KiB). Never fails.
void report_bootstrap_failure(std::string_view message, const std::filesystem::path& temp_dir,
                              std::chrono::system_clock::time_point now);

}  // namespace lorvix::logging
