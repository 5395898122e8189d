// Test support: what a test has just made counts as settled while a
// SettledStamps lives, so that walks and pushes record the folders they
// list and take them from their records the next time, as they do once a
// few seconds have passed since the last change.
#pragma once

#include "app/base/os/dir_stamp.hpp"

namespace lorvix::test_support {

class SettledStamps {
 public:
  SettledStamps() { os::test_hooks::set_stamp_clock_ahead(10); }
  ~SettledStamps() { os::test_hooks::set_stamp_clock_ahead(0); }
  SettledStamps(const SettledStamps&) = delete;
  SettledStamps& operator=(const SettledStamps&) = delete;
};

}  // namespace lorvix::test_support
