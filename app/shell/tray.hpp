// The tray's shared operation: bring the main window to the front. The
// single-instance callback, the re-open event and the deep-link routing use
// it too.
#pragma once

#include "app/shell/shell.hpp"

namespace lorvix::tray {

// Shows, un-minimises and focuses the window `main`, in that order, on the
// main thread; nothing when there is no such window. Any thread.
void show_main_window(shell::App& app);

}  // namespace lorvix::tray
