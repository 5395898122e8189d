// The shell's own commands that the interface uses ("plugin:<group>|<name>"):
// application facts, process control, events, dialogs, the clipboard, the
// URL opener, notifications, deep links, and getters of windows and web
// views. The bridge has checked the grant before any of them runs; a granted
// command that is not built here answers that it is not implemented.
// Everything runs on the main thread; replies may come later.
#include <libnotify/notify.h>

#include <mutex>

#include <fmt/format.h>

#include "app/logging/log.hpp"
#include "app/shell/gtk_app.hpp"

namespace lorvix::shell::gtk {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ReplyFn = commands::Registry::ReplyFn;

constexpr std::string_view kLogTarget = "lorvix_local_lib::shell";

// An absent key and a value of another type both give nullopt, so a caller cannot tell the two
// apart. An empty string is still a value.
std::optional<std::string> text_in(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts. An absent key, the number 1 and the string "true" all read as false,
// without an error to the page.
bool flag_in(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// One command in progress. It holds references to the window, the application and the grant and
// lives on the stack of run_shell_command, so a handler that answers later must copy out what it
// needs, at least the reply, before it returns.
struct Call {
  GtkWindowImpl& window;
  GtkApp& app;
  const config::CommandGrant& grant;
  commands::Payload payload;
  json args;  // the payload when it is a JSON object, else {}
  ReplyFn reply;

  // The two forms of ok differ only in what they are given: a json value is wrapped in a Reply
  // here, while a ready Reply passes through. Handlers pass json(nullptr) to say "done, nothing to
  // return".
  void ok(json value) const { reply(commands::Reply(std::move(value))); }
  void ok(commands::Reply value) const { reply(std::move(value)); }
  void error(std::string text) const { reply(fail(commands::Failure{std::move(text)})); }

  std::optional<std::string> text(std::string_view key) const { return text_in(args, key); }

  // The file dialogs and the notification take their settings as one object
  // under "options" ({options: {title, filters, ...}}); {} when absent.
  json options() const {
    // The result is a copy, so it can be searched and kept apart from args. An "options" that is
    // not an object is treated like an absent one, and the dialogs then fall back to their
    // defaults.
    auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : json::object();
  }
};

using Handler = void (*)(Call&);

// Event names the pages may use: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name) {
  // An empty name needs its own test, because the loop below would find no bad character in it and
  // accept it.
  if (name.empty()) return false;
  // The GLib test is ASCII-only and ignores the locale, so the bytes of a UTF-8 letter outside
  // ASCII are refused. "sync:done/2" passes, while "sync done" fails at the space.
  for (char c : name)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// On a bad name this has already sent the error reply, so the caller must just return when it gets
// nullopt. A second reply would answer the same call twice.
std::optional<std::string> event_name(Call& c) {
  auto name = c.text("event");
  if (!name || !valid_event_name(*name)) {
    c.error("invalid event name: letters, digits, '-', '/', ':' and '_' only");
    return std::nullopt;
  }
  return name;
}

// --- application facts and the process

void app_name(Call& c) { c.ok(json(c.app.context().package.name)); }
void app_version(Call& c) { c.ok(json(c.app.context().config.version)); }
void app_identifier(Call& c) { c.ok(json(c.app.context().config.identifier)); }

// The reply goes out before the exit is asked for, since the page would otherwise have no answer
// to its call. Without an integer "code" the process exits with 0; a fraction or a string is
// ignored, not refused.
void process_exit(Call& c) {
  int code = 0;
  if (auto it = c.args.find("code"); it != c.args.end() && it->is_number_integer()) code = it->get<int>();
  c.ok(json(nullptr));
  c.app.exit(code);
}

void process_restart(Call& c) {
  c.ok(json(nullptr));
  c.app.restart();
}

// --- events

void event_listen(Call& c) {
  auto name = event_name(c);
  if (!name) return;
  auto handler = c.args.find("handler");
  // Handler ids are non-negative integers. A negative number, a fraction or a string fails the
  // unsigned test and is refused before the hub sees it.
  if (handler == c.args.end() || !handler->is_number_unsigned()) return c.error("listen needs a handler id");
  c.app.hub().listen(c.window.label(), *name, handler->get<std::uint64_t>());
  // The handler id is sent back as the id of the listener. The page later returns this same number
  // as "eventId", and event_unlisten gives it to the hub along with the same window label and
  // event name.
  c.ok(*handler);
}

void event_unlisten(Call& c) {
  auto name = event_name(c);
  if (!name) return;
  auto id = c.args.find("eventId");
  if (id == c.args.end() || !id->is_number_unsigned()) return c.error("unlisten needs the listener's eventId");
  // The label is that of the calling window, so a page names only the event and the id, and cannot
  // pass another window's label here.
  c.app.hub().unlisten(c.window.label(), *name, id->get<std::uint64_t>());
  c.ok(json(nullptr));
}

// A missing payload becomes JSON null, so that listeners get a value in either case.
json payload_of(const Call& c) {
  auto it = c.args.find("payload");
  return it == c.args.end() ? json(nullptr) : *it;
}

void event_emit(Call& c) {
  auto name = event_name(c);
  if (!name) return;
  // The sender is the window the call came from, whatever the payload says.
  c.app.page_emitted(c.window.label(), *name, payload_of(c), std::nullopt);
  c.ok(json(nullptr));
}

// Differs from event_emit in the last argument to page_emitted: there it is nullopt, here it is
// the label of the target.
void event_emit_to(Call& c) {
  auto name = event_name(c);
  if (!name) return;
  // The target may be a plain string or an object that carries a label: "main" and {"label":
  // "main"} both give main. The object form is looked at only if the string form did not match,
  // and its label is checked to be a string before it is read.
  std::optional<std::string> target = c.text("target");
  if (auto it = c.args.find("target"); !target && it != c.args.end() && it->is_object() && it->contains("label") &&
                                        (*it)["label"].is_string())
    target = (*it)["label"].get<std::string>();
  if (!target) return c.error("emit_to needs a target window label");
  c.app.page_emitted(c.window.label(), *name, payload_of(c), target);
  c.ok(json(nullptr));
}

// --- dialogs

GtkWindow* parent_of(Call& c) { return c.window.widget() ? GTK_WINDOW(c.window.widget()) : nullptr; }

// Shows the dialog and returns at once; the answer is sent from the response handler when the user
// acts. The buttons value decides which buttons appear and also which words come back: "YesNo"
// answers Yes or No, "OkCancel" answers Ok or Cancel.
void dialog_message(Call& c) {
  const std::string message = c.text("message").value_or("");
  const std::string kind = c.text("kind").value_or("info");
  const std::string buttons = c.text("buttons").value_or("Ok");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  // The text goes in through "%s" because this argument is a printf format: a message such as "50%
  // done" would otherwise be read as a conversion. No stock buttons are asked for, since the
  // labels are added by hand below.
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(c), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             message.c_str());
  if (auto title = c.text("title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  // The labels follow the button set unless the page gives its own. For the sets that begin with
  // "Yes" the OK button is the yes button and the cancel button is the no button.
  const std::string ok_label = c.text("okLabel").value_or(buttons.starts_with("Yes") ? "是" : "确定");
  const std::string cancel_label = c.text("cancelLabel").value_or(buttons.starts_with("Yes") ? "否" : "取消");
  if (buttons == "OkCancel" || buttons == "YesNo" || buttons == "YesNoCancel")
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  // In the three-button set GTK_RESPONSE_CANCEL already means "no", so the real cancel button gets
  // GTK_RESPONSE_REJECT to stay distinct in the handler.
  if (buttons == "YesNoCancel") gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  // What the response handler needs after the Call is gone. It hangs on the dialog as object data,
  // so its life ends with the dialog and no other code has to delete it.
  struct Pending {
    ReplyFn reply;
    bool yes_no;
  };
  auto* pending = new Pending{c.reply, buttons.starts_with("Yes")};  // freed with the dialog
  g_object_set_data_full(G_OBJECT(dialog), "lorvix-pending", pending,
                         [](gpointer p) { delete static_cast<Pending*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     auto* p = static_cast<Pending*>(g_object_get_data(G_OBJECT(d), "lorvix-pending"));
                     // Cancel is the starting answer because it covers the responses not named
                     // below: the third button, and closing the dialog by Escape or the window
                     // frame. With "YesNoCancel", OK gives Yes, CANCEL gives No and REJECT stays
                     // Cancel; a closed "YesNo" dialog also answers Cancel.
                     std::string answer = "Cancel";
                     if (response == GTK_RESPONSE_OK) answer = p->yes_no ? "Yes" : "Ok";
                     else if (response == GTK_RESPONSE_CANCEL) answer = p->yes_no ? "No" : "Cancel";
                     // The reply is moved out first because destroying the dialog frees the
                     // Pending it sits in. After the destroy call p must not be touched.
                     auto reply = std::move(p->reply);
                     gtk_widget_destroy(GTK_WIDGET(d));
                     reply(commands::Reply(answer));
                   }),
                   nullptr);
  gtk_widget_show_all(dialog);
}

// Reads the page's filter list leniently: anything but an array gives no filters, entries that are
// not objects are skipped, and so are extensions that are not strings. A filter without extensions
// is still kept.
std::vector<dialog::FileFilter> filters_of(const json& filters) {
  std::vector<dialog::FileFilter> out;
  if (!filters.is_array()) return out;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    dialog::FileFilter filter{.name = f.value("name", std::string()), .extensions = {}};
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& ext : f["extensions"])
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
    out.push_back(std::move(filter));
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const std::vector<dialog::FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without a dot or a star: "png" becomes the pattern "*.png". A lone "*" stays
    // as it is, since "*.*" would hide files that have no dot in their name.
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, (e == "*" ? std::string("*") : "*." + e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

// Picked paths join the asset scope, so that the page can show them.
void allow_picked(GtkApp& app, const std::string& path) {
  // A refusal is logged and goes no further: the path is still returned to the page, which then
  // may be unable to display the file.
  if (auto r = app.asset_scope().allow(path); !r)
    log::warn(kLogTarget, "[shell] 选中的路径无法加入资源访问范围", {{"path", path}, {"error", r.error()}});
}

// Builds the chooser for files or for a folder but does not show it. The caller owns the returned
// reference and must release it, because a native chooser is not a widget that GTK destroys with
// its parent.
GtkFileChooserNative* new_open_chooser(Call& c, const json& options, GtkFileChooserAction action) {
  const std::string title = text_in(options, "title").value_or("打开");
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent_of(c), action, "打开", "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, flag_in(options, "multiple"));
  // File patterns mean nothing when a folder is picked, so they are left out there. A missing
  // "filters" reads as null, which filters_of turns into an empty list.
  if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) add_filters(chooser, filters_of(options.value("filters", json())));
  // Without a start the chooser would open on its "Recent" list, where a
  // typed path leaves 打开 disabled: the home folder instead.
  const auto start = text_in(options, "defaultPath");
  // The calls with an error code do not throw. A path that cannot be examined counts as one that
  // does not exist, and the chooser opens on the home folder.
  std::error_code ec;
  if (start && !start->empty() && fs::exists(fs::path(*start), ec)) {
    const fs::path p(*start);
    // An existing folder is opened, while an existing file is selected inside its own folder.
    // "/home/u/a.txt" thus opens /home/u with a.txt marked.
    if (fs::is_directory(p, ec)) gtk_file_chooser_set_current_folder(chooser, p.c_str());
    else gtk_file_chooser_set_filename(chooser, p.c_str());
  } else {
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  }
  return native;
}

// Translates the page's options into the SaveFileRequest that new_save_chooser takes, so that this
// command and GtkSaveDialog build their chooser in one place.
GtkFileChooserNative* save_chooser_for(Call& c, const json& options) {
  dialog::SaveFileRequest request{
      .title = text_in(options, "title"), .start_folder = std::nullopt, .file_name = {},
      .filters = filters_of(options.value("filters", json()))};
  if (auto start = text_in(options, "defaultPath"); start && !start->empty()) {
    std::error_code ec;
    const fs::path p(*start);
    // Unlike for opening, the path need not exist. An existing folder becomes the start folder;
    // anything else is split, so "/home/u/report.pdf" gives the folder /home/u and the suggested
    // name report.pdf. A bare "report.pdf" has no parent and sets only the name.
    if (fs::is_directory(p, ec)) {
      request.start_folder = p;
    } else {
      if (p.has_parent_path()) request.start_folder = p.parent_path();
      request.file_name = p.filename().string();
    }
  }
  return new_save_chooser(parent_of(c), request);
}

// Common path of the open and save commands: build the chooser, attach what the answer needs, show
// it and return. The page gets its reply from the response handler, once the chooser has been
// answered.
void file_dialog(Call& c, const json& options, GtkFileChooserAction action) {
  // Saving yields one path, so "multiple" is ignored there. The flag is kept for the handler
  // because it sets the shape of the answer as well as the chooser's behaviour.
  const bool multiple = action != GTK_FILE_CHOOSER_ACTION_SAVE && flag_in(options, "multiple");
  GtkFileChooserNative* native =
      action == GTK_FILE_CHOOSER_ACTION_SAVE ? save_chooser_for(c, options) : new_open_chooser(c, options, action);
  struct Pending {
    GtkApp* app;
    ReplyFn reply;
    bool multiple;
  };
  auto* pending = new Pending{&c.app, c.reply, multiple};  // freed with the dialog
  g_object_set_data_full(G_OBJECT(native), "lorvix-pending", pending,
                         [](gpointer p) { delete static_cast<Pending*>(p); });
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                     auto* p = static_cast<Pending*>(g_object_get_data(G_OBJECT(d), "lorvix-pending"));
                     // The shape of the answer is fixed by the request, not by the number of
                     // picks: with multiple set, one picked file still comes back as ["/a.png"],
                     // without it as "/a.png". Any response but accept leaves null.
                     json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       json paths = json::array();
                       // The list and the strings in it belong to the caller, hence the full free
                       // after the loop. Each path is copied first, and it is admitted to the
                       // asset scope before the reply tells the page about it.
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* n = names; n; n = n->next) {
                         std::string path = static_cast<char*>(n->data);
                         allow_picked(*p->app, path);
                         paths.push_back(std::move(path));
                       }
                       g_slist_free_full(names, g_free);
                       if (p->multiple) answer = std::move(paths);
                       else if (!paths.empty()) answer = paths[0];
                     }
                     // The unref below can free the chooser and the Pending with it, so the reply
                     // is taken out beforehand and called last, when p is no longer used.
                     auto reply = std::move(p->reply);
                     g_object_unref(d);  // the reference made with the dialog
                     reply(commands::Reply(std::move(answer)));
                   }),
                   nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void dialog_open(Call& c) {
  const json options = c.options();
  file_dialog(c, options,
              flag_in(options, "directory") ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
}
void dialog_save(Call& c) { file_dialog(c, c.options(), GTK_FILE_CHOOSER_ACTION_SAVE); }

// --- clipboard

void clipboard_write_image(Call& c) {
  std::vector<std::uint8_t> bytes;
  // The image arrives in one of two ways: as a raw byte payload, whose buffer is taken over
  // without a copy, or as a JSON array of numbers under "image". In the raw case args is {}, so
  // the payload has to be looked at first.
  if (auto* raw = std::get_if<commands::RawBytes>(&c.payload)) {
    bytes = std::move(raw->data);
  } else if (auto it = c.args.find("image"); it != c.args.end() && it->is_array()) {
    for (const auto& b : *it) {
      // The range is tested on the full number before it is narrowed: 256 cast to a byte would
      // become 0 and quietly damage the image.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return c.error("image bytes must be 0 to 255");
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
  } else {
    return c.error("write_image needs the image's bytes");
  }
  // The bytes are an encoded image file, not pixels; the loader works out the format from the
  // content. Closing is part of decoding: it tells the loader that no more data comes, and a
  // cut-off file may only be reported at that point.
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error))
    return c.error("the image could not be read: " + error_text(error));
  // The pixbuf belongs to the loader and is not freed here. The clipboard call takes what it needs
  // from it, so the loader may go when the function ends.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return c.error("the image could not be read");
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  c.ok(json(nullptr));
}

// --- the URL opener, under its grant's scope

void opener_open_url(Call& c) {
  auto url = c.text("url");
  if (!url) return c.error("open_url needs a url");
  // Being granted the command is not enough: the grant must also name a URL scope that permits
  // this address. A grant without a scope id, or an id with no scope behind it, leaves the pointer
  // null, and then no address is opened.
  const config::UrlScope* scope = c.grant.scope_id ? c.app.context().access->url_scope(*c.grant.scope_id) : nullptr;
  if (!scope || !scope->permits(*url)) {
    log::warn(kLogTarget, "[opener] 拒绝打开范围之外的地址", {{"url", *url}});
    return c.error(fmt::format("Not allowed to open url {}", *url));
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error))
    return c.error(fmt::format("Failed to open url {}: {}", *url, error_text(error)));
  c.ok(json(nullptr));
}

// --- notifications: the permission is always granted on this platform

void notification_granted(Call& c) { c.ok(json(true)); }
void notification_state(Call& c) { c.ok(json("granted")); }

// Copies the texts out of the call and hands the work to the pool; the reply is sent from there
// once the notification has been shown or has failed.
void notification_notify(Call& c) {
  const json options = c.options();
  const std::string title = options.value("title", std::string());
  const std::string body = options.value("body", std::string());
  const std::string icon = options.value("icon", std::string());
  const std::string app_name = c.app.context().package.name;
  // libnotify talks to the notification server synchronously: off the main thread.
  auto reply = c.reply;
  // The job captures by value because the Call is gone by the time it runs. If the pool refuses
  // the job, the copy inside it is dropped uncalled, and the error at the end is the one reply.
  const bool queued = commands::ensure_runtime(c.app.states()).submit([=] {
    static std::mutex mutex;
    // Several pool threads may get here together. The lock covers both the check and the one-time
    // initialisation of libnotify, and keeps the notifications in single file.
    std::lock_guard lock(mutex);
    if (!notify_is_initted() && !notify_init(app_name.c_str())) {
      reply(fail(commands::Failure{std::string("notifications are not available")}));
      return;
    }
    // An empty body or icon is passed as null, which libnotify takes as "none".
    GObjectPtr<NotifyNotification> n(
        notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), icon.empty() ? nullptr : icon.c_str()));
    GError* error = nullptr;
    if (!notify_notification_show(n.get(), &error)) {
      reply(fail(commands::Failure{"the notification was not shown: " + error_text(error)}));
      return;
    }
    reply(commands::Reply(nullptr));
  });
  if (!queued) c.error("the application is shutting down");
}

// --- the updater: every call blocks (network, disk), so it runs on the pool

void updater_command(Call& c, std::string_view name) {
  GtkApp* app = &c.app;
  auto reply = c.reply;
  // The name arrives as a view into a string that the caller owns, so the job keeps its own
  // std::string. The arguments are copied for the same reason.
  auto run = [app, reply, command = std::string(name), args = c.args] {
    // Progress events go to the window labelled "main", whichever window made the call. They are
    // written out and parsed again to turn the json into the ordered_json that emit_to is given.
    auto to_main = [app](json event) {
      app->emit_to("main", updater::kDownloadEvent, nlohmann::ordered_json::parse(event.dump()));
    };
    auto r = app->updater().run(command, args, to_main);
    if (!r) return reply(fail(commands::Failure{std::move(r).error()}));
    reply(commands::Reply(std::move(*r)));
  };
  if (!commands::ensure_runtime(c.app.states()).submit(std::move(run))) c.error("the application is shutting down");
}

// --- deep links

void deep_link_current(Call& c) {
  deep_link::DeepLinks* links = c.app.deep_links();
  if (!links) return c.ok(json(nullptr));
  auto current = links->get_current();
  if (!current) return c.error(std::move(current).error().message);
  if (!*current) return c.ok(json(nullptr));
  json urls = json::array();
  for (const auto& u : **current) urls.push_back(u.href);
  c.ok(std::move(urls));
}

// --- windows and web views (read-only, and the maximise toggle)

GtkWindowImpl* target_window(Call& c) {
  const std::string label = c.text("label").value_or(c.window.label());
  GtkWindowImpl* w = c.app.window_impl(label);
  if (!w || !w->widget()) {
    c.error(fmt::format("window not found: {}", label));
    return nullptr;
  }
  return w;
}

// Before the widget is realised it has no GdkWindow; the empty state then makes the minimised,
// fullscreen and on-top getters answer false.
GdkWindowState state_of(GtkWindowImpl& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.widget());
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

json size_json(int width, int height) { return json{{"width", width}, {"height", height}}; }
json point_json(int x, int y) { return json{{"x", x}, {"y", y}}; }

// GDK measures monitors in application pixels, while the page is given device pixels. A 1920 by
// 1080 monitor at scale 2 is reported as 3840 by 2160, and its position is multiplied in the same
// way. A null monitor becomes JSON null.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"size", size_json(g.width * scale, g.height * scale)},
              {"position", point_json(g.x * scale, g.y * scale)},
              {"scaleFactor", scale}};
}

// Finds the window, runs the getter on it and replies with the result. The getter runs before this
// returns, which is why the lambdas below may capture local variables by reference.
template <class F>
void window_getter(Call& c, F&& get) {
  if (GtkWindowImpl* w = target_window(c)) c.ok(json(get(*w)));
}

// Tries the names in turn, and each branch that matches returns after one reply. A new getter must
// do the same, or the call would run on to the "not implemented" error at the end. Sizes and
// positions of windows are multiplied by the window's scale factor to give device pixels.
void window_command(Call& c, std::string_view name) {
  auto gw = [](GtkWindowImpl& w) { return GTK_WINDOW(w.widget()); };
  auto scale = [](GtkWindowImpl& w) { return gtk_widget_get_scale_factor(w.widget()); };
  GdkDisplay* display = gdk_display_get_default();
  if (name == "title") return window_getter(c, [&](GtkWindowImpl& w) {
      const char* t = gtk_window_get_title(gw(w));
      return std::string(t ? t : "");
    });
  if (name == "inner_size") return window_getter(c, [&](GtkWindowImpl& w) {
      auto [width, height] = w.inner_size();
      return size_json(width * scale(w), height * scale(w));
    });
  if (name == "outer_size") return window_getter(c, [&](GtkWindowImpl& w) {
      GdkRectangle r{};
      // The frame extents include the window manager's decorations, which inner_size leaves out. A
      // window not yet realised keeps the zeroed rectangle and reports 0 by 0.
      if (GdkWindow* g = gtk_widget_get_window(w.widget())) gdk_window_get_frame_extents(g, &r);
      return size_json(r.width * scale(w), r.height * scale(w));
    });
  if (name == "inner_position") return window_getter(c, [&](GtkWindowImpl& w) {
      int x = 0, y = 0;
      // The origin is that of the web view's own GdkWindow on the screen, so it leaves out the
      // title bar. Without a view, or before it is realised, the answer is 0, 0.
      if (GdkWindow* g = w.view() ? gtk_widget_get_window(GTK_WIDGET(w.view())) : nullptr) gdk_window_get_origin(g, &x, &y);
      return point_json(x * scale(w), y * scale(w));
    });
  if (name == "outer_position") return window_getter(c, [&](GtkWindowImpl& w) {
      int x = 0, y = 0;
      gtk_window_get_position(gw(w), &x, &y);
      return point_json(x * scale(w), y * scale(w));
    });
  if (name == "scale_factor") return window_getter(c, [&](GtkWindowImpl& w) { return scale(w); });
  if (name == "is_focused") return window_getter(c, [&](GtkWindowImpl& w) { return gtk_window_is_active(gw(w)) != FALSE; });
  if (name == "is_visible") return window_getter(c, [&](GtkWindowImpl& w) { return w.is_visible(); });
  if (name == "is_maximized") return window_getter(c, [&](GtkWindowImpl& w) { return gtk_window_is_maximized(gw(w)) != FALSE; });
  if (name == "is_minimized")
    return window_getter(c, [&](GtkWindowImpl& w) { return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  if (name == "is_fullscreen")
    return window_getter(c, [&](GtkWindowImpl& w) { return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  if (name == "is_always_on_top")
    return window_getter(c, [&](GtkWindowImpl& w) { return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0; });
  // One GTK property answers both names, in line with internal_toggle_maximize, which does not act
  // on a window that cannot be resized.
  if (name == "is_resizable" || name == "is_maximizable")
    return window_getter(c, [&](GtkWindowImpl& w) { return gtk_window_get_resizable(gw(w)) != FALSE; });
  if (name == "is_minimizable") return window_getter(c, [](GtkWindowImpl&) { return true; });
  if (name == "is_decorated") return window_getter(c, [&](GtkWindowImpl& w) { return gtk_window_get_decorated(gw(w)) != FALSE; });
  if (name == "is_closable") return window_getter(c, [&](GtkWindowImpl& w) { return gtk_window_get_deletable(gw(w)) != FALSE; });
  if (name == "is_enabled") return window_getter(c, [&](GtkWindowImpl& w) { return gtk_widget_get_sensitive(w.widget()) != FALSE; });
  // The setting belongs to the whole application, so windows all give the same answer; the label
  // in the call must still name an existing window.
  if (name == "theme") return window_getter(c, [](GtkWindowImpl&) {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return std::string(dark ? "dark" : "light");
    });
  if (name == "get_all_windows") return c.ok(json(c.app.window_labels()));
  if (name == "internal_toggle_maximize") {
    GtkWindowImpl* w = target_window(c);
    if (!w) return;
    // A fixed-size window is left as it is, yet the call still succeeds with null, so the page
    // need not ask first.
    if (gtk_window_get_resizable(gw(*w))) {
      if (gtk_window_is_maximized(gw(*w))) gtk_window_unmaximize(gw(*w));
      else gtk_window_maximize(gw(*w));
    }
    return c.ok(json(nullptr));
  }
  if (name == "current_monitor") return window_getter(c, [&](GtkWindowImpl& w) {
      GdkWindow* g = gtk_widget_get_window(w.widget());
      return g ? monitor_json(gdk_display_get_monitor_at_window(display, g)) : json(nullptr);
    });
  if (name == "primary_monitor") {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // Some display servers name no primary monitor. The first one stands in for it then, and with
    // no monitor at all the answer is null.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return c.ok(monitor_json(m));
  }
  if (name == "available_monitors") {
    json all = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return c.ok(std::move(all));
  }
  if (name == "monitor_from_point") {
    const int x = c.args.value("x", 0), y = c.args.value("y", 0);
    return c.ok(monitor_json(gdk_display_get_monitor_at_point(display, x, y)));
  }
  if (name == "cursor_position") {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &x, &y);
    return c.ok(point_json(x, y));
  }
  c.error(fmt::format("plugin:window|{} is not implemented", name));
}

void webview_command(Call& c, std::string_view name) {
  if (name == "get_all_webviews") {
    json all = json::array();
    // A window holds one web view under the window's own label, so the two fields are equal.
    for (const auto& label : c.app.window_labels()) all.push_back(json{{"label", label}, {"windowLabel", label}});
    return c.ok(std::move(all));
  }
  GtkWindowImpl* w = target_window(c);
  if (!w) return;
  GtkWidget* view = w->view() ? GTK_WIDGET(w->view()) : nullptr;
  if (!view) return c.error("the window has no web view");
  const int scale = gtk_widget_get_scale_factor(view);
  GtkAllocation a;
  // The allocation is relative to the containing window, not to the screen, and in application
  // pixels: a view 800 wide at scale 2 is reported as 1600.
  gtk_widget_get_allocation(view, &a);
  if (name == "webview_position") return c.ok(point_json(a.x * scale, a.y * scale));
  if (name == "webview_size") return c.ok(size_json(a.width * scale, a.height * scale));
  c.error(fmt::format("plugin:webview|{} is not implemented", name));
}

// Built on first use and never changed. The keys are views of string literals, which outlive the
// map; a key made from a temporary string would dangle. Commands that start with the window,
// webview or updater prefix are not listed, as run_shell_command sends them on by prefix.
const std::map<std::string_view, Handler>& handlers() {
  static const std::map<std::string_view, Handler> table = {
      {"plugin:app|name", app_name},
      {"plugin:app|version", app_version},
      {"plugin:app|identifier", app_identifier},
      {"plugin:process|exit", process_exit},
      {"plugin:process|restart", process_restart},
      {"plugin:event|listen", event_listen},
      {"plugin:event|unlisten", event_unlisten},
      {"plugin:event|emit", event_emit},
      {"plugin:event|emit_to", event_emit_to},
      {"plugin:dialog|message", dialog_message},
      {"plugin:dialog|open", dialog_open},
      {"plugin:dialog|save", dialog_save},
      {"plugin:clipboard-manager|write_image", clipboard_write_image},
      {"plugin:opener|open_url", opener_open_url},
      {"plugin:notification|is_permission_granted", notification_granted},
      {"plugin:notification|request_permission", notification_state},
      {"plugin:notification|permission_state", notification_state},
      {"plugin:notification|check_permissions", notification_state},
      {"plugin:notification|notify", notification_notify},
      {"plugin:deep-link|get_current", deep_link_current},
  };
  return table;
}

}  // namespace

// Used by the page's save command and by GtkSaveDialog. It only builds the chooser: the caller
// connects the response, shows it and releases the reference.
GtkFileChooserNative* new_save_chooser(GtkWindow* parent, const dialog::SaveFileRequest& request) {
  const std::string title = request.title.value_or("保存");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, request.filters);
  if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  // This sets a suggested name for a file that may not exist yet, where the open chooser's
  // set_filename selects one on disk.
  if (!request.file_name.empty()) gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
  return native;
}

// GTK gives null when the chosen place has no local path, such as some network locations, and that
// becomes an error instead of an empty path. The returned string is owned here and freed by the
// wrapper.
Result<fs::path, Error> chosen_file(GtkFileChooser* chooser) {
  GChars name(gtk_file_chooser_get_filename(chooser));
  if (!name) return fail(Error{"所选位置不是本地文件路径"});
  return fs::path(name.get());
}

// The first answer wins. The user's response and close() may both arrive, from different threads,
// and setting a promise twice would throw.
void GtkSaveDialog::Waiter::answer(Answer a) {
  std::lock_guard lock(mutex);
  if (answered) return;
  answered = true;
  promise.set_value(std::move(a));
}

// Blocks the calling thread until the chooser is answered, and may be called from the main thread
// or another one. A cancelled chooser and a closed GtkSaveDialog both give nullopt; an accepted
// one gives the path or an error.
std::optional<Result<fs::path>> GtkSaveDialog::save_file(const dialog::SaveFileRequest& request) {
  auto waiter = std::make_shared<Waiter>();
  auto answer = waiter->promise.get_future();
  {
    // The closed check and the registration share one lock. Thus close() either finds this waiter
    // and answers it, or this call sees closed_ and returns; it cannot slip in between and wait
    // forever.
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    waiting_.push_back(waiter);
  }
  // The request and the waiter are captured by value, because a posted job may run after close()
  // has already released this call.
  auto show = [this, request, waiter] {
    GtkWindowImpl* impl = app_.window_impl("main");
    GtkWindow* parent = impl && impl->widget() ? GTK_WINDOW(impl->widget()) : nullptr;
    GtkFileChooserNative* native = new_save_chooser(parent, request);
    // The dialog holds its own share of the waiter. A late response, after save_file has returned,
    // still finds a live object, and its answer is dropped there.
    auto* held = new std::shared_ptr<Waiter>(waiter);  // freed with the dialog
    g_object_set_data_full(G_OBJECT(native), "lorvix-waiter", held,
                           [](gpointer p) { delete static_cast<std::shared_ptr<Waiter>*>(p); });
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                       auto* w = static_cast<std::shared_ptr<Waiter>*>(g_object_get_data(G_OBJECT(d), "lorvix-waiter"));
                       Answer a = std::nullopt;
                       // Only an accepted chooser is asked for its file; other responses leave
                       // nullopt, which stands for a cancelled choice.
                       if (response == GTK_RESPONSE_ACCEPT) a = as_text(chosen_file(GTK_FILE_CHOOSER(d)));
                       (*w)->answer(std::move(a));
                       g_object_unref(d);  // the reference made with the dialog
                     }),
                     nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  };
  // Owning the default context means that this is the thread running the main loop. Posting the
  // job and waiting here would deadlock, as the job could not run.
  if (g_main_context_is_owner(g_main_context_default())) {
    // Nobody else would run the loop for the chooser: this thread turns it until the answer.
    show();
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
  } else {
    app_.post(std::move(show));
  }
  Answer result = answer.get();
  std::lock_guard lock(mutex_);
  std::erase(waiting_, waiter);
  return result;
}

void GtkSaveDialog::close() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The list is emptied under the lock and answered outside it, so woken callers do not have to
    // wait for the loop before they can take mutex_. Their own erase then finds nothing, which is
    // harmless.
    waiting.swap(waiting_);
  }
  for (auto& w : waiting) w->answer(std::nullopt);
}

void run_shell_command(GtkWindowImpl& w, std::string_view command, const config::CommandGrant& grant,
                       commands::Payload payload, ReplyFn reply) {
  json args = json::object();
  // The arguments are copied out here, before the payload is moved into the Call on the next line.
  // A payload of raw bytes, or JSON that is not an object, leaves args as {}.
  if (auto* j = std::get_if<json>(&payload); j && j->is_object()) args = *j;
  Call c{w, w.app(), grant, std::move(payload), std::move(args), std::move(reply)};
  // Exact names are tried before the prefixes. The numbers cut off the prefix: "plugin:window|"
  // has 14 characters, so "plugin:window|title" reaches window_command as "title".
  if (auto it = handlers().find(command); it != handlers().end()) return it->second(c);
  if (command.starts_with("plugin:window|")) return window_command(c, command.substr(14));
  if (command.starts_with("plugin:webview|")) return webview_command(c, command.substr(15));
  if (command.starts_with("plugin:updater|")) return updater_command(c, command.substr(15));
  c.error(fmt::format("{} is not implemented", command));
}

}  // namespace lorvix::shell::gtk
