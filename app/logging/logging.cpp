// logging::init and the bootstrap record of its failures.
#include "app/logging/logging.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/base/os/unique_fd.hpp"
#include "app/logging/entry.hpp"
#include "app/logging/log.hpp"
#include "app/logging/rotating_writer.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::logging {
namespace fs = std::filesystem;
namespace {

constexpr off_t kBootstrapCap = 262'144;

class DiscardingWriter final : public sink::LineWriter {
 public:
  void write_all(std::string_view) override {}
};

// The day files behind the background thread; a failed line is lost and the
// next one tries again.
class FileLines final : public sink::LineWriter {
 public:
  FileLines(fs::path dir, rotating_writer::Clock clock) : writer_(std::move(dir), std::move(clock)) {}
  void write_all(std::string_view line) override { (void)writer_.write_all(line); }

 private:
  rotating_writer::DailySizeCappedWriter writer_;
};

// The fallback folder sits in the shared temporary directory: another user
// may have put a folder or a link there first.
bool is_own_real_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::chrono::year_month_day utc_day(std::chrono::system_clock::time_point t) {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t)};
}

struct FileWriter {
  std::unique_ptr<sink::LineWriter> writer;
  bool file_logging = false;
};

FileWriter build_file_writer(const fs::path& dir, bool is_fallback, const InitOptions& options) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string why = ec ? ec.message() : std::string();
  if (!ec && is_fallback && !is_own_real_folder(dir)) why = "它不是当前用户自己的文件夹";
  if (!why.empty()) {
    report_bootstrap_failure(
        fmt::format("建日志目录 {} 失败：{}，本次运行日志不落盘，仅保留内存环形缓冲", dir.string(), why),
        options.temp_dir, options.clock());
    return {std::make_unique<DiscardingWriter>(), false};
  }
  // One pass at start-up, beside the first writes; it never touches today's files.
  if (options.run_in_background) {
    options.run_in_background([dir, clock = options.clock] { rotating_writer::clean_old_logs(dir, utc_day(clock())); });
  }
  return {std::make_unique<FileLines>(dir, options.clock), true};
}

log::Level glib_level(GLogLevelFlags level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (level & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

std::string_view glib_field_text(const GLogField& f) {
  if (f.value == nullptr) return {};
  const char* text = static_cast<const char*>(f.value);
  return f.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(f.length));
}

// GLib's messages (libsecret, GTK, WebKit) as records of the pipeline, with
// their log domain as the target; GLib's unstructured calls reach this too.
GLogWriterOutput forward_glib(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  log::Level ours = glib_level(level);
  if (!log::enabled(ours)) return G_LOG_WRITER_HANDLED;
  std::string_view domain, message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = glib_field_text(fields[i]);
    else if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = glib_field_text(fields[i]);
  }
  log::write(ours, domain.empty() ? std::string_view("glib") : domain, message);
  return G_LOG_WRITER_HANDLED;
}

// GLib takes one receiver per process and offers no way to ask whether
// another one was set; this program sets it here only, on the first start.
void bridge_glib() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(forward_glib, nullptr, nullptr); });
}

}  // namespace

std::chrono::system_clock::time_point utc_now() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(os::now_millis()));
}

std::string Error::text() const {
  switch (kind) {
    case Kind::no_home: return "HOME 未设置，无法确定用户目录";
    case Kind::already_installed: return "初始化日志管道失败（可能已被其他路径初始化）：进程内已安装日志管道";
  }
  return "初始化日志管道失败";
}

Result<fs::path, Error> default_log_dir(std::string_view identifier) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr && utf8::is_valid(v) ? std::string(v) : std::string();
  };
  // A relative XDG path is not meant to be used.
  if (std::string state = env("XDG_STATE_HOME"); !state.empty() && state.front() == '/') {
    return fs::path(state) / identifier / "logs";
  }
  std::string home = env("HOME");
  if (home.empty()) return fail(Error{{}, Error::Kind::no_home});
  return fs::path(home) / ".local/state" / identifier / "logs";
}

InitOptions default_init_options(std::string_view identifier,
                                 std::function<void(std::function<void()>)> run_in_background) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return InitOptions{[id = std::string(identifier)] { return as_text(default_log_dir(id)); }, tmp, utc_now,
                     std::move(run_in_background)};
}

void report_bootstrap_failure(std::string_view message, const fs::path& temp_dir,
                              std::chrono::system_clock::time_point now) {
  std::string tagged = fmt::format("[logging::init] {}\n", message);
  std::fwrite(tagged.data(), 1, tagged.size(), stderr);
  // No link followed and no blocking open: the folder is shared with other users.
  fs::path path = temp_dir / "lorvix-bootstrap.err";
  os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_size >= kBootstrapCap && ::ftruncate(fd.get(), 0) != 0) return;
  std::string line = fmt::format("{} logging::init 失败：{}\n", entry::format_rfc3339_utc(now), message);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<std::unique_ptr<LoggingHandle>, Error> init(const InitOptions& options) {
  fs::path dir;
  bool is_fallback = false;
  if (auto resolved = options.log_dir()) {
    dir = std::move(*resolved);
  } else {
    report_bootstrap_failure(fmt::format("解析日志目录失败：{}，回退到系统临时目录", resolved.error()),
                             options.temp_dir, options.clock());
    dir = options.temp_dir / "lorvix-logs-fallback";
    is_fallback = true;
  }
  FileWriter files = build_file_writer(dir, is_fallback, options);
  auto started = background::start(std::move(files.writer));
  auto ring = std::make_shared<sink::Ring>();
  auto log_sink = std::make_shared<sink::LogSink>(std::move(started.writer), ring);
  // The level filter is fixed at "info" (log::enabled): nothing changes it.
  if (!sink::install_default(log_sink)) {
    // Releasing the guard on the way out stops this attempt's writer thread.
    const Error error{{}, Error::Kind::already_installed};
    report_bootstrap_failure(error.text(), options.temp_dir, options.clock());
    return fail(error);
  }
  bridge_glib();
  auto handle = std::make_unique<LoggingHandle>();
  handle->writer_guard = std::move(started.guard);
  handle->log_dir = std::move(dir);
  handle->recent_entries = std::move(ring);
  handle->file_logging = files.file_logging;
  return handle;
}

}  // namespace lorvix::logging
