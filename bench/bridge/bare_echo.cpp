// The baseline of bench_bridge: the least GTK/WebKitGTK program with a
// script message handler that answers every message with its own text, and
// a page that runs the given measuring script once it has loaded.
//   bare_echo <script file> <report file>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <string>

#include "bench/support/page_report.hpp"

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  static bench_support::PageReport page{.script = {}, .report = argv[2]};
  {
    std::ifstream in(argv[1]);
    page.script.assign(std::istreambuf_iterator<char>(in), {});
  }
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_message), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(bench_support::report_on_load), &page);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>echo</title>", "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
