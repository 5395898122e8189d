// What the platform offers for a window's native look: its light or dark
// theme, and the translucent material behind its content, which only AppKit
// windows have.
#pragma once

#include "app/shell/shell.hpp"
#include "core/base/result.hpp"

namespace lorvix::shell::native {

// Dark or light through GTK's dark-theme preference, which the web view's
// colour scheme follows.
Result<void, Error> set_theme(Window& window, bool dark);

// Whether GTK currently prefers the dark theme.
bool prefers_dark();

// Lays the under-window-background material behind the window's content.
// Fails when the window has no native handle, or when that handle is not
// an AppKit view.
Result<void, Error> install_material(Window& window);

}  // namespace lorvix::shell::native
