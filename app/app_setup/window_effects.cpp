/*
 * Gives a window its native theme and material, and registers the command through which the
 * interface reports its theme. The command first stores the value in NativeThemeState and then
 * calls apply.
 */
#include "app/app_setup/window_effects.hpp"

#include "app/logging/log.hpp"
#include "app/shell/native_window.hpp"

namespace lorvix::window_effects {

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::window_effects";

}  // namespace

void apply(shell::Window& window, bool dark) {
  // A failed theme is only logged; the material is still tried.
  if (auto themed = shell::native::set_theme(window, dark); !themed)
    log::warn(kLogTarget, "[window_effects] set_theme 失败：" + themed.error().message);
  if (auto material = shell::native::install_material(window); !material) {
    log::warn(kLogTarget, "[window_effects] apply_vibrancy 失败：" + material.error().message);
    // Without the material the page must stay unmarked, or its style would let nothing show
    // through.
    return;
  }
  window.eval(std::string(kMarkerScript), [](Result<std::string, shell::Error> r) {
    if (!r) log::warn(kLogTarget, "[window_effects] native-vibrancy class 注入失败：" + r.error().message);
  });
}

void register_commands(commands::Registry& registry) {
  registry.add("window_sync_theme", commands::Mode::Sync, {"app", "theme", "dark"},
               [](shell::App& app, NativeThemeState& theme, bool dark) -> Result<void, std::string> {
                 shell::Window* window = app.window("main");
                 // Checked before the store, so a failed call leaves the remembered theme alone.
                 if (!window) return fail(std::string("current webview is not a WebviewWindow"));
                 {
                   // Covers the store only; the native calls in apply run without the lock.
                   std::lock_guard lock(theme.mutex);
                   theme.dark = dark;
                 }
                 apply(*window, dark);
                 return {};
               });
}

}  // namespace lorvix::window_effects
