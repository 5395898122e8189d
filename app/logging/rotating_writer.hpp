// The daily log files: "app-YYYY-MM-DD.log" by UTC date, continued in
// "app-YYYY-MM-DD.N.log" once a file reaches its size cap, and the one-shot
// cleaner that removes files dated more than 7 days before today.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/base/os/io_error.hpp"
#include "app/base/os/unique_fd.hpp"

namespace lorvix::logging::rotating_writer {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::uint64_t kMaxBytes = 31'457'280;  // 30 MiB per file

// "YYYY-MM-DD" of the UTC calendar date of `t`.
std::string utc_date(std::chrono::system_clock::time_point t);

// A byte sink that appends whole lines to the day's file. It keeps no buffer:
// one write call per line. Used by one thread at a time.
class DailySizeCappedWriter {
 public:
  DailySizeCappedWriter(std::filesystem::path dir, Clock clock, std::uint64_t max_bytes = kMaxBytes);

  template <class T = void>
  using IoResult = os::IoResult<T>;

  // Makes the file of `date` with continuation `index` the open file.
  IoResult<void> open(std::string_view date, std::uint32_t index);

  // One write call (at most 2 GiB - 1 bytes); the count written or the system's error.
  IoResult<std::size_t> write(std::string_view bytes);
  // Writes until everything is out; retries interrupted writes, and fails
  // when a write takes nothing.
  IoResult<void> write_all(std::string_view bytes);
  // Writes only the first non-empty buffer.
  IoResult<std::size_t> write_vectored(std::span<const std::string_view> buffers);
  template <class... Args>
  IoResult<void> write_fmt(fmt::format_string<Args...> format, Args&&... args) {
    return write_all(fmt::format(format, std::forward<Args>(args)...));
  }
  IoResult<void> flush() { return {}; }

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& current_date() const { return current_date_; }
  std::uint64_t current_size() const { return current_size_; }
  std::uint32_t index() const { return index_; }

 private:
  IoResult<void> ensure_current_file_for(const std::string& today);

  std::filesystem::path dir_;
  std::string prefix_ = "app";
  std::string current_date_;  // empty before the first write
  std::uint64_t max_bytes_;
  std::uint64_t current_size_ = 0;
  std::uint32_t index_ = 0;
  std::optional<os::UniqueFd> current_file_;
  Clock clock_;
};

// The date of a log file name the cleaner considers: "app-DDDD-DD-DD" … ".log"
// with a real calendar date; whatever sits between the date and ".log" is
// not examined.
std::optional<std::chrono::year_month_day> cleaner_date_of(std::string_view file_name);

// Deletes the log files of `dir` dated more than 7 days before `today`; a
// failed deletion is logged as a warning and the pass goes on.
void clean_old_logs(const std::filesystem::path& dir, std::chrono::year_month_day today);

}  // namespace lorvix::logging::rotating_writer
