// The tray: an icon with the menu "显示主窗口" / "退出", so that the main
// window can be brought back after it was hidden and the application quit.
// While the icon is really shown, closing the main window hides it instead.
#pragma once

#include <atomic>
#include <string_view>

#include "app/shell/shell.hpp"
#include "app/shell/tray_backend.hpp"
#include "core/base/result.hpp"

namespace lorvix::tray {

inline constexpr std::string_view kShowItem = "tray-show";
inline constexpr std::string_view kQuitItem = "tray-quit";

// Managed state: whether the tray icon is shown right now (a tray host
// draws it, or it sits in the X tray); it follows the icon.
struct TrayState {
  std::atomic<bool> active{false};
};

// Builds the icon and its menu once; TrayState.active then follows whether
// the icon is shown. The error says why there is no tray.
Result<void, shell::Error> setup(shell::App& app, shell::tray::Backend& backend);

// The tray's two handlers.
void on_menu_event(shell::App& app, std::string_view item_id);
void on_tray_icon_event(shell::App& app, const shell::tray::TrayIconEvent& event);

// Shows, un-minimises and focuses the window `main`, in that order, on the
// main thread; nothing when there is no such window. Any thread.
void show_main_window(shell::App& app);

}  // namespace lorvix::tray
