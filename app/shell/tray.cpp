/*
 * Posts a task that looks up the window `main` and brings it forward.
 */
#include "app/shell/tray.hpp"

namespace lorvix::tray {

void show_main_window(shell::App& app) {
  app.post([&app] {
    shell::Window* main = app.window("main");
    if (!main) return;
    main->show();
    main->unminimize();
    main->set_focus();
  });
}

}  // namespace lorvix::tray
