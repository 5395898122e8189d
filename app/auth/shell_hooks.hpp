// What the account code needs of the window shell, which lies above it: the
// shell registers these as managed state at start-up. Without them (the
// command-line programs, the test host) no window is shown and the cache
// directory counts as unknown.
#pragma once

#include <filesystem>
#include <functional>

#include "core/base/result.hpp"

namespace lorvix::auth {

struct ShellHooks {
  // Shows, un-minimises and focuses the window "main"; any thread.
  std::function<void()> show_main_window;
  // The application cache directory of the path resolver.
  std::function<Result<std::filesystem::path>()> app_cache_dir;
};

}  // namespace lorvix::auth
