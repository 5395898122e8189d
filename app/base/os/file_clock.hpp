// The clock of the file system a folder lives on: the time it gives a file
// made there now. Whoever compares a file's time with "now" reads "now" here,
// so that file times meet only file times: a share whose server runs ahead
// of or behind this machine, or a machine whose clock was set to another
// day, still sees a file written just now as just written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "app/base/os/io_error.hpp"

namespace lorvix::os {

namespace fs = std::filesystem;

// The modification time a file made in `dir` gets now (nanoseconds since
// 1970). The file has no name where the system allows (the folder stays as
// it was); elsewhere it is made under unique_tmp's naming and removed at once.
IoResult<std::int64_t> file_system_now_nanos(const fs::path& dir);

// file_system_now_nanos read at most once a second and carried on by the
// system's monotonic clock in between, for callers that ask on every file. Belongs
// to one thread at a time, as the connection it usually sits beside.
class FileClock {
 public:
  explicit FileClock(fs::path dir) : dir_(std::move(dir)) {}

  // Whole seconds; this machine's clock (os::wall_now) when no file can be
  // made in the folder.
  std::int64_t now_secs();

 private:
  fs::path dir_;
  // The file system's time less the monotonic clock's, when last read.
  std::optional<std::chrono::nanoseconds> offset_;
  std::chrono::steady_clock::time_point read_at_;
};

}  // namespace lorvix::os
