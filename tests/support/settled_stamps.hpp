// Test support: what a test has just made counts as settled while a
// SettledStamps lives, so that walks and pushes record the folders they
// list and take them from their records the next time, as they do once a
// few seconds have passed since the last change.
#pragma once

#include <cstdint>
#include <filesystem>

#include "app/base/os/dir_stamp.hpp"
#include "app/base/os/file_clock.hpp"

namespace lorvix::test_support {

// The time of the file system `dir` is on, as a scan reads it before its walk.
inline std::int64_t files_now(const std::filesystem::path& dir) { return os::FileClock(dir).now_secs(); }

class SettledStamps {
 public:
  SettledStamps() { os::test_hooks::set_stamp_clock_ahead(10); }
  ~SettledStamps() { os::test_hooks::set_stamp_clock_ahead(0); }
  SettledStamps(const SettledStamps&) = delete;
  SettledStamps& operator=(const SettledStamps&) = delete;
};

}  // namespace lorvix::test_support
