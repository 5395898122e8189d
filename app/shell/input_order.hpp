// Keeps a web view's keys and clicks in the order they were made while the
// page is busy. The web view queues keys and mouse events apart, each waiting
// for the page to take the one before; a busy page so takes a key typed after
// a click before the click itself, and the key lands where the focus was.
// Here a key waits until the page has taken the clicks made before it, and a
// click the keys.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace lorvix::shell::gtk {

class InputOrder {
 public:
  InputOrder(WebKitWebView* view, WebKitUserContentManager* content);
  ~InputOrder();
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;

  // A new document, or none: what the old one did not take it never will.
  void page_changed();

 private:
  enum class Kind { Key, Button, Other };
  struct EventFree {
    void operator()(GdkEvent* e) const { gdk_event_free(e); }
  };
  using EventPtr = std::unique_ptr<GdkEvent, EventFree>;

  // The web view hands a key the page did not use back to the window, which
  // passes it down again; that one is not counted twice.
  struct KeySeen {
    GdkEventType type;
    guint32 time;
    guint16 code;
  };
  bool seen_before(const GdkEventKey& k) const;
  void remember(const GdkEventKey& k);

  static Kind kind_of(const GdkEvent* event);
  bool may_pass(Kind kind) const;
  void passed(Kind kind);
  void release_held();
  void ask_page();
  static gboolean on_event(GtkWidget*, GdkEvent* event, gpointer self);
  static void on_taken(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_answer(GObject* source, GAsyncResult* result, gpointer self);

  WebKitWebView* view_;  // weak: cleared when the view goes
  WebKitUserContentManager* content_;
  gulong event_handler_ = 0, taken_handler_ = 0;
  std::deque<EventPtr> held_;
  int keys_out_ = 0, buttons_out_ = 0;  // passed to the page, not yet seen by it
  gint64 asked_at_ = 0;
  gint64 free_since_ = 0;  // first answer since the page last took something
  std::array<KeySeen, 64> recent_{};  // more than a burst of typing held back
  std::size_t next_recent_ = 0;
  bool asking_ = false, replaying_ = false;
  GCancellable* cancel_;
};

}  // namespace lorvix::shell::gtk
