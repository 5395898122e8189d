// The tray on libayatana-appindicator. The indicator type is subclassed only
// to make its fallback icon (used while no StatusNotifier host is on the
// session bus) ours: with the tooltip, a left click reported as a click and
// the menu on the secondary click.
#include "app/shell/tray_backend.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include "app/base/os/file.hpp"

namespace lorvix::shell::tray {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIconName = "lorvix-tray";
constexpr const char* kDataKey = "lorvix-tray-icon";

// What the icon needs for its lifetime; owned by the indicator object.
struct IconData {
  TrayIconSpec spec;
  GtkWidget* menu = nullptr;        // a reference we hold
  GdkPixbuf* pixbuf = nullptr;      // a reference we hold
  GDBusConnection* bus = nullptr;   // a reference we hold, or none without a session bus
  ~IconData() {
    if (menu) g_object_unref(menu);
    if (pixbuf) g_object_unref(pixbuf);
    if (bus) g_object_unref(bus);
  }
};

IconData* data_of(gpointer object) { return static_cast<IconData*>(g_object_get_data(G_OBJECT(object), kDataKey)); }

void report(IconData* d, TrayIconEvent e) {
  if (d && d->spec.on_tray_icon_event) d->spec.on_tray_icon_event(e);
}

MouseButton button_of(guint button) {
  switch (button) {
    case 1: return MouseButton::Left;
    case 2: return MouseButton::Middle;
    default: return MouseButton::Right;
  }
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)
    report(data_of(self), TrayIconEvent{kind, button_of(event->button), ButtonState::Down});
  return FALSE;
}

gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  report(data_of(self), TrayIconEvent{TrayIconEvent::Kind::Click, button_of(event->button), ButtonState::Up});
  return FALSE;
}

void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer self) {
  IconData* d = data_of(self);
  if (d && d->menu) gtk_menu_popup_at_pointer(GTK_MENU(d->menu), nullptr);
}

void on_activate(GtkStatusIcon*, gpointer self) {
  // A left click already came as a release; only the menu-on-left-click choice acts here.
  IconData* d = data_of(self);
  if (d && d->spec.menu_on_left_click && d->menu) gtk_menu_popup_at_pointer(GTK_MENU(d->menu), nullptr);
}

GtkStatusIcon* make_fallback(AppIndicator* indicator) {
  IconData* d = data_of(indicator);
  if (!d) return nullptr;
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(d->pixbuf);
  gtk_status_icon_set_tooltip_text(icon, d->spec.tooltip.c_str());
  gtk_status_icon_set_title(icon, d->spec.tooltip.c_str());
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_press), indicator);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_release), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), indicator);
  g_signal_connect(icon, "activate", G_CALLBACK(on_activate), indicator);
  gtk_status_icon_set_visible(icon, TRUE);
  return icon;
}

void drop_fallback(AppIndicator*, GtkStatusIcon* icon) {
  if (!icon) return;
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

struct LorvixIndicator {
  AppIndicator parent;
};
struct LorvixIndicatorClass {
  AppIndicatorClass parent_class;
};

GType lorvix_indicator_get_type();
G_DEFINE_TYPE(LorvixIndicator, lorvix_indicator, APP_INDICATOR_TYPE)

void lorvix_indicator_class_init(LorvixIndicatorClass* klass) {
  APP_INDICATOR_CLASS(klass)->fallback = make_fallback;
  APP_INDICATOR_CLASS(klass)->unfallback = drop_fallback;
}
void lorvix_indicator_init(LorvixIndicator*) {}

void on_item(GtkMenuItem*, gpointer data) {
  auto* pair = static_cast<std::pair<IconData*, std::string>*>(data);
  if (pair->first->spec.on_menu_event) pair->first->spec.on_menu_event(pair->second);
}

class IndicatorBackend final : public Backend {
 public:
  IndicatorBackend(fs::path icon_dir, std::string id) : icon_dir_(std::move(icon_dir)), id_(std::move(id)) {}

  Result<std::shared_ptr<void>> build(TrayIconSpec spec) override {
    const config::Icon& icon = spec.icon;
    if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4 || icon.rgba.empty())
      return fail(std::string("图标数据无效"));
    auto data = std::make_unique<IconData>();
    // The pixbuf keeps its own copy of the pixels.
    GdkPixbuf* view = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
    data->pixbuf = gdk_pixbuf_copy(view);
    g_object_unref(view);
    TRY(write_icon(data->pixbuf));

    // The menu; each item reports its id.
    data->menu = gtk_menu_new();
    g_object_ref_sink(data->menu);
    for (const auto& item : spec.menu) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      auto* pair = new std::pair<IconData*, std::string>(data.get(), item.id);  // freed with the item
      g_signal_connect_data(w, "activate", G_CALLBACK(on_item), pair,
                            [](gpointer p, GClosure*) { delete static_cast<std::pair<IconData*, std::string>*>(p); },
                            GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(data->menu), w);
    }
    gtk_widget_show_all(data->menu);
    data->spec = std::move(spec);
    // The indicator fetches the session bus and watches for the tray host
    // separately; when the host's name is seen first (a busy machine), it
    // makes its host proxy without a connection and never registers. With
    // the bus already connected its own fetch completes first.
    data->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

    gpointer indicator = g_object_new(lorvix_indicator_get_type(), "id", id_.c_str(), "category", "ApplicationStatus",
                                      "icon-theme-path", icon_dir_.c_str(), "icon-name", kIconName, nullptr);
    if (!indicator) return fail(std::string("无法创建托盘图标"));
    AppIndicator* ind = APP_INDICATOR(indicator);
    IconData* raw = data.release();
    g_object_set_data_full(G_OBJECT(ind), kDataKey, raw, [](gpointer p) { delete static_cast<IconData*>(p); });
    app_indicator_set_title(ind, raw->spec.tooltip.c_str());
    app_indicator_set_menu(ind, GTK_MENU(raw->menu));
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    return std::shared_ptr<void>(indicator, [](void* p) { g_object_unref(p); });
  }

 private:
  // The tray host reads the picture by name from the icon folder.
  Result<void> write_icon(GdkPixbuf* pixbuf) const {
    std::error_code ec;
    fs::create_directories(icon_dir_, ec);
    if (ec) return fail("创建托盘图标目录失败：" + ec.message());
    gchar* bytes = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", &error, nullptr)) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail("编码托盘图标失败：" + text);
    }
    std::string png(bytes, size);
    g_free(bytes);
    if (auto written = os::atomic_write(icon_dir_ / (std::string(kIconName) + ".png"), png); !written)
      return fail("写托盘图标失败：" + written.error().message);
    return {};
  }

  fs::path icon_dir_;
  std::string id_;
};

}  // namespace

std::shared_ptr<Backend> indicator_backend(fs::path icon_dir, std::string id) {
  return std::make_shared<IndicatorBackend>(std::move(icon_dir), std::move(id));
}

}  // namespace lorvix::shell::tray
