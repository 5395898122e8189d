// The native look of the main window: its light or dark theme follows the
// interface, and a translucent material lies behind its content where the
// platform has one. Its managed state remembers the theme the interface last
// reported, so that every new page of `main` gets it again.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "app/commands/registry.hpp"
#include "app/shell/shell.hpp"

namespace lorvix::window_effects {

// Added to the page's document element once the material is in place; the
// style sheet then lets the material show through.
inline constexpr std::string_view kMarkerScript = "document.documentElement.classList.add('native-vibrancy')";

struct NativeThemeState {
  std::mutex mutex;
  std::optional<bool> dark;  // guarded by mutex; unset until the interface reports
};

// Sets the theme, installs the material and marks the page; every failure
// is logged and swallowed. Main thread.
void apply(shell::Window& window, bool dark);

// Registers window_sync_theme {dark}: stores the theme and applies it to
// the calling window (the bridge takes application commands from `main`
// only). Synchronous, so it runs on the main thread.
void register_commands(commands::Registry& registry);

}  // namespace lorvix::window_effects
