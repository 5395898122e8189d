// The system tray as the window shell offers it: one icon with a tooltip and
// a menu, and the events of both. The desktop implementation publishes its
// own StatusNotifierItem on the session bus (the host's primary click comes
// as Activate, the menu opens from the host); while no StatusNotifierWatcher
// takes it, an icon in the X system tray stands in, which reports its clicks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/built_in_config.hpp"
#include "app/shell/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::shell::tray {

struct MenuItem {
  std::string id;
  std::string label;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayIconSpec {
  config::Icon icon;
  std::string tooltip;
  std::vector<MenuItem> menu;  // in this order, no separators
  bool menu_on_left_click = false;
  // All on the main thread.
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_tray_icon_event;
  // Whether the icon is really shown, each time that changes: a tray host
  // has taken the item, or the X tray holds the stand-in. It starts hidden.
  std::function<void(bool shown)> on_shown;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Builds the icon; what it returns keeps it up for as long as it is held.
  virtual Result<std::shared_ptr<void>, Error> build(TrayIconSpec spec) = 0;
};

// The desktop's tray. `icon_dir` is where the icon's picture is written for
// the tray host to read; `id` names the item on the bus.
std::shared_ptr<Backend> status_notifier_backend(std::filesystem::path icon_dir, std::string id);

}  // namespace lorvix::shell::tray
