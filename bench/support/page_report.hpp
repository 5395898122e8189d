// For the bare baselines of the window benchmarks: once the page has loaded,
// runs the measuring script, writes its value as "[JSON]" to the report
// file and ends the loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <string>

namespace bench_support {

struct PageReport {
  std::string script;
  std::string report;
};

inline void report_on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer page_report) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* r = static_cast<PageReport*>(page_report);
  webkit_web_view_call_async_javascript_function(
      view, r->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer page_report) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        char* json = value ? jsc_value_to_json(value, 0) : nullptr;
        std::ofstream(static_cast<PageReport*>(page_report)->report) << "[" << (json ? json : "null") << "]";
        g_free(json);
        if (value) g_object_unref(value);
        gtk_main_quit();
      },
      r);
}

}  // namespace bench_support
