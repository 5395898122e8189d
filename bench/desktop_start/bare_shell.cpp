// The baseline of bench_desktop_start: the least GTK/WebKitGTK program that
// shows the same built interface, served from memory by a custom scheme, and
// reports its first contentful paint the way lorvix-local's hook does.
//   bare_shell <build output folder> <report file>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "bench/support/page_report.hpp"

namespace fs = std::filesystem;

namespace {

// Keys are "/" plus the path inside the build folder. main fills the map before the first load,
// and on_request lends its bytes out without copying.
std::map<std::string, std::string> g_files;  // key -> bytes, main thread only

// Matches the suffix case-sensitively; an unlisted one, such as .woff2, goes out as
// application/octet-stream.
const char* type_of(const std::string& key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js") || key.ends_with(".mjs")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (key.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string key = webkit_uri_scheme_request_get_path(request);
  // An unknown path is answered with the start page, and since key itself is replaced, type_of
  // then gives text/html.
  if (key == "/" || !g_files.count(key)) key = "/index.html";
  const std::string& body = g_files[key];
  // The stream borrows the bytes (no destroy function), so the map entry must stay unchanged while
  // WebKit reads it.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type_of(key));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // Three arguments are needed, in the order launch passes them: build folder, report file, script
  // file.
  if (argc != 4) return 2;
  const fs::path root = argv[1];
  static bench_support::PageReport page{.script = {}, .report = argv[2]};
  {
    std::ifstream in(argv[3]);
    page.script.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Reading the whole build counts towards the measured time, since launch starts its clock before
  // spawning.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    g_files["/" + e.path().lexically_relative(root).generic_string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", on_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  // Module scripts are fetched with CORS, which a custom scheme must be registered for.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), "bare");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Connected before the load begins, so that no load event is missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(bench_support::report_on_load), &page);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
