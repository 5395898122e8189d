/*
 * Reads and writes the dark-theme preference on the GtkSettings object of the default screen, so a
 * change reaches the whole application and not just the window passed in. The translucent material
 * is refused here for every window.
 */
#include "app/shell/native_window.hpp"

#include <gtk/gtk.h>

namespace lorvix::shell::native {

Result<void, Error> set_theme(Window&, bool dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return fail(Error{"no GTK settings for the default screen"});
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  return {};
}

bool prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  // Without a settings object the initial FALSE stands and the answer is light.
  gboolean dark = FALSE;
  if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

Result<void, Error> install_material(Window&) {
  // The handle is an X11 or Wayland surface here, never an AppKit view.
  if (!gdk_display_get_default()) return fail(Error{"the window has no native handle"});
  return fail(Error{"\"apply_vibrancy()\" is only supported on macOS."});
}

}  // namespace lorvix::shell::native
