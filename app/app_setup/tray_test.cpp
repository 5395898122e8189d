/*
 * Tests the tray and the window effects against a test application, without a real desktop.
 * RecordingTray takes the place of the tray backend and keeps the spec that setup hands over, so
 * the tests can fire its callbacks by hand and look at the recorded window calls, the exit code
 * and TrayState. The WindowEffects tests build their own application and check the log, the
 * scripts sent to the page and the stored theme.
 */
#include "app/app_setup/tray.hpp"

#include <gtest/gtest.h>

#include "app/app_setup/window_effects.hpp"
#include "app/logging/sink.hpp"
#include "app/shell/test_app.hpp"

namespace lorvix::tray {
namespace {

using shell::testing::TestApp;
using shell::tray::ButtonState;
using shell::tray::MouseButton;
using shell::tray::TrayIconEvent;

// Refuses with the given text when refuse is set, and then leaves built empty; otherwise it keeps
// the spec for the test to use.
struct RecordingTray final : shell::tray::Backend {
  std::optional<std::string> refuse;
  std::optional<shell::tray::TrayIconSpec> built;
  Result<std::shared_ptr<void>, shell::Error> build(shell::tray::TrayIconSpec spec) override {
    if (refuse) return fail(shell::Error{*refuse});
    built = std::move(spec);
    // A stand-alone object serves as the icon's owner; the tests never look into it.
    return std::shared_ptr<void>(std::make_shared<int>(0));
  }
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window starts hidden, the state from which the tray has to bring it back.
    app.add_window("main").visible = false;
    // Needed before on_shown fires: setup does not create this state, and active() dereferences it
    // unchecked.
    app.states().emplace<TrayState>();
  }
  bool active() { return app.states().find<TrayState>()->active.load(); }

  TestApp app{config::build_context()};
  RecordingTray backend;
};

// The tray is up only while the icon is shown: a desktop without a tray
// host shows nothing, and closing must not hide the window into it.
TEST_F(Tray, BuildsTheIconWithItsMenuAndIsUpWhileItIsShown) {
  ASSERT_TRUE(setup(app, backend));
  // A successful build alone does not count as shown; only the backend's report through on_shown
  // does.
  EXPECT_FALSE(active());
  const auto& spec = *backend.built;
  spec.on_shown(true);
  EXPECT_TRUE(active());
  spec.on_shown(false);
  EXPECT_FALSE(active());
  EXPECT_EQ(spec.tooltip, "Lorvix");
  EXPECT_FALSE(spec.menu_on_left_click);
  ASSERT_EQ(spec.menu.size(), 2u);
  EXPECT_EQ(spec.menu[0].id, "tray-show");
  EXPECT_EQ(spec.menu[0].label, "显示主窗口");
  EXPECT_EQ(spec.menu[1].id, "tray-quit");
  EXPECT_EQ(spec.menu[1].label, "退出");
  EXPECT_EQ(spec.icon.rgba, app.context().default_icon.rgba);
  EXPECT_EQ(spec.icon.width, 32u);
}

TEST_F(Tray, NoIconOrARefusedIconLeavesNoTray) {
  backend.refuse = "no StatusNotifier host";
  auto refused = setup(app, backend);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no StatusNotifier host");
  EXPECT_FALSE(active());

  config::ApplicationContext bare = config::build_context();
  // An empty icon has no pixels, so setup fails before it calls the backend.
  bare.default_icon = {};
  TestApp without_icon(std::move(bare));
  without_icon.states().emplace<TrayState>();
  // Lets the backend accept again, so the failure that follows can come only from the missing
  // icon.
  backend.refuse.reset();
  auto none = setup(without_icon, backend);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), shell::Error{"default_window_icon 未设置，托盘图标无法初始化"});
  EXPECT_FALSE(backend.built);
  EXPECT_FALSE(without_icon.states().find<TrayState>()->active.load());
}

TEST_F(Tray, HandlersShowTheWindowOrQuit) {
  ASSERT_TRUE(setup(app, backend));
  auto& main = *app.windows["main"];
  const auto& spec = *backend.built;

  // Only a completed left click shows the window.
  for (TrayIconEvent ignored : {TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Down},
                                TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Right, ButtonState::Up},
                                TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up},
                                TrayIconEvent{TrayIconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up},
                                TrayIconEvent{TrayIconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up}})
    spec.on_tray_icon_event(ignored);
  EXPECT_TRUE(main.calls.empty());
  spec.on_tray_icon_event(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  // The check directly after the event relies on the test application having run the posted task
  // by then.
  EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));

  main.calls.clear();
  // Item ids are compared exactly: another case, a trailing space or an unknown id does nothing.
  for (const char* other : {"Tray-Show", "tray-show ", "other-menu-item"}) spec.on_menu_event(other);
  EXPECT_TRUE(main.calls.empty());
  EXPECT_FALSE(app.exit_code);
  spec.on_menu_event("tray-show");
  EXPECT_EQ(main.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  spec.on_menu_event("tray-quit");
  // An unset optional does not equal 0, so this also shows that exit was called.
  EXPECT_EQ(app.exit_code, 0);
}

TEST_F(Tray, ShowingAMissingWindowDoesNothing) {
  app.windows.clear();
  show_main_window(app);  // no crash, nothing to do
  SUCCEED();
}

// Without a display the theme cannot be set and there is no native handle:
// both are warnings, and the page is never marked.
TEST(WindowEffects, FailuresAreLoggedAndThePageIsNotMarked) {
  TestApp app(config::build_context());
  auto& main = app.add_window("main");
  logging::sink::ScopedCapture log;
  window_effects::apply(main, true);
  // apply returns when the material fails, before it sends the marker script.
  EXPECT_TRUE(main.scripts.empty());
  const auto entries = log.entries();
  // Two entries show that a failed theme does not stop the attempt to install the material.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].msg.starts_with("[window_effects] set_theme 失败：")) << entries[0].msg;
  EXPECT_TRUE(entries[1].msg.starts_with("[window_effects] apply_vibrancy 失败：")) << entries[1].msg;
  for (const auto& e : entries) {
    EXPECT_EQ(e.level, "warn");
    EXPECT_EQ(e.target, "lorvix_local_lib::window_effects");
  }
}

TEST(WindowEffects, SyncThemeStoresTheValue) {
  TestApp app(config::build_context());
  app.add_window("main");
  // The deleter does nothing because the application is a local object.
  app.states().manage(std::shared_ptr<shell::App>(&app, [](shell::App*) {}));
  app.states().emplace<window_effects::NativeThemeState>();
  commands::Registry registry;
  window_effects::register_commands(registry);
  auto& theme = *app.states().find<window_effects::NativeThemeState>();

  auto handle = app.handle();
  auto bad = registry.invoke("window_sync_theme", nlohmann::json::object(), handle);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().payload(),
            "invalid args `dark` for command `window_sync_theme`: command window_sync_theme missing required key dark");
  // Tests that the optional is unset; a stored false would fail here, since the optional would
  // then hold a value.
  EXPECT_FALSE(theme.dark);

  auto ok = registry.invoke("window_sync_theme", nlohmann::json{{"dark", true}}, handle);
  // Failures inside apply are only logged, so the command succeeds whatever the native calls
  // return.
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
  EXPECT_EQ(theme.dark, true);
}

}  // namespace
}  // namespace lorvix::tray
