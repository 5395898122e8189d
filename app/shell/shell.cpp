// GTK 3 and WebKitGTK 4.1 behind the shell's interfaces: the application,
// its windows and the schemes. The page bridge is in ipc.cpp, the shell's
// own commands in shell_commands.cpp.
#include "app/shell/gtk_app.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/base/os/random.hpp"
#include "app/base/url_opener.hpp"
#include "app/logging/log.hpp"
#include "app/shell/page/page_scripts.hpp"
#include "app/shell/test_hooks.hpp"
#include "app/web/assets/web_assets.hpp"

namespace lorvix::shell {

namespace fs = std::filesystem;

namespace gtk {

// Takes the error over: the message is copied before the GError is freed, so the caller must not
// use or free the pointer afterwards. A null error gives "unknown error".
std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace gtk

namespace {

using namespace gtk;

// A status outside this list, say 302, is still sent with its own number and gets the phrase
// "Unknown".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

}  // namespace

namespace gtk {

// Ends a scheme request with an answer that is complete in memory. The length given to WebKit is
// the exact body size, so an empty body becomes a stream of zero bytes.
void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& resp) {
  // The body is copied into the stream, so the response owns what the web view reads.
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference to the bytes, so ours can be dropped at once.
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(resp.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(resp.status),
                                        std::string(reason_phrase(resp.status)).c_str());
  if (!resp.content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), resp.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : resp.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // Replaced and not appended: a handler that also lists a Content-Type among its headers would
  // otherwise send two, and this way the field wins.
  if (!resp.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", resp.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace gtk

namespace {

constexpr std::string_view kLogTarget = "lorvix_local_lib::shell";

// A JSCValue as JSON text ("undefined" becomes null).
std::string value_json(JSCValue* value) {
  // A null value, or one that cannot be turned into JSON, also reads as null, so callers get
  // parseable text in each case.
  if (!value || jsc_value_is_undefined(value)) return "null";
  GChars text(jsc_value_to_json(value, 0));
  return text ? std::string(text.get()) : "null";
}

// Lower-cased because schemes do not depend on letter case: "MAILTO:x" gives "mailto". Text
// without a colon gives an empty string.
std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(uri.substr(0, colon));
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// Weighs the file name together with at most the first 4096 bytes, so a large file is not scanned
// whole. When GIO has no answer the type falls back to plain binary data.
std::string guess_content_type(const fs::path& path, std::string_view head) {
  gboolean uncertain = FALSE;
  GChars type(g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(head.data()),
                                     std::min<std::size_t>(head.size(), 4096), &uncertain));
  if (!type) return "application/octet-stream";
  GChars mime(g_content_type_get_mime_type(type.get()));
  return mime ? std::string(mime.get()) : "application/octet-stream";
}

}  // namespace

namespace gtk {

GtkWindowImpl::~GtkWindowImpl() = default;

// window_ is null until create() has run and again after on_destroy(). This method and the ones
// below check for that, so calling them on a window whose widgets are gone does nothing.
void GtkWindowImpl::show() {
  if (window_) gtk_widget_show(window_);
}
void GtkWindowImpl::hide() {
  if (window_) gtk_widget_hide(window_);
}
void GtkWindowImpl::unminimize() {
  if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}
void GtkWindowImpl::set_focus() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}
bool GtkWindowImpl::is_visible() const { return window_ && gtk_widget_get_visible(window_); }
// Measures the web view and not the window, so this is the size the page gets to lay itself out
// in; without a view it is 0 by 0.
std::pair<int, int> GtkWindowImpl::inner_size() const {
  if (!view_) return {0, 0};
  return {gtk_widget_get_allocated_width(view_), gtk_widget_get_allocated_height(view_)};
}
void GtkWindowImpl::set_inner_size(int width, int height) {
  if (window_) gtk_window_resize(GTK_WINDOW(window_), width, height);
}
void GtkWindowImpl::close() {
  if (!window_) return;
  // A window never shown has no display window for the toolkit's close
  // request to go to: ask the callback, then destroy it ourselves.
  if (!gtk_widget_get_realized(window_)) {
    if (!app_.close_requested(*this)) gtk_widget_destroy(window_);
    return;
  }
  // GTK answers this with a delete-event, which on_delete() passes to close_requested(). Either
  // way of closing therefore asks the callback once before anything is destroyed.
  gtk_window_close(GTK_WINDOW(window_));
}

std::string GtkWindowImpl::document_url() const {
  const char* uri = view_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_)) : nullptr;
  return uri ? uri : "";
}

// The result arrives as JSON text. When the window is gone, done runs inside this call; otherwise
// it runs later from the main loop, so a caller must cope with both. An empty done is allowed
// here.
void GtkWindowImpl::eval(std::string script, std::function<void(Result<std::string, Error>)> done) {
  if (!view_) {
    if (done) done(fail(Error{"window is gone"}));
    return;
  }
  auto* cb = new std::function<void(Result<std::string, Error>)>(std::move(done));  // freed by the callback
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view_), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string, Error>)>> done(
            static_cast<std::function<void(Result<std::string, Error>)>*>(data));
        GError* error = nullptr;
        GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
        // Nobody wants the result, but the finish call above is still needed to collect it. The
        // error is freed here because error_text(), which would otherwise free it, is not reached.
        if (!*done) {
          if (error) g_error_free(error);
          return;
        }
        if (!value) (*done)(fail(Error{error_text(error)}));
        else (*done)(value_json(value.get()));
      },
      cb);
}

// Starts the script with no callback, so neither its value nor an exception it throws is reported
// to the caller.
void GtkWindowImpl::run_script(const std::string& script) {
  if (view_)
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The text is the body of an async function, so it may use await and hands its value back with
// return: "return 1 + 1" gives "2". A returned promise is settled before done runs. Unlike in
// eval(), done must not be empty, since it is called without a check.
void GtkWindowImpl::call_async(std::string body, std::function<void(Result<std::string, Error>)> done) {
  if (!view_) {
    done(fail(Error{"window is gone"}));
    return;
  }
  auto* cb = new std::function<void(Result<std::string, Error>)>(std::move(done));  // freed by the callback
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(view_), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string, Error>)>> done(
            static_cast<std::function<void(Result<std::string, Error>)>*>(data));
        GError* error = nullptr;
        GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
        if (!value) (*done)(fail(Error{error_text(error)}));
        else (*done)(value_json(value.get()));
      },
      cb);
}

void GtkWindowImpl::snapshot_png(fs::path out, std::function<void(Result<void, Error>)> done) {
  if (!view_) {
    done(fail(Error{"window is gone"}));
    return;
  }
  // The picture arrives after snapshot_png() has returned, so the target path has to travel with
  // the callback.
  struct Pending {
    fs::path out;
    std::function<void(Result<void, Error>)> done;
  };
  auto* pending = new Pending{std::move(out), std::move(done)};  // freed by the callback
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(view_), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          p->done(fail(Error{error_text(error)}));
          return;
        }
        // The status is kept so that the surface can be released before done runs, whether or not
        // the file was written.
        cairo_status_t st = cairo_surface_write_to_png(surface, p->out.c_str());
        cairo_surface_destroy(surface);
        if (st != CAIRO_STATUS_SUCCESS) p->done(fail(Error{cairo_status_to_string(st)}));
        else p->done({});
      },
      pending);
}

namespace {

// The bridge a window's pages get, by the window's grants: the main window's
// own pages the full one; the web import's windows one that may only emit;
// other windows none.
struct BridgeKind {
  // Pages of this origin get the bridge script; build() also uses it to limit a window's own init
  // script.
  std::string origin;
  bool full = false;
};
// The label alone decides: "import-web-1" gets the emit-only bridge for the import pages, while a
// label such as "other" gets nullopt and build() then sets up no message handler. Whoever names a
// window therefore also chooses its grants.
std::optional<BridgeKind> bridge_kind(std::string_view label) {
  if (label == "main") return BridgeKind{std::string(kAppOrigin), true};
  if (label.starts_with("import-web-")) return BridgeKind{"import-web://localhost", false};
  return std::nullopt;
}

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                          const std::optional<std::string>& origin) {
  const std::string pattern = origin ? *origin + "/*" : std::string();
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, origin ? allow : nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager keeps its own reference to the script, so ours ends here.
  webkit_user_script_unref(script);
}

}  // namespace

// The half of window creation that both create() overloads share; window_ must exist already.
// Scripts go into the content manager before the view is made, and signals are connected before
// the address is loaded, so the first document already has its bridge and its events are not
// missed.
void GtkWindowImpl::build(WebKitWebContext* context, const std::string& uri, const std::string& init_script) {
  auto key = os::random_hex(32);
  if (!key) {
    // Without a key no call could be told from a forged one: the page gets no bridge.
    log::error(kLogTarget, "[bridge] 无法生成调用密钥，窗口不提供命令桥", {{"window", label_}});
  } else {
    key_ = std::move(*key);
  }
  content_.reset(webkit_user_content_manager_new());
  const auto kind = bridge_kind(label_);
  // A window without a bridge kind, or one whose key could not be made, gets neither the message
  // handler nor the bridge script, so its pages have nothing to call.
  if (kind && !key_.empty()) {
    const std::string name(bridge::kHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), name.c_str(), nullptr);
    g_signal_connect(content_.get(), ("script-message-with-reply-received::" + name).c_str(),
                     G_CALLBACK(on_script_message), this);
    add_top_frame_script(content_.get(),
                         page::window_script({.key = key_, .origin = kind->origin, .label = label_, .full = kind->full}),
                         kind->origin);
  }
  // Added after the bridge script. It is limited to the bridge's origin when the window has one;
  // otherwise it runs in the top frame of whatever page the window shows.
  if (!init_script.empty())
    add_top_frame_script(content_.get(), init_script, kind ? std::optional(kind->origin) : std::nullopt);

  // Both properties can be set only while the view is being constructed, which is why this uses
  // g_object_new and sets no context or content manager later.
  view_ = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  // Requests for a new window that a user's click still causes are dropped in on_decide_policy().
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  input_ = std::make_unique<InputOrder>(WEBKIT_WEB_VIEW(view_), content_.get());
  // The container takes over the new view's floating reference, so view_ is a borrowed pointer
  // that on_destroy() has to clear.
  gtk_container_add(GTK_CONTAINER(window_), view_);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);

  // Kept for reload_start_page(), which goes back to this address wherever the page has navigated
  // since.
  start_uri_ = uri;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), uri.c_str());
  // This shows the view inside its window; the window itself stays hidden until create() or show()
  // shows it.
  gtk_widget_show(view_);
}

// Joins the query with "?" or, when the start address already has one, with "&": "index.html" and
// "a=b" give "index.html?a=b", while "index.html?x=1" gives "index.html?x=1&a=b". start_uri_
// itself is left unchanged, so repeated reloads do not pile up queries.
void GtkWindowImpl::reload_start_page(std::string_view query) {
  if (!view_) return;
  const std::string uri = fmt::format("{}{}{}", start_uri_, start_uri_.find('?') == std::string::npos ? '?' : '&', query);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), uri.c_str());
}

// Makes a window from the configuration. Size, decorations and visual are set first, then build()
// adds the view, and showing comes last, so the window does not appear half set up.
void GtkWindowImpl::create(const config::WindowSpec& spec, WebKitWebContext* context) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, spec.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(spec.width), static_cast<int>(spec.height));
  // One limit is enough to set the hints, and the absent side counts as 0: a minimum width of 800
  // alone gives 800 by 0.
  if (spec.min_width || spec.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_width.value_or(0));
    hints.min_height = static_cast<int>(spec.min_height.value_or(0));
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(w, spec.resizable);
  gtk_window_set_decorated(w, spec.decorations);
  gtk_window_set_deletable(w, spec.closable);
  gtk_window_set_keep_above(w, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
  if (spec.transparent) {
    // An RGBA visual and no painted background, so that what lies behind shows through.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  const config::Icon& icon = app_.context().default_icon;
  if (!icon.rgba.empty()) {
    // The pixbuf borrows the pixels without copying them and gets no function to free them, so the
    // icon must stay in the application context while the pixbuf is in use. Rows are four bytes
    // per pixel with no padding: an icon 32 pixels wide has rows of 128 bytes.
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                          static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_icon(w, pixbuf.get());
  }

  build(context, fmt::format("{}/{}", kAppOrigin, spec.url), {});
  // The view paints a background of its own, which would cover the transparent window. It can be
  // cleared only now, since build() creates the view.
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &clear);
  }
  // The view registers itself as a drop target. Taking that away keeps GTK from sending it drags,
  // so the drag handlers connected in build() stay silent.
  if (!spec.file_drop) gtk_drag_dest_unset(view_);
  // Maximized and fullscreen are requested before the window is shown, so that it opens in that
  // state instead of jumping to it.
  if (spec.maximized) gtk_window_maximize(w);
  if (spec.fullscreen) gtk_window_fullscreen(w);
  if (spec.visible) {
    gtk_widget_show(window_);
    if (spec.focus) gtk_window_present(w);
  }
}

// Makes a window requested at run time. Here the url is a full address, while the configured
// windows give a path below the application's own origin.
void GtkWindowImpl::create(const WindowOptions& options, WebKitWebContext* context) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  // Must be set before build(), which starts the first load: on_decide_policy() asks this rule
  // about that load already.
  navigation_ = options.navigation;
  build(context, options.url, options.init_script);
  if (options.visible) gtk_widget_show(window_);
}

// TRUE tells GTK that the event is dealt with and the window stays; FALSE lets GTK destroy it,
// which leads to on_destroy().
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  return w->app_.close_requested(*w) ? TRUE : FALSE;
}

// The widgets are going away, so both pointers are cleared before the application hears of it. A
// callback reached from window_destroyed() that calls show() or eval() on this window then meets
// the null checks and not a dead widget.
void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->app_.window_destroyed(*w);
}

// The property changes both when the window gains and when it loses the focus, so the current
// state is read from the window to tell which it was.
void GtkWindowImpl::on_active(GObject* object, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  WindowEvent e{.kind = WindowEvent::Kind::Focus, .focused = gtk_window_is_active(GTK_WINDOW(object)) != FALSE, .paths = {}};
  w->app_.window_event(*w, e);
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // At the commit the new document replaces the old one. Old state is dropped here and not at the
  // end of loading, because by then the new page may have registered listeners, which would be
  // lost.
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (w->input_) w->input_->page_changed();
    w->app_.page_committed(*w);
  }
  if (event == WEBKIT_LOAD_FINISHED) w->app_.page_loaded(*w);
}

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // No commit comes when the process dies, so the input state is reset here as well. This happens
  // before page_died(), which may start a new load in the same view.
  if (w->input_) w->input_->page_changed();
  w->app_.page_died(*w, reason);
}

// Returns TRUE when the decision has been made here and FALSE to leave it to WebKit, which then
// goes ahead. Requests for a new window are dropped whatever their address, so a link with a
// "_blank" target opens nothing.
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    // A window's own rule replaces the application's rule and is not added to it: with navigation_
    // set, navigation_allowed() is not asked.
    const bool allowed = w->navigation_ ? w->navigation_(target) : w->app_.navigation_allowed(target);
    // Asked only about addresses that were refused. A mail link is dropped as a navigation too,
    // but without the warning, since it has been handed on.
    if (!allowed && w->hands_mail_link(action, target)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (!allowed) {
      log::warn(kLogTarget, "[shell] 拒绝导航到应用之外的地址", {{"uri", target}, {"window", w->label_}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// A mail link the user clicked on the interface's own page goes to the
// system's mail handler; a script-made navigation to one stays refused.
bool GtkWindowImpl::hands_mail_link(WebKitNavigationAction* action, std::string_view target) {
  if (label_ != "main" || navigation_ || scheme_of(target) != "mailto") return false;
  // A gesture alone is not enough: a script that changes the location inside a click handler
  // carries one as well, so the navigation must also come from a link that was clicked.
  if (!webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    return false;
  // The mail address never becomes the document, so the view's address is still that of the page
  // holding the link.
  if (bridge::origin_of(document_url()) != bridge::Origin::App) return false;
  auto* state = app_.states().find<url_opener::State>();
  if (!state || !state->opener) return false;
  // The opener waits a moment for its verdict: never on the window's thread.
  commands::ensure_runtime(app_.states())
      .submit([opener = state->opener, url = std::string(target)] {
        // The job carries its own copies of the opener pointer and the address and does not touch
        // the window, which may be closed before the job runs.
        if (auto opened = opener->open(url); !opened)
          log::warn(kLogTarget, "[shell] 无法打开邮件链接", {{"error", opened.error()}});
      });
  // True means that the link was handed on, not that a mail program opened; a failure there only
  // reaches the log.
  return true;
}

// The page learns of files dragged over the window through the shell's
// drag events; the web view's own handling goes on after ours.
gboolean GtkWindowImpl::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  const nlohmann::json position = {{"x", x}, {"y", y}};
  // The first motion of a drag is announced as drag-enter and the following ones as drag-over,
  // until a leave or a drop clears dragging_. The list of paths is empty because the files become
  // known only with the dropped data.
  w->app_.emit_to(w->label_, w->dragging_ ? "shell://drag-over" : "shell://drag-enter",
                  nlohmann::json{{"paths", nlohmann::json::array()}, {"position", position}});
  w->dragging_ = true;
  return FALSE;
}

void GtkWindowImpl::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // A leave that follows no announced drag is swallowed, so the page does not hear of an end
  // without a beginning.
  if (!w->dragging_) return;
  w->dragging_ = false;
  w->app_.emit_to(w->label_, "shell://drag-leave", nlohmann::json::object());
}

void GtkWindowImpl::on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                                 gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Null when the data holds no list of addresses, for example dragged text; nothing is sent to
  // the page then.
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::vector<fs::path> paths;
  for (gchar** u = uris; *u; ++u) {
    // An address that names no local file, such as a web link, gives null and is skipped. If none
    // is left, no drop is reported.
    GChars path(g_filename_from_uri(*u, nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  g_strfreev(uris);
  if (!paths.empty()) w->dropped(std::move(paths), x, y);
}

// Puts the files into the asset scope before telling the page, so that the page can load them as
// soon as it hears of them. A file the scope refuses is logged but stays in both the page's list
// and the window event.
void GtkWindowImpl::dropped(std::vector<fs::path> paths, int x, int y) {
  dragging_ = false;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : paths) {
    // A dropped file may then be shown by the page.
    if (auto r = app_.asset_scope().allow(p); !r)
      log::warn(kLogTarget, "[shell] 拖入的文件无法加入资源访问范围", {{"path", p.string()}, {"error", r.error()}});
    list.push_back(p.string());
  }
  app_.emit_to(label_, "shell://drag-drop", nlohmann::json{{"paths", list}, {"position", {{"x", x}, {"y", y}}}});
  app_.window_event(*this, WindowEvent{.kind = WindowEvent::Kind::FileDrop, .focused = false, .paths = std::move(paths)});
}

namespace {

// Backend events: to the page of the main window only.
class MainWindowSink final : public commands::EventSink {
 public:
  explicit MainWindowSink(App& app) : app_(app) {}
  // The main window is found by its label at each event and not held as a pointer, so this sink
  // does not depend on that window's lifetime.
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    app_.emit_to("main", event, std::move(payload));
  }

 private:
  // Borrowed: the application has to outlive the jobs that emit through this sink, which is why
  // ~GtkApp() stops the runtime first.
  App& app_;
};

}  // namespace

// The identifier is read from context_, because the parameter has been moved from by then. Members
// are initialized in the order of their declaration, so context_ has to be declared before paths_.
GtkApp::GtkApp(config::ApplicationContext context, std::vector<std::string> argv,
               std::unique_ptr<commands::StateRegistry> states, Callbacks callbacks)
    : context_(std::move(context)), argv_(std::move(argv)), states_(std::move(states)),
      callbacks_(std::move(callbacks)), paths_(context_.config.identifier),
      events_(std::make_shared<MainWindowSink>(*this)) {
  // One scope for the pages and the commands that grow it.
  states_->emplace<asset_scope::AssetScope>();
  // A borrowed pointer into the registry: serve_asset(), dropped files and commands all work on
  // this one object.
  scope_ = states_->find<asset_scope::AssetScope>();
  // The commands that ask where to save (the card picture) use the native chooser.
  auto dialogs = std::make_shared<GtkSaveDialog>(*this);
  // The raw pointer is set only when the registry reports that it took this dialog, so the
  // destructor does not close one that is not in use.
  if (states_->manage<dialog::SaveDialog>(dialogs)) save_dialog_ = dialogs.get();
  std::error_code ec;
  // Resolved at the start and kept for restart(): once an update has replaced the file on disk,
  // the link would name the deleted one. If it cannot be read, program_ is empty and run() falls
  // back to the link itself.
  program_ = fs::read_symlink("/proc/self/exe", ec);
  if (ec) program_.clear();
  // Updates come from the build's service into the cache and go over the
  // prefix this program runs from (<prefix>/bin/lorvix-local).
  reconfigure_updater(context_.config.updater());
}

// Replaces the whole updater by a new one, so whatever the old object held is gone after a change
// of settings. Without a cache folder options.cache_dir keeps its default.
void GtkApp::reconfigure_updater(config::UpdaterSettings settings) {
  updater::Options options;
  options.settings = std::move(settings);
  options.current = context_.package.version;
  if (auto cache = paths_.app_cache_dir()) options.cache_dir = *cache / "updates";
  // Two steps up from the program: "/opt/x/bin/lorvix-local" gives the prefix "/opt/x".
  updater_ = std::make_unique<updater::Facility>(std::move(options), program_.parent_path().parent_path());
}

GtkApp::~GtkApp() {
  if (save_dialog_) save_dialog_->close();
  // The pool's last jobs may still emit events or post to the loop: it is
  // stopped while everything they reach still exists.
  if (auto* rt = states_->find<runtime::Runtime>()) rt->shutdown();
  windows_.clear();
  // The single-instance lock is given up after the windows are gone.
  instance_.reset();
}

// Runs fn on the main thread. Called from another thread, it queues fn for the main loop; called
// on the thread that owns the main context, GLib runs it at once, before post() returns. The
// function that deletes the job is called either way.
void GtkApp::post(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));  // freed by the idle callback
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Can be called from another thread, since the fields are touched only inside the posted function.
// Before the main loop runs there is nothing to quit, so a flag is left that makes run() skip the
// loop.
void GtkApp::exit(int code) {
  post([this, code] {
    exit_code_ = code;
    if (looping_) gtk_main_quit();
    else quit_before_loop_ = true;
  });
}

void GtkApp::restart() {
  post([this] {
    // Ends the loop the same way as exit(); this flag then makes run() start the program anew
    // instead of returning.
    restart_ = true;
    exit_code_ = 0;
    if (looping_) gtk_main_quit();
    else quit_before_loop_ = true;
  });
}

void GtkApp::set_deep_links() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the program's path cannot be read, an empty one is passed on and the deep links are still
  // set up.
  deep_links_ = std::make_unique<deep_link::DeepLinks>(context_.config.deep_link_schemes(), argv_,
                                                       ec ? fs::path() : exe);
}

Window* GtkApp::window(std::string_view label) { return window_impl(label); }

GtkWindowImpl* GtkApp::window_impl(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> GtkApp::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Result<void, Error> GtkApp::create_window(WindowOptions options) {
  if (options.label.empty() || windows_.count(options.label))
    return fail(Error{fmt::format("a window labelled {} exists already", options.label)});
  // The web context is made by start_toolkit(); without it a view could not be tied to the
  // registered schemes.
  if (!web_context_) return fail(Error{"the toolkit has not started"});
  auto w = std::make_unique<GtkWindowImpl>(*this, options.label);
  GtkWindowImpl* raw = w.get();
  // Entered in the map before create(), which starts loading: the requests and signals of that
  // load look the window up there by label or by view.
  windows_.emplace(options.label, std::move(w));
  raw->create(options, web_context_.get());
  return {};
}

// Turns the payload into JSON text right away, so the queue holds plain strings. The label is not
// checked here, and the last field, the event's source, is left empty for events from the
// application itself.
void GtkApp::emit_to(std::string_view window, std::string_view event, nlohmann::ordered_json payload) {
  queue_page_event(std::string(window),
                   bridge::PageEvent{std::string(event), bridge::dump(payload), std::nullopt});
}

void GtkApp::page_committed(GtkWindowImpl& w) {
  // A new document: the old one's listeners are gone with it.
  hub_.forget(w.label());
}

// Prepares what windows need and has to succeed before create_window() or run() is called. The web
// context takes its data manager when it is made, and schemes are registered before a view can ask
// for them.
Result<void, Error> GtkApp::start_toolkit() {
  // Unlike gtk_init, the checking form returns when no display can be opened, so the caller gets
  // an error and the process goes on.
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error{"无法连接图形显示（DISPLAY）"});

  // The page's local storage lives in the application's data folder; without
  // one the web view keeps nothing.
  GObjectPtr<WebKitWebsiteDataManager> data;
  auto data_dir = paths_.app_data_dir();
  auto cache_dir = paths_.app_cache_dir();
  // Both folders are needed; if either is missing, the web view runs without any storage on disk.
  if (data_dir && cache_dir) {
    data.reset(webkit_website_data_manager_new("base-data-directory", (*data_dir / "webview").c_str(),
                                               "base-cache-directory", (*cache_dir / "webview").c_str(), nullptr));
  } else {
    data.reset(webkit_website_data_manager_new_ephemeral());
  }
  web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  // The shell's two schemes get empty handlers, because answer() serves them before it looks at
  // the map. They are entered all the same, so that the loop below registers them and
  // navigation_allowed() accepts them.
  for (std::string_view s : {kAppScheme, kAssetScheme}) schemes_.emplace(std::string(s), SchemeHandler{});
  for (const auto& [name, handler] : schemes_) {
    webkit_web_context_register_uri_scheme(web_context_.get(), name.c_str(), on_scheme_request, this, nullptr);
    // Marked as secure so that WebKit treats these pages like ones loaded over HTTPS, and as open
    // to CORS so that a page of one scheme may send requests to another.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  allow_configured_scope();
  return {};
}

void GtkApp::allow_configured_scope() {
  for (const auto& pattern : context_.config.asset_scope.allow) {
    std::string_view p = pattern;
    Result<fs::path, Error> base = fail(Error{"unknown scope variable"});
    if (p.starts_with("$APPCACHE")) {
      base = paths_.app_cache_dir();
      p.remove_prefix(9);
    } else if (p.starts_with("$APPDATA")) {
      base = paths_.app_data_dir();
      p.remove_prefix(8);
    }
    // Only "<folder>/**" patterns are configured: the whole tree below the folder.
    if (!base || !p.ends_with("/**")) {
      log::warn(kLogTarget, "[shell] 无法解析资源访问范围", {{"pattern", pattern}});
      continue;
    }
    p.remove_suffix(3);
    // The leading slash has to go: joining a path with an absolute one would drop the base and
    // allow "/books" instead.
    const fs::path root = p.empty() ? *base : *base / fs::path(std::string(p)).relative_path();
    if (auto r = scope_->allow_tree(root); !r)
      log::warn(kLogTarget, "[shell] 无法加入资源访问范围", {{"pattern", pattern}, {"error", r.error()}});
  }
}

// Goes through all windows, since WebKit hands over the view and not its label. An empty label
// means that the request belongs to no window in the map.
std::string GtkApp::label_of(WebKitWebView* view) const {
  for (const auto& [label, w] : windows_)
    if (w->view() == view) return label;
  return {};
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* request_scheme = webkit_uri_scheme_request_get_scheme(request);
  const char* request_path = webkit_uri_scheme_request_get_path(request);
  // Calls of the page bridge share the application's scheme and are told apart by their path, so
  // they must be caught before serve_app() would look for a file of that name.
  if (request_scheme && request_scheme == kAppScheme && request_path &&
      std::string_view(request_path).starts_with(bridge::kIpcPath)) {
    // The bridge's fetch route answers later, once the command has.
    app->handle_ipc_request(request, app->label_of(webkit_uri_scheme_request_get_web_view(request)));
    return;
  }
  SchemeRequest r;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.uri = uri ? uri : "";
  r.path = path ? path : "";
  r.method = method ? method : "GET";
  r.window_label = app->label_of(webkit_uri_scheme_request_get_web_view(request));
  const char* scheme = webkit_uri_scheme_request_get_scheme(request);
  // The answer is made right here on the main thread, so a scheme handler that takes long holds up
  // the windows as well.
  SchemeResponse resp = app->answer(scheme ? scheme : "", r);

  finish_request(request, resp);
}

// The shell's own schemes come first, because their map entries hold no handler. An unknown
// scheme, or one registered with an empty handler, gets a 404.
SchemeResponse GtkApp::answer(const std::string& scheme, const SchemeRequest& request) {
  if (scheme == kAppScheme) return serve_app(request);
  if (scheme == kAssetScheme) return serve_asset(request);
  auto it = schemes_.find(scheme);
  if (it == schemes_.end() || !it->second) return SchemeResponse{.status = 404, .content_type = "text/plain", .headers = {}, .body = {}};
  return it->second(*this, request);
}

SchemeResponse GtkApp::serve_app(const SchemeRequest& request) {
  web::assets::Response r = web::assets::serve(context_.assets, request.path, context_.config.csp);
  SchemeResponse out{.status = r.status, .content_type = std::move(r.content_type), .headers = {}, .body = std::move(r.body)};
  // The policy is sent only when the asset lookup supplied one for this response.
  if (r.csp) out.headers.emplace_back("Content-Security-Policy", std::move(*r.csp));
  return out;
}

// Serves a local file to the pages, provided the asset scope allows it: 404 for a malformed or
// unreadable path, 403 for one outside the scope. The body of a refusal is the reason as plain
// text.
SchemeResponse GtkApp::serve_asset(const SchemeRequest& request) {
  auto refuse = [](int status, std::string text) {
    return SchemeResponse{.status = status, .content_type = "text/plain; charset=utf-8", .headers = {}, .body = std::move(text)};
  };
  // Gives null for a broken escape such as "%zz" and for an encoded zero byte, which would cut the
  // path short.
  GChars decoded(g_uri_unescape_string(request.path.c_str(), nullptr));
  if (!decoded) return refuse(404, "invalid path");
  std::string path = decoded.get();
  // "asset://localhost/%2Fhome%2F…" decodes to "//home/…".
  while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
  // The scope judges the decoded path, and the file is read by the path it returns, not by the one
  // in the request, so what was checked is also what is opened.
  auto allowed = scope_->resolve(path);
  if (!allowed) {
    log::warn(kLogTarget, "[shell] 资源协议拒绝请求", {{"error", allowed.error()}});
    return refuse(403, allowed.error());
  }
  auto bytes = os::read_regular_file(*allowed);
  if (!bytes) return refuse(404, bytes.error().message);
  SchemeResponse out{.status = 200, .content_type = guess_content_type(*allowed, *bytes), .headers = {}, .body = std::move(*bytes)};
  return out;
}

// An address passes when its scheme is one of the registered ones; of the "about" pages only the
// blank document and the inline frame document do. Addresses such as https or mailto are refused
// here and go on to the checks in on_decide_policy().
bool GtkApp::navigation_allowed(std::string_view uri) const {
  const std::string scheme = scheme_of(uri);
  if (scheme == "about") return uri == "about:blank" || uri == "about:srcdoc";
  return schemes_.count(scheme) != 0;
}

void GtkApp::page_died(GtkWindowImpl& w, WebKitWebProcessTerminationReason reason) {
  const std::string_view why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded-memory-limit"
                                                                                     : "terminated-by-api";
  // Its listeners went with it.
  hub_.forget(w.label());
  // Only the main window is restored, and only after an unexpected end: a process ended through
  // the API was stopped by this program on purpose.
  if (w.label() != "main" || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    log::warn(kLogTarget, "[shell] 窗口的网页进程已结束", {{"window", w.label()}, {"reason", why}});
    return;
  }
  // A dead page keeps showing its last frame and answers no click: the
  // interface starts again (it reopens the library it had open) and tells
  // the teacher why.
  log::error(kLogTarget, "[shell] 界面的网页进程意外结束，重新载入界面", {{"window", w.label()}, {"reason", why}});
  // The reason travels in the query, for example as the value "crashed", because the old page's
  // memory is gone and the new page has no other trace of what happened.
  w.reload_start_page(fmt::format("{}={}", kRecoveredParam, why));
}

// The page-load callback runs after each finished load of each window, including the reload after
// a crash. The count keeps the test hook to the first load of the main window.
void GtkApp::page_loaded(GtkWindowImpl& w) {
  const bool main = w.label() == "main";
  if (main) ++main_page_loads_;
  if (callbacks_.page_load) callbacks_.page_load(*this, w);
  if (main && main_page_loads_ == 1) test_hooks::after_first_load(*this, w);
}

// Returns true when the callback has refused the close. Without a callback nothing refuses, and
// the window closes.
bool GtkApp::close_requested(GtkWindowImpl& w) {
  WindowEventControl control;
  if (callbacks_.window_event)
    callbacks_.window_event(*this, w,
                            WindowEvent{.kind = WindowEvent::Kind::CloseRequested, .focused = false, .paths = {}},
                            control);
  return control.close_prevented();
}

void GtkApp::window_event(GtkWindowImpl& w, const WindowEvent& e) {
  // The callback's signature asks for a control object, but for these events its answer is not
  // looked at: they report something that has already happened.
  WindowEventControl control;
  if (callbacks_.window_event) callbacks_.window_event(*this, w, e, control);
}

void GtkApp::window_destroyed(GtkWindowImpl& w) {
  hub_.forget(w.label());
  // Sent while the window is still in windows_, so the callback can look it up by its label; its
  // widget pointers are null by now.
  window_event(w, WindowEvent{.kind = WindowEvent::Kind::Destroyed, .focused = false, .paths = {}});
  if (exiting_) return;  // run() releases the windows itself
  auto it = windows_.find(w.label());
  if (it == windows_.end()) return;
  // The last window gone asks the application to exit.
  auto owned = std::move(it->second);
  windows_.erase(it);
  // Hidden windows still count: the application ends when the last window is destroyed, not when
  // the last one disappears from the screen.
  if (windows_.empty() && !exiting_) {
    if (on_run_event_) on_run_event_(*this, RunEvent::ExitRequested);
    exit(0);
  }
  // Freed after the signal handlers that still hold it have returned.
  post([owned = std::shared_ptr<GtkWindowImpl>(std::move(owned))] {});
}

// Runs the application from its first window to its exit code; start_toolkit() must have succeeded
// before. The configured windows are made before the setup hook, so the hook can find them by
// label, and Ready follows the hook.
int GtkApp::run(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  for (const auto& spec : context_.config.windows) {
    // Such a window is only described in the configuration; nothing opens it here.
    if (!spec.create) continue;
    auto w = std::make_unique<GtkWindowImpl>(*this, spec.label);
    GtkWindowImpl* raw = w.get();
    windows_.emplace(spec.label, std::move(w));
    raw->create(spec, web_context_.get());
  }
  if (callbacks_.setup) callbacks_.setup(*this);
  if (on_run_event_) on_run_event_(*this, RunEvent::Ready);
  // An exit or restart requested during setup has set this flag, since no loop was there to quit.
  if (!quit_before_loop_) {
    looping_ = true;
    gtk_main();
    looping_ = false;
  }
  // Set before the widgets are destroyed: window_destroyed() then returns early and neither erases
  // from windows_ nor asks for another exit.
  exiting_ = true;
  if (on_run_event_) on_run_event_(*this, RunEvent::Exit);
  // The widgets are collected first because destroying them runs signal handlers and callbacks,
  // which should not happen in the middle of a walk over windows_.
  std::vector<GtkWidget*> widgets;
  for (auto& [label, w] : windows_)
    if (w->widget()) widgets.push_back(w->widget());
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  windows_.clear();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  if (restart_) {
    instance_.reset();  // the new copy takes the lock
    // execv wants an array of pointers that ends in a null. They point into argv_, whose strings
    // stay in place until the call. On success the call does not return and no destructor runs, so
    // the lock had to be released by hand.
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(program_.empty() ? "/proc/self/exe" : program_.c_str(), args.data());
    // Reached only when the program could not be started again; the windows are gone by now, so
    // the process ends with code 1.
    log::error(kLogTarget, "[shell] 重启失败", {{"error", std::string_view(std::strerror(errno))}});
    return 1;
  }
  return exit_code_;
}

}  // namespace

// What the builder has gathered so far. Nothing takes effect before build(), which moves the
// states, callbacks and scheme handlers into the application.
struct Builder::Parts {
  enum class Facility { SingleInstance, DeepLinks };
  // In the order of the calls on the builder, which is also the order in which build() sets them
  // up.
  std::vector<Facility> facilities;
  SecondInstanceHandler on_second_instance;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  GtkApp::Callbacks callbacks;
  // Made together with the builder, so that states() can be filled before there is an application.
  std::unique_ptr<commands::StateRegistry> states = std::make_unique<commands::StateRegistry>();
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceHandler on_second_instance) {
  parts_->facilities.push_back(Parts::Facility::SingleInstance);
  parts_->on_second_instance = std::move(on_second_instance);
  return *this;
}
Builder& Builder::deep_links() {
  parts_->facilities.push_back(Parts::Facility::DeepLinks);
  return *this;
}
Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  // Names are not checked here; build() reports a clash.
  parts_->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::on_page_load(PageLoadHandler handler) {
  parts_->callbacks.page_load = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->callbacks.setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->callbacks.invoke = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->callbacks.window_event = std::move(handler);
  return *this;
}
// Usable only until build(), which moves the registry into the application and leaves this pointer
// null.
commands::StateRegistry& Builder::states() { return *parts_->states; }

// Ends in one of three ways: an application ready to run, HandedOver when a running instance took
// this launch, or an error. The toolkit is started last, so a second launch that is handed over
// finishes without opening a display.
Result<std::variant<std::unique_ptr<App>, HandedOver>, Error> Builder::build(config::ApplicationContext context,
                                                                             std::vector<std::string> argv) {
  test_hooks::at_build();
  auto app = std::make_unique<GtkApp>(std::move(context), std::move(argv), std::move(parts_->states),
                                      std::move(parts_->callbacks));
  for (auto& [name, handler] : parts_->schemes) {
    // The shell's own two names are compared directly, since they enter the map only in
    // start_toolkit(), which runs after this loop.
    if (name == kAppScheme || name == kAssetScheme || app->has_scheme(name))
      return fail(Error{fmt::format("URI scheme {} registered twice", name)});
    app->add_scheme(std::move(name), std::move(handler));
  }
  for (auto facility : parts_->facilities) {
    switch (facility) {
      case Parts::Facility::SingleInstance: {
        char cwd[4096];
        // The folder is left empty when it cannot be read, for instance because it was deleted or
        // its path does not fit the buffer.
        single_instance::Launch self{app->argv(), ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()};
        GtkApp* raw = app.get();
        // The handler is copied, because the builder may be gone when another launch arrives. The
        // application is captured as a plain pointer, so it has to exist as long as the instance
        // can report launches.
        auto on_launch = [raw, handler = parts_->on_second_instance](single_instance::Launch launch) {
          // The callback runs as a task of the runtime, off the main thread.
          runtime::Runtime& rt = commands::ensure_runtime(raw->states());
          // The lambda is mutable so that the arguments and the folder can be moved out of the
          // launch and into the handler.
          rt.submit([raw, handler, launch = std::move(launch)]() mutable {
            if (handler) handler(*raw, std::move(launch.argv), std::move(launch.cwd));
          });
        };
        auto acquired = single_instance::acquire(single_instance::default_dir(app->paths().identifier()), self,
                                                 std::move(on_launch));
        if (!acquired) {
          // Without a private folder the application still runs, only not uniquely.
          std::fprintf(stderr, "[single_instance] 单实例检查失败（不影响应用启动）：%s\n", acquired.error().message.c_str());
          break;
        }
        // The other process has this launch now. Returning destroys the application built so far,
        // before any window was made.
        if (std::holds_alternative<single_instance::HandedOver>(*acquired)) return HandedOver{};
        // The application keeps the instance, and with it the lock, until it is destroyed or run()
        // restarts the program.
        app->set_instance(std::move(std::get<std::unique_ptr<single_instance::Instance>>(*acquired)));
        break;
      }
      case Parts::Facility::DeepLinks:
        app->set_deep_links();
        break;
    }
  }
  TRY(app->start_toolkit());
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace lorvix::shell
