// The native look of the main window. Its managed state remembers the theme
// the interface last reported, so that the window follows it.
#pragma once

#include <mutex>
#include <optional>

namespace lorvix::window_effects {

struct NativeThemeState {
  std::mutex mutex;
  std::optional<bool> dark;  // guarded by mutex; unset until the interface reports
};

}  // namespace lorvix::window_effects
