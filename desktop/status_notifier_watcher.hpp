// Test support: a session bus of the test's own (no services to start, so
// nothing but the program and this watcher are on it) and a small
// StatusNotifier watcher with a host (or, as on some desktops, without one),
// as a desktop's tray offers them. It records the items that register and
// clicks their menu entries as a tray host does, through the item's
// exported menu.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/budgets.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scratch.hpp"

namespace lorvix::desktop::testing {

// The budget of a bus or a program answering on it, as GLib takes it.
inline constexpr int kServerStartMs =
    static_cast<int>(std::chrono::milliseconds(test_support::budget::kServerStart).count());

// Its constructor blocks until the daemon has printed its address, so a finished object can be
// handed straight to a watcher or a program through address(). The bus lives as long as this
// object, which must therefore outlast whatever connects to it.
class PrivateBus {
 public:
  PrivateBus() {
    std::ofstream(config_.path() / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:tmpdir=" << config_.path().string() << "</listen>"
        << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    test_support::ChildProcess::Options o;
    o.env = {"PATH=/usr/bin:/bin"};
    // The daemon is told to print its address on descriptor 3, so the launch relies on the write
    // end of the pipe arriving there.
    o.keep_fd = fds[1];
    daemon_ = std::make_unique<test_support::ChildProcess>(
        "dbus-daemon",
        std::vector<std::string>{"--config-file=" + (config_.path() / "bus.conf").string(), "--nofork",
                                 "--print-address=3"},
        o);
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    // Reads one byte at a time and stops at the newline that ends the address. A daemon that exits
    // early closes its end, so read returns 0 and the loop ends. This needs the parent's own copy
    // of the write end closed first; otherwise the pipe would stay open and poll would wait out
    // its limit. That limit applies to each byte, not to the whole address.
    while (::poll(&p, 1, kServerStartMs) == 1) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      address_ += c;
    }
    ::close(fds[0]);
  }
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  test_support::TempDir config_;
  // Declared after config_, so it is destroyed first: the daemon's handle goes before the folder
  // that holds its configuration and socket.
  std::unique_ptr<test_support::ChildProcess> daemon_;
  std::string address_;
};

// Two threads share this object. thread_ runs the main loop that serves on_call and on_get, while
// the test's thread calls the public methods, which send blocking requests over the same
// connection. items_ is what both touch while the loop runs, hence mutex_. The constructor returns
// only after the connection attempt and the export are over, so check ok() before using the rest.
class StatusNotifierWatcher {
 public:
  struct Item {
    std::string sender;  // the item's unique bus name
    std::string path;    // its object path
  };

  // `with_host`: whether a host draws the items it takes (the watcher's
  // IsStatusNotifierHostRegistered).
  explicit StatusNotifierWatcher(const std::string& address, bool with_host = true) : with_host_(with_host) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex m;
    std::condition_variable ready;
    bool started = false;
    thread_ = std::thread([&, address] {
      // GDBus delivers calls on an exported object to the context that was the thread's default
      // when the object was registered. The push must therefore come before export_watcher, or the
      // handlers would wait on a context that this loop does not run.
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      // Opens a connection of its own instead of GLib's shared session bus, which would follow the
      // environment. The message bus flag makes GDBus say Hello to the daemon and so obtain a
      // unique name.
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (conn_) export_watcher();
      if (error) g_error_free(error);
      {
        std::lock_guard lock(m);
        started = true;
      }
      ready.notify_one();
      // Runs even when the connection failed, so the destructor can stop and join the thread in
      // the same way. Calls that arrived during the export wait in the context until this point.
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(m);
    // conn_, node_ and owned_ are written before started is set under the lock, so the test's
    // thread can read them afterwards without locking.
    ready.wait(lock, [&] { return started; });
  }
  ~StatusNotifierWatcher() {
    g_main_loop_quit(loop_);
    // The join comes before the releases because the handlers use the connection and this object.
    // It cannot be left to the members' destruction either: mutex_ and items_ are declared after
    // thread_ and would go first.
    thread_.join();
    if (conn_) g_object_unref(conn_);
    if (node_) g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // A connection alone is not enough: if the bus refused the watcher's name, programs looking it
  // up would not reach this object.
  bool ok() const { return conn_ != nullptr && owned_; }

  // Looks every 20 ms and returns a copy of the first item that ever registered, also when several
  // have. The list is not consumed, so a second call gives the same item. A limit of zero returns
  // nothing without looking.
  std::optional<Item> wait_for_item(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) return items_.front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // A property of the item's StatusNotifierItem interface (the caller unrefs it), or null.
  GVariant* property(const Item& item, const char* name) {
    GVariant* v = call(item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!v) return nullptr;
    GVariant* inner = nullptr;
    // Get answers with the value boxed in a variant. Unpacking takes a new reference to the inner
    // value, so it outlives the reply released next.
    g_variant_get(v, "(v)", &inner);
    g_variant_unref(v);
    return inner;
  }

  // A property of the item's StatusNotifierItem interface, as text.
  std::string item_property(const Item& item, const char* name) {
    GVariant* inner = property(item, name);
    if (!inner) return {};
    std::string out;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
      out = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    return out;
  }

  // A boolean property of the item; nothing when it has none.
  std::optional<bool> item_flag(const Item& item, const char* name) {
    GVariant* inner = property(item, name);
    if (!inner) return std::nullopt;
    std::optional<bool> out;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(inner) != FALSE;
    g_variant_unref(inner);
    return out;
  }

  // The item's pixmaps: width, height and the ARGB bytes of each.
  struct Pixmap {
    int width = 0, height = 0;
    std::string argb;
  };
  std::vector<Pixmap> item_pixmaps(const Item& item) {
    std::vector<Pixmap> out;
    GVariant* inner = property(item, "IconPixmap");
    if (!inner) return out;
    // Another type yields an empty list, as a missing property does. The byte count is not
    // compared with the size: a 22 by 22 ARGB32 picture should carry 22 * 22 * 4 = 1936 bytes, and
    // a test that cares must check it.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE("a(iiay)"))) {
      for (gsize i = 0; i < g_variant_n_children(inner); ++i) {
        GVariant* entry = g_variant_get_child_value(inner, i);
        GVariant* bytes = g_variant_get_child_value(entry, 2);
        Pixmap p;
        g_variant_get_child(entry, 0, "i", &p.width);
        g_variant_get_child(entry, 1, "i", &p.height);
        gsize n = 0;
        const void* data = g_variant_get_fixed_array(bytes, &n, 1);
        // Copies the bytes, since data points into the variant released below.
        p.argb.assign(static_cast<const char*>(data), n);
        out.push_back(std::move(p));
        g_variant_unref(bytes);
        g_variant_unref(entry);
      }
    }
    g_variant_unref(inner);
    return out;
  }

  // The tray host's primary click on the item.
  bool activate(const Item& item) {
    GVariant* v = call(item.sender, item.path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
    if (v) g_variant_unref(v);
    return v != nullptr;
  }

  // The labels and ids of the top level of the item's menu, in order.
  std::vector<std::pair<int, std::string>> menu(const Item& item) {
    std::vector<std::pair<int, std::string>> out;
    const std::string path = item_property(item, "Menu");
    // Asks for the children of the root entry 0, one level deep; the empty name list requests all
    // properties.
    GVariant* v = call(item.sender, path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
    if (!v) return out;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(v, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      // Each child comes boxed in a variant of its own and has to be opened before its id and
      // properties can be read.
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      std::string text;
      if (g_variant_lookup(props, "label", "&s", &label)) text = label;
      gboolean visible = TRUE;
      // An entry without a visible property counts as visible, the protocol's default; hidden ones
      // are left out, so click() cannot reach them. A separator or other entry without a label
      // stays in the list with an empty text.
      if (!g_variant_lookup(props, "visible", "b", &visible) || visible) out.emplace_back(id, text);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(v);
    return out;
  }

  // Clicks the menu entry with that label, as the tray host does.
  bool click(const Item& item, const std::string& label) {
    // Fetches the layout anew, so the id belongs to the menu as it is now. Labels must match
    // exactly, and the first of two equal ones wins. With entries (1, "Open") and (2, "Quit"),
    // clicking "Quit" sends Event for id 2.
    for (const auto& [id, text] : menu(item)) {
      if (text != label) continue;
      const std::string path = item_property(item, "Menu");
      GVariant* v = call(item.sender, path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
      if (v) g_variant_unref(v);
      return v != nullptr;
    }
    return false;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void export_watcher() {
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierWatcher::on_call, &StatusNotifierWatcher::on_get,
                                                nullptr, {}};
    // The object is exported before the name is requested, so a program that sees the name appear
    // already finds the object behind it.
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kServerStartMs, nullptr,
                                              nullptr);
    if (r) {
      guint reply = 0;
      g_variant_get(r, "(u)", &reply);
      // In the D-Bus protocol, reply 1 means that this connection is now the name's primary owner.
      owned_ = reply == 1;
      g_variant_unref(r);
    }
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<StatusNotifierWatcher*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item may register with an object path or with a bus name. From sender ":1.5",
      // "/tray/item" is kept as that path, while "org.example.Item" gets the default path
      // "/StatusNotifierItem". Either way the sender's unique name is stored as the destination.
      // Registering twice adds two entries.
      std::string path = service && service[0] == '/' ? service : "/StatusNotifierItem";
      std::lock_guard lock(w->mutex_);
      w->items_.push_back(Item{sender, path});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer self) {
    auto* w = static_cast<StatusNotifierWatcher*>(self);
    std::string_view n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(w->with_host_);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // Whatever is not handled above is the item list; GDBus passes on only the properties declared
    // in kXml. Each entry joins name and path, as in ":1.5/StatusNotifierItem".
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(w->mutex_);
    for (const auto& i : w->items_) g_variant_builder_add(&b, "s", (i.sender + i.path).c_str());
    return g_variant_builder_end(&b);
  }

  // The program answers on its main thread, which a loaded machine may keep
  // busy for a while.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params) {
    return g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, kServerStartMs, nullptr, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  bool owned_ = false;
  const bool with_host_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Item> items_;  // guarded by mutex_
};

}  // namespace lorvix::desktop::testing
