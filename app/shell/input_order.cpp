#include "app/shell/input_order.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "app/shell/page/page_scripts.hpp"

namespace lorvix::shell::gtk {
namespace {

constexpr const char* kHandler = "lorvixInputTaken";  // as page/input_taken.js names it

// A press or release whose event the page never gets (a click on a
// disabled control, a release outside the page) is given up for lost once
// the page has been free this long without taking it. A page just freed can
// take some hundreds of milliseconds over the mouse moves queued before it.
constexpr gint64 kLostAfterUs = 1'000'000;

// Answered once the page's thread is free, and not at once, so that asking
// again does not keep that thread busy.
constexpr gint64 kSlowAnswerUs = 100'000;
constexpr const char* kQuestion = "return new Promise((r) => setTimeout(() => r(0), 20));";

}  // namespace

bool InputOrder::seen_before(const GdkEventKey& k) const {
  return std::any_of(recent_.begin(), recent_.end(), [&](const KeySeen& s) {
    return s.time != 0 && s.type == k.type && s.time == k.time && s.code == k.hardware_keycode;
  });
}

void InputOrder::remember(const GdkEventKey& k) {
  recent_[next_recent_] = {k.type, k.time, k.hardware_keycode};
  next_recent_ = (next_recent_ + 1) % recent_.size();
}

InputOrder::InputOrder(WebKitWebView* view, WebKitUserContentManager* content)
    : view_(view), content_(content), cancel_(g_cancellable_new()) {
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  event_handler_ = g_signal_connect(view_, "event", G_CALLBACK(on_event), this);
  taken_handler_ = g_signal_connect(content_, (std::string("script-message-received::") + kHandler).c_str(),
                                    G_CALLBACK(on_taken), this);
  webkit_user_content_manager_register_script_message_handler(content_, kHandler);
  const std::string source(page::input_taken());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

InputOrder::~InputOrder() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  g_signal_handler_disconnect(content_, taken_handler_);
  if (view_) {
    g_signal_handler_disconnect(view_, event_handler_);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
}

void InputOrder::page_changed() {
  keys_out_ = buttons_out_ = 0;
  release_held();
}

InputOrder::Kind InputOrder::kind_of(const GdkEvent* event) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
      return Kind::Key;
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      return Kind::Button;
    default:
      return Kind::Other;  // motion, and the double and triple presses the page sees as one
  }
}

bool InputOrder::may_pass(Kind kind) const {
  if (kind == Kind::Key) return buttons_out_ == 0;
  if (kind == Kind::Button) return keys_out_ == 0;
  return true;
}

void InputOrder::passed(Kind kind) {
  if (kind == Kind::Key) ++keys_out_;
  if (kind == Kind::Button) ++buttons_out_;
}

gboolean InputOrder::on_event(GtkWidget*, GdkEvent* event, gpointer self) {
  auto* o = static_cast<InputOrder*>(self);
  if (o->replaying_) return FALSE;
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
      if (o->seen_before(event->key)) return FALSE;
      break;
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
      break;
    default:
      return FALSE;
  }
  const Kind kind = kind_of(event);
  if (o->held_.empty() && o->may_pass(kind)) {
    if (kind == Kind::Key) o->remember(event->key);
    o->passed(kind);
    return FALSE;
  }
  // Of the moves held back only the last matters.
  if (event->type == GDK_MOTION_NOTIFY && !o->held_.empty() && o->held_.back()->type == GDK_MOTION_NOTIFY)
    o->held_.pop_back();
  o->held_.emplace_back(gdk_event_copy(event));
  o->ask_page();
  return TRUE;
}

void InputOrder::release_held() {
  while (view_ && !held_.empty() && may_pass(kind_of(held_.front().get()))) {
    EventPtr event = std::move(held_.front());
    held_.pop_front();
    const Kind kind = kind_of(event.get());
    if (kind == Kind::Key) remember(event->key);
    passed(kind);
    replaying_ = true;
    gtk_widget_event(GTK_WIDGET(view_), event.get());
    replaying_ = false;
  }
  if (!view_) held_.clear();
  if (held_.empty())
    free_since_ = 0;
  else
    ask_page();
}

// A question the page answers only once its thread is free: a free page
// that still has not taken an event has lost it.
void InputOrder::ask_page() {
  if (asking_ || !view_) return;
  asking_ = true;
  asked_at_ = g_get_monotonic_time();
  webkit_web_view_call_async_javascript_function(view_, kQuestion, -1, nullptr, nullptr, nullptr, cancel_, on_answer,
                                                 this);
}

void InputOrder::on_answer(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error) g_error_free(error);
  if (cancelled) return;  // the window has gone
  auto* o = static_cast<InputOrder*>(self);
  o->asking_ = false;
  if (o->held_.empty()) return;
  const gint64 now = g_get_monotonic_time();
  // A slow answer: the page was busy until now.
  if (o->free_since_ == 0 || now - o->asked_at_ > kSlowAnswerUs) o->free_since_ = now;
  if (now - o->free_since_ >= kLostAfterUs) {
    o->free_since_ = 0;
    o->keys_out_ = o->buttons_out_ = 0;
  }
  o->release_held();
}

void InputOrder::on_taken(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* o = static_cast<InputOrder*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* kind = jsc_value_to_string(value);
  const std::string_view k(kind);
  if (k == "k") o->keys_out_ = std::max(0, o->keys_out_ - 1);
  if (k == "m") o->buttons_out_ = std::max(0, o->buttons_out_ - 1);
  g_free(kind);
  o->free_since_ = 0;
  o->release_held();
}

}  // namespace lorvix::shell::gtk
