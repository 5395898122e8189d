// The tray as a StatusNotifierItem of our own on the session bus: the tray
// host's primary click arrives as Activate (a left click, which shows the
// window instead of opening the menu), and the menu is exported through
// libdbusmenu-glib's server for the secondary click. While no
// StatusNotifierWatcher takes the item (none on the bus, or it refused), an
// icon in the X system tray stands in, which reports its clicks itself. The
// icon counts as shown only while a watcher with a host has taken the item
// or an X tray manager has embedded the stand-in: a desktop without either
// shows nothing, and the window must not hide into it.
#include "app/shell/tray_backend.hpp"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "app/base/os/file.hpp"
#include "app/shell/gtk_app.hpp"

namespace lorvix::shell::tray {

namespace fs = std::filesystem;

namespace {

// Names both the file that write_icon saves, lorvix-tray.png, and the answer to IconName. A host
// joins that answer with IconThemePath to find the picture, so the two must stay in step.
constexpr const char* kIconName = "lorvix-tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Each property listed here needs a branch in property() that returns the same type, and each
// method is answered by on_call. A property added here without a branch reaches the host as an
// unknown-property error.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>"
    "</method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/>"
    "</method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/><signal name='NewStatus'><arg type='s'/></signal>"
    "</interface></node>";

// GDK counts 1 as left, 2 as middle and 3 as right. Higher numbers, such as 8 on a mouse with side
// buttons, come out as Right too.
MouseButton button_of(guint button) {
  switch (button) {
    case 1: return MouseButton::Left;
    case 2: return MouseButton::Middle;
    default: return MouseButton::Right;
  }
}

// The icon, its menu and its place on the bus, for as long as the window
// shell holds it. Main thread only.
class Item {
 public:
  Item(TrayIconSpec spec, GdkPixbuf* pixbuf, std::string id, fs::path icon_dir)
      : spec_(std::move(spec)), pixbuf_(pixbuf), id_(std::move(id)), icon_dir_(std::move(icon_dir)) {
    build_gtk_menu();
  }
  ~Item() {
    spec_.on_shown = nullptr;  // going away is no news for the owner
    g_cancellable_cancel(cancel_.get());
    if (host_signal_id_) g_dbus_connection_signal_unsubscribe(bus_.get(), host_signal_id_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (owner_id_) g_bus_unown_name(owner_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    drop_fallback();
  }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // On the session bus when there is one, else straight to the X tray.
  Result<void, Error> publish() {
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus_) {
      show_fallback();
      return {};
    }
    GError* error = nullptr;
    node_.reset(g_dbus_node_info_new_for_xml(kItemXml, &error));
    if (!node_) return fail(Error{"托盘接口描述无效：" + gtk::error_text(error)});
    static const GDBusInterfaceVTable vtable = {&Item::on_call, &Item::on_get, nullptr, {}};
    // The object goes onto the bus before the name is taken and before the watcher hears of it, so
    // that a host reacting to the registration finds the properties and the menu in place.
    object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, node_->interfaces[0], &vtable, this,
                                                   nullptr, &error);
    if (!object_id_) return fail(Error{"托盘图标无法发布：" + gtk::error_text(error)});
    build_dbus_menu();
    static std::atomic<int> serial{0};
    // The process id and a counter shared by all items keep names apart: process 4242 gets
    // org.kde.StatusNotifierItem-4242-1 for its first item and ...-4242-2 for the next, even if
    // the first is already gone.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    owner_id_ = g_bus_own_name_on_connection(bus_.get(), name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                                             nullptr, nullptr, nullptr);
    watch_id_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Item::on_watcher_up, &Item::on_watcher_gone, this, nullptr);
    return {};
  }

 private:
  struct NodeUnref {
    void operator()(GDBusNodeInfo* n) const { g_dbus_node_info_unref(n); }
  };

  void report(TrayIconEvent e) {
    if (spec_.on_tray_icon_event) spec_.on_tray_icon_event(e);
  }
  void menu_event(const std::string& id) {
    if (spec_.on_menu_event) spec_.on_menu_event(id);
  }
  void popup_menu() {
    if (menu_) gtk_menu_popup_at_pointer(GTK_MENU(menu_.get()), nullptr);
  }
  // Tells the owner when the icon comes into view or leaves it.
  void update_shown() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool now = host_shows_ || (fallback_ && gtk_status_icon_is_embedded(fallback_.get()));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (now == shown_) return;
    // Stored before the owner is called, so that a call back into this item from on_shown finds no
    // change and doesn't report twice.
    shown_ = now;
    if (spec_.on_shown) spec_.on_shown(now);
  }

  // The menu of the X tray and of a host that asks the item to show it.
  void build_gtk_menu() {
    // A new GTK menu starts with a floating reference. Sinking it gives menu_ a reference of its
    // own to release.
    menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
      GtkWidget* w = gtk_menu_item_new_with_label(spec_.menu[i].label.c_str());
      // The entry's position travels as a pointer-sized number, and the handler uses it to look up
      // the id in spec_.menu. Entry 0 is stored as a null pointer and reads back as 0. This holds
      // only while spec_.menu keeps its order and length after construction.
      g_object_set_data(G_OBJECT(w), "lorvix-tray-index", GSIZE_TO_POINTER(i));
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "lorvix-tray-index"));
                         auto* it = static_cast<Item*>(self);
                         it->menu_event(it->spec_.menu[i].id);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), w);
    }
    gtk_widget_show_all(menu_.get());
  }

  // The same entries as a dbusmenu for the tray host to draw.
  void build_dbus_menu() {
    // Follows build_gtk_menu() entry by entry, so a pick in either menu ends in menu_event() with
    // the same id. A change to how entries are made belongs in both.
    root_.reset(dbusmenu_menuitem_new());
    for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, spec_.menu[i].label.c_str());
      g_object_set_data(G_OBJECT(entry), "lorvix-tray-index", GSIZE_TO_POINTER(i));
      g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer self) {
                         auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(mi), "lorvix-tray-index"));
                         auto* it = static_cast<Item*>(self);
                         it->menu_event(it->spec_.menu[i].id);
                       }),
                       this);
      dbusmenu_menuitem_child_append(root_.get(), entry);
      g_object_unref(entry);  // the parent holds it
    }
    // The path must be the one that the Menu property gives out, since that is where the host
    // looks for the entries.
    server_.reset(dbusmenu_server_new(kMenuPath));
    dbusmenu_server_set_root(server_.get(), root_.get());
  }

  // ARGB32 in network byte order, as the protocol carries pixmaps.
  GVariant* pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    const config::Icon& icon = spec_.icon;
    std::string argb(icon.rgba.size(), '\0');
    // Moves alpha from the end of each pixel to the front: the RGBA bytes 10 20 30 FF become FF 10
    // 20 30. The bound takes whole pixels only, so 8 bytes give the steps p = 0 and p = 4.
    for (std::size_t p = 0; p + 3 < icon.rgba.size(); p += 4) {
      argb[p] = static_cast<char>(icon.rgba[p + 3]);
      argb[p + 1] = static_cast<char>(icon.rgba[p]);
      argb[p + 2] = static_cast<char>(icon.rgba[p + 1]);
      argb[p + 3] = static_cast<char>(icon.rgba[p + 2]);
    }
    // Copies the bytes, so the local buffer may go when the function returns. The new value is
    // floating and the builder takes it over through the `@ay` in the format.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon.width), static_cast<gint32>(icon.height), bytes);
    return g_variant_builder_end(&list);
  }

  // Returns a new floating value that GDBus takes over, or null for a name it doesn't know. Title
  // and ToolTip both carry the tooltip text.
  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(id_.c_str());
    if (name == "Title") return g_variant_new_string(spec_.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath") return g_variant_new_string(icon_dir_.c_str());
    if (name == "IconName") return g_variant_new_string(kIconName);
    if (name == "IconPixmap") return pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
      return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
      return g_variant_new_string("");
    // The four parts are icon name, icon pixmaps, title and description. Only the title is filled
    // in, and the empty array still needs its element type spelled out.
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           spec_.tooltip.c_str(), "");
    // Tells the host that the item is there for its menu. A host may still send Activate, so
    // on_call checks the same setting.
    if (name == "ItemIsMenu") return g_variant_new_boolean(spec_.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                          GError** error, gpointer self) {
    // GDBus expects the error to be set whenever the value is null, so the two must go together.
    GVariant* v = static_cast<Item*>(self)->property(name);
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
  }

  // The host's clicks: the primary one is a completed left click, the middle
  // one a middle click; a host that asks for the menu gets the GTK one.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* it = static_cast<Item*>(self);
    const std::string_view m = method;
    // None of the described methods returns a value, so one empty reply fits them all. Scroll gets
    // this reply and has no other effect. The click coordinates go unused, as the GTK menu opens
    // at the pointer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") {
      if (it->spec_.menu_on_left_click) it->popup_menu();
      else it->report(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
    } else if (m == "SecondaryActivate") {
      it->report(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up});
    } else if (m == "ContextMenu") {
      it->popup_menu();
    }
  }

  static void on_watcher_up(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer self) {
    auto* it = static_cast<Item*>(self);
    // Holds the unique name of this watcher process, so later queries go to the process that took
    // the item and not to a successor under the well-known name.
    it->watcher_ = owner;
    // A host that comes or goes after the registration says so.
    if (it->host_signal_id_) g_dbus_connection_signal_unsubscribe(bus, it->host_signal_id_);
    // Subscribed before the registration is sent, so that a host appearing in between isn't
    // missed. A signal that arrives before the reply does nothing, because ask_for_host() waits
    // for registered_; on_registered then asks by itself.
    it->host_signal_id_ = g_dbus_connection_signal_subscribe(
        bus, owner, kWatcherName, nullptr, "/StatusNotifierWatcher", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer self) {
          const std::string_view name = signal;
          // The prefix matches both StatusNotifierHostRegistered and
          // StatusNotifierHostUnregistered. The signal is only a cue to ask again: one host may
          // leave while another stays, so its name can't decide what is shown.
          if (name.starts_with("StatusNotifierHost")) static_cast<Item*>(self)->ask_for_host();
        },
        self, nullptr);
    // Only the bus name is passed. By the protocol, the item is then looked up under that name at
    // /StatusNotifierItem, the path in kItemPath.
    g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", it->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           it->cancel_.get(), &Item::on_registered, self);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    auto* it = static_cast<Item*>(self);
    if (reply) {
      g_variant_unref(reply);
      it->registered_ = true;
      it->drop_fallback();
      it->ask_for_host();
      return;
    }
    // A cancelled call means that the destructor has run and `it` points to freed memory. Nothing
    // may be read through it before this test.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) it->show_fallback();  // the item is gone otherwise
  }

  // A watcher takes items also while no host draws them; it says whether one does.
  void ask_for_host() {
    // Without a registration, a host on the bus says nothing about this icon.
    if (!registered_) return;
    g_dbus_connection_call(
        bus_.get(), watcher_.c_str(), "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
        +[](GObject* bus, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
          if (!reply) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (cancelled) return;
            // A watcher that cannot tell is taken at its word.
            static_cast<Item*>(self)->set_host_shows(true);
            return;
          }
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          // An answer of another type counts as yes, just like a failed query. Unpacking `v` gives
          // a reference of its own, which is why both the value and the reply are released below.
          const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) ? g_variant_get_boolean(value) : true;
          g_variant_unref(value);
          g_variant_unref(reply);
          static_cast<Item*>(self)->set_host_shows(host);
        },
        this);
  }
  void set_host_shows(bool host) {
    host_shows_ = host;
    update_shown();
  }

  static void on_watcher_gone(GDBusConnection*, const gchar*, gpointer self) {
    auto* it = static_cast<Item*>(self);
    it->registered_ = false;
    it->host_shows_ = false;
    it->show_fallback();
    it->update_shown();
  }

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS

  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
    // GDK sends a double click as press, release, press, double press, release. The owner thus
    // gets Click down, Click up, Click down, DoubleClick down, Click up. A triple press passes
    // neither test and is dropped.
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)
      static_cast<Item*>(self)->report(TrayIconEvent{kind, button_of(event->button), ButtonState::Down});
    // Returning FALSE lets GTK go on with its own handling of the press, which emits popup-menu
    // and activate. With TRUE neither would come and the menu would not open.
    return FALSE;
  }
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    static_cast<Item*>(self)->report(TrayIconEvent{TrayIconEvent::Kind::Click, button_of(event->button), ButtonState::Up});
    return FALSE;
  }
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer self) { static_cast<Item*>(self)->popup_menu(); }
  static void on_status_activate(GtkStatusIcon*, gpointer self) {
    // A left click already came as a release; only the menu-on-left-click choice acts here.
    auto* it = static_cast<Item*>(self);
    if (it->spec_.menu_on_left_click) it->popup_menu();
  }

  void show_fallback() {
    // Several paths lead here: no bus, a refused registration and a lost watcher. They can follow
    // one another, and a second icon must not join the first.
    if (fallback_) return;
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf_.get());
    gtk_status_icon_set_tooltip_text(icon, spec_.tooltip.c_str());
    gtk_status_icon_set_title(icon, spec_.tooltip.c_str());
    g_signal_connect(icon, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup), this);
    g_signal_connect(icon, "activate", G_CALLBACK(on_status_activate), this);
    g_signal_connect(icon, "notify::embedded",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) { static_cast<Item*>(self)->update_shown(); }),
                     this);
    gtk_status_icon_set_visible(icon, TRUE);
    fallback_.reset(icon);
  }

  void drop_fallback() {
    if (!fallback_) return;
    // Disconnected before hiding, so that a change of `embedded` caused by the hiding doesn't call
    // back into the item. The one update_shown() at the end then works from the final state.
    g_signal_handlers_disconnect_by_data(fallback_.get(), this);
    gtk_status_icon_set_visible(fallback_.get(), FALSE);
    fallback_.reset();
    update_shown();
  }

  G_GNUC_END_IGNORE_DEPRECATIONS

  TrayIconSpec spec_;
  gtk::GObjectPtr<GdkPixbuf> pixbuf_;
  std::string id_;
  fs::path icon_dir_;
  gtk::GObjectPtr<GtkWidget> menu_;
  // Null when there is no session bus. The ids below then stay 0, so the destructor makes no call
  // on it.
  gtk::GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<GDBusNodeInfo, NodeUnref> node_;
  gtk::GObjectPtr<DbusmenuMenuitem> root_;
  gtk::GObjectPtr<DbusmenuServer> server_;
  // One token for all asynchronous calls of the item. It is cancelled only in the destructor,
  // since a cancelled token would also stop later calls.
  gtk::GObjectPtr<GCancellable> cancel_{g_cancellable_new()};
  gtk::GObjectPtr<GtkStatusIcon> fallback_;
  std::string name_;
  std::string watcher_;      // the watcher's unique name while it is up
  bool registered_ = false;  // the watcher took the item
  bool host_shows_ = false;  // ... and a host draws it
  bool shown_ = false;       // as last told to on_shown
  // In this id and the three after it, 0 means that the step has not been done; GLib doesn't hand
  // out 0 for a success. The destructor relies on this to undo a publish() that stopped halfway.
  guint object_id_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  guint host_signal_id_ = 0;
};

class StatusNotifierBackend final : public Backend {
 public:
  StatusNotifierBackend(fs::path icon_dir, std::string id) : icon_dir_(std::move(icon_dir)), id_(std::move(id)) {}

  Result<std::shared_ptr<void>, Error> build(TrayIconSpec spec) override {
    const config::Icon& icon = spec.icon;
    // A 32 by 32 icon must bring 32 * 32 * 4 = 4096 bytes. Starting with size_t keeps the product
    // from being worked out in a narrower type. The check for empty data catches an icon of 0 by
    // 0, whose size of 0 would match.
    if (icon.rgba.size() != std::size_t{icon.width} * icon.height * 4 || icon.rgba.empty())
      return fail(Error{"图标数据无效"});
    // The pixbuf keeps its own copy of the pixels.
    gtk::GObjectPtr<GdkPixbuf> view(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4), nullptr, nullptr));
    // The view only borrows the pixels inside `spec`, which is moved into the item below. The copy
    // stays valid whatever becomes of that buffer.
    GdkPixbuf* pixbuf = gdk_pixbuf_copy(view.get());
    // The picture is on disk before the item is published, so a host can load it by name at once.
    // On failure no item owns the pixbuf yet, so it is released by hand.
    if (auto written = write_icon(pixbuf); !written) {
      g_object_unref(pixbuf);
      return fail(std::move(written).error());
    }
    auto item = std::make_shared<Item>(std::move(spec), pixbuf, id_, icon_dir_);
    // If this fails, the item is dropped on the way out and its destructor takes back the steps
    // that had succeeded.
    TRY(item->publish());
    // The caller gets an untyped handle, but the shared pointer still runs ~Item. Letting go of
    // the last copy is what removes the icon.
    return std::shared_ptr<void>(std::move(item));
  }

 private:
  // A host that draws icons by name reads the picture from the icon folder.
  Result<void, Error> write_icon(GdkPixbuf* pixbuf) const {
    std::error_code ec;
    // A folder that already exists is no error here, so building again is fine.
    fs::create_directories(icon_dir_, ec);
    if (ec) return fail(Error{"创建托盘图标目录失败：" + ec.message()});
    gchar* bytes = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", &error, nullptr))
      return fail(Error{"编码托盘图标失败：" + gtk::error_text(error)});
    // Copied so that the GLib buffer can be freed before the write, whose early return would
    // otherwise have to free it too.
    std::string png(bytes, size);
    g_free(bytes);
    // The file name is fixed, so each build into the same folder replaces the picture of the one
    // before.
    if (auto written = os::atomic_write(icon_dir_ / (std::string(kIconName) + ".png"), png); !written)
      return fail(Error{"写托盘图标失败：" + written.error().message});
    return {};
  }

  fs::path icon_dir_;
  std::string id_;
};

}  // namespace

// The folder and the id are passed on to every item that the backend builds, so icons made by one
// backend share both.
std::shared_ptr<Backend> status_notifier_backend(fs::path icon_dir, std::string id) {
  return std::make_shared<StatusNotifierBackend>(std::move(icon_dir), std::move(id));
}

}  // namespace lorvix::shell::tray
