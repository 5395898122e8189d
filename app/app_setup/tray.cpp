/*
 * Puts the application's icon into the system tray and turns its events into window and exit
 * calls. setup gathers icon, menu and callbacks in one spec, hands it to the backend and keeps the
 * returned owner in managed state. The callbacks hold the application by reference, so it must
 * outlive the icon.
 */
#include "app/app_setup/tray.hpp"

#include <memory>

#include "app/logging/log.hpp"

namespace lorvix::tray {

namespace {

// Keeps the built icon up for the rest of the process.
struct TrayIcon {
  // The type is erased because only the lifetime matters here.
  std::shared_ptr<void> owner;
};

}  // namespace

Result<void, shell::Error> setup(shell::App& app, shell::tray::Backend& backend) {
  const config::Icon& icon = app.context().default_icon;
  if (icon.rgba.empty()) return fail(shell::Error{"default_window_icon 未设置，托盘图标无法初始化"});
  shell::tray::TrayIconSpec spec{
      .icon = icon,
      .tooltip = "Lorvix",
      .menu = {{std::string(kShowItem), "显示主窗口"}, {std::string(kQuitItem), "退出"}},
      .menu_on_left_click = false,
      .on_menu_event = [&app](std::string_view id) { on_menu_event(app, id); },
      .on_tray_icon_event = [&app](const shell::tray::TrayIconEvent& e) { on_tray_icon_event(app, e); },
      .on_shown =
          [&app](bool shown) {
            // Looked up at each report: without a TrayState the store is skipped, but the line is
            // still logged.
            if (auto* state = app.states().find<TrayState>()) state->active.store(shown, std::memory_order_relaxed);
            log::info("lorvix_local_lib::app_setup",
                      shown ? "[tray] 托盘图标已显示，关闭主窗口将隐藏到托盘" : "[tray] 托盘图标未显示，关闭主窗口将退出");
          },
  };
  // A refusal returns here, before any TrayIcon is stored.
  auto built = TRY(backend.build(std::move(spec)));
  app.states().emplace<TrayIcon>(TrayIcon{std::move(built)});
  return {};
}

void on_menu_event(shell::App& app, std::string_view item_id) {
  if (item_id == kShowItem) show_main_window(app);
  else if (item_id == kQuitItem) app.exit(0);
}

void on_tray_icon_event(shell::App& app, const shell::tray::TrayIconEvent& event) {
  using shell::tray::TrayIconEvent;
  if (event.kind == TrayIconEvent::Kind::Click && event.button == shell::tray::MouseButton::Left &&
      event.state == shell::tray::ButtonState::Up)
    show_main_window(app);
}

void show_main_window(shell::App& app) {
  app.post([&app] {
    // Looked up when the posted task runs, as the window may have gone since the post.
    shell::Window* main = app.window("main");
    if (!main) return;
    main->show();
    main->unminimize();
    main->set_focus();
  });
}

}  // namespace lorvix::tray
