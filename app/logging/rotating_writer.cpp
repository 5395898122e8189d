// Daily size-capped log files and the cleaner of old ones.
#include "app/logging/rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "app/base/os/file.hpp"
#include "app/logging/log.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::logging::rotating_writer {
namespace fs = std::filesystem;
namespace {

// Appends log bytes to a file chosen by UTC date and size, and deletes old files by the date in
// their names. A write first makes sure that the day's file is open, then moves to the next index
// if the bytes would pass the cap, and only then calls the system. The open descriptor, date,
// index and size describe one file and change together in open. The cleaner shares none of this
// state and works from file names alone.
os::IoError last_error() { return os::IoError::from_errno(errno); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Does not check its input: cleaner_date_of has already proven that the characters are digits, and
// at most four are passed, so the int cannot overflow.
int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string utc_date(std::chrono::system_clock::time_point t) {
  // Floor, not truncation toward zero, keeps times before 1970 on their own date.
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

DailySizeCappedWriter::DailySizeCappedWriter(fs::path dir, Clock clock, std::uint64_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes), clock_(std::move(clock)) {}

DailySizeCappedWriter::IoResult<void> DailySizeCappedWriter::open(std::string_view date, std::uint32_t index) {
  std::string name = index == 0 ? fmt::format("{}-{}.log", prefix_, date) : fmt::format("{}-{}.{}.log", prefix_, date, index);
  fs::path path = dir_ / name;
  os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return fail(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  // The members change only after both system calls succeeded, so a failed open leaves the
  // previous file in use with matching size, date and index. Moving the new descriptor in releases
  // the old one.
  current_file_ = std::move(fd);
  current_size_ = static_cast<std::uint64_t>(st.st_size);
  current_date_ = std::string(date);
  index_ = index;
  return {};
}

DailySizeCappedWriter::IoResult<void> DailySizeCappedWriter::ensure_current_file_for(const std::string& today) {
  if (current_file_ && today == current_date_) return {};
  // After a restart the day continues in the first file that still has room.
  std::uint32_t index = 0;
  for (;; ++index) {
    std::string name =
        index == 0 ? fmt::format("{}-{}.log", prefix_, today) : fmt::format("{}-{}.{}.log", prefix_, today, index);
    struct stat st {};
    // A stat failure ends the search, usually because the name is free; open then creates the file
    // or reports the error.
    if (::stat((dir_ / name).c_str(), &st) != 0) break;
    if (static_cast<std::uint64_t>(st.st_size) < max_bytes_) break;
  }
  return open(today, index);
}

DailySizeCappedWriter::IoResult<std::size_t> DailySizeCappedWriter::write(std::string_view bytes) {
  TRY(ensure_current_file_for(utc_date(clock_())));
  // Reaching the cap exactly is allowed: with a cap of 10, 9 bytes held and 5 more make 14 and
  // roll over, while 1 more stays. An empty file takes the bytes whatever their length, since a
  // further file would not hold them better.
  if (current_size_ > 0 && current_size_ + bytes.size() > max_bytes_) {
    // The next continuation is taken whatever it already holds.
    TRY(open(current_date_, index_ + 1));
  }
  std::size_t len = std::min<std::size_t>(bytes.size(), INT_MAX);
  ssize_t n = ::write(current_file_->get(), bytes.data(), len);
  if (n < 0) return fail(last_error());
  current_size_ += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

DailySizeCappedWriter::IoResult<void> DailySizeCappedWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      if (n.error().code == std::errc::interrupted) continue;
      return fail(n.error());
    }
    // Without this check the remaining bytes would never shrink and the loop would not end.
    if (*n == 0) return fail(os::IoError::from_code(std::make_error_code(std::errc::io_error)));
    bytes.remove_prefix(*n);
  }
  return {};
}

DailySizeCappedWriter::IoResult<std::size_t> DailySizeCappedWriter::write_vectored(std::span<const std::string_view> buffers) {
  for (std::string_view b : buffers) {
    if (!b.empty()) return write(b);
  }
  // With nothing to write, this still opens the day's file and can report its error.
  return write({});
}

std::optional<std::chrono::year_month_day> cleaner_date_of(std::string_view name) {
  // The minimum of 18 is 4 for the prefix, 10 for the date and 4 for the suffix, so the three
  // cannot overlap.
  if (!utf8::is_valid(name) || name.size() < 18 || !name.starts_with("app-") || !name.ends_with(".log")) {
    return std::nullopt;
  }
  std::string_view d = name.substr(4, 10);
  for (int i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? d[i] != '-' : !is_digit(d[i])) return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year{digits(d.substr(0, 4))},
                                  std::chrono::month{static_cast<unsigned>(digits(d.substr(5, 2)))},
                                  std::chrono::day{static_cast<unsigned>(digits(d.substr(8, 2)))}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

void clean_old_logs(const fs::path& dir, std::chrono::year_month_day today) {
  auto entries = os::list_dir(dir);
  if (!entries) return;
  // Counting in days crosses month ends correctly. For 2025-03-15 the cutoff is 2025-03-08, which
  // is itself kept; 2025-03-07 is deleted.
  const auto cutoff = std::chrono::sys_days{today} - std::chrono::days{7};
  for (const auto& e : *entries) {
    auto date = cleaner_date_of(e.path.filename().native());
    if (!date || std::chrono::sys_days{*date} >= cutoff) continue;
    if (::unlink(e.path.c_str()) != 0) {
      log::warn("lorvix_local_lib::logging::rotating_writer", fmt::format("清理旧日志文件失败：{}", last_error().message),
                {{"log_path", e.path.string()}});
    }
  }
}

}  // namespace lorvix::logging::rotating_writer
