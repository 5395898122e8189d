/*
 * Runs a JSON list of steps against the live GTK application from inside its own process and
 * writes one report entry per finished step. after_first_load builds a shared Run, step carries
 * out the entry at its index, and record stores the result, advances and calls step again. Waiting
 * is done with GLib timeouts, so the main loop keeps turning between polls, and the pending
 * callbacks keep the Run alive. Builds without LORVIX_TEST_HOOKS get empty functions of the same
 * names.
 */
#include "app/shell/test_hooks.hpp"

#ifdef LORVIX_TEST_HOOKS

#include <glib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/base/net/http_agent.hpp"
#include "app/base/os/file.hpp"
#include "app/logging/sink.hpp"
#include "app/shell/gtk_app.hpp"

namespace lorvix::shell::test_hooks {

namespace {

using nlohmann::json;

// What the application's own listeners heard, by event name (main thread).
std::map<std::string, json>& heard() {
  static std::map<std::string, json> events;
  return events;
}

// The dialog the page opened: a message box or the file chooser behind a
// native dialog, as a toplevel of its own.
GtkDialog* open_dialog() {
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
  // Frees only the list cells; the windows in it belong to GTK. With several visible dialogs the
  // last one listed is returned.
  g_list_free(all);
  return found;
}

// Takes the whole root window, so dialogs and menus outside the main window are in the picture
// too.
Result<void> screen_png(const std::string& out) {
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  gtk::GObjectPtr<GdkPixbuf> shot(gdk_pixbuf_get_from_window(root, 0, 0, w, h));
  if (!shot) return fail("no picture of the screen");
  GError* error = nullptr;
  if (!gdk_pixbuf_save(shot.get(), out.c_str(), "png", &error, nullptr)) return fail(gtk::error_text(error));
  return {};
}

// The main window as the user sees it, and whether a menu of ours is open.
json window_state(GtkWidget* window) {
  // Null until the widget is realized; the state then reads as 0, which reports the window as not
  // iconified.
  GdkWindow* gdk = gtk_widget_get_window(window);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  bool menu_open = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    // GTK puts an open menu in a toplevel of its own, so a menu is found as the child of a visible
    // toplevel, not inside the main window.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(GTK_WIDGET(l->data))) menu_open = true;
  }
  g_list_free(all);
  return json{{"visible", gtk_widget_get_visible(window) != FALSE},
              {"iconified", (state & GDK_WINDOW_STATE_ICONIFIED) != 0},
              {"focused", gtk_window_has_toplevel_focus(GTK_WINDOW(window)) != FALSE},
              {"menu_open", menu_open}};
}

// The state of one script. `next` is both the index of the current step and the number of entries
// recorded, so report[i] always answers steps[i]. `app` and `main` are references and must outlive
// the callbacks that use them.
struct Run {
  App& app;
  Window& main;
  json steps;
  std::size_t next = 0;
  json report = json::array();
  bool stay = false;
};

void step(std::shared_ptr<Run> run);

// Each step has to reach this exactly once: without it the script stalls, and a second call would
// start another step while one is still under way. A step that records at once nests the next one
// on the same stack; one that waits starts it afresh from the main loop.
void record(std::shared_ptr<Run> run, json entry) {
  run->report.push_back(std::move(entry));
  ++run->next;
  step(std::move(run));
}

// Runs `fn` once on the main loop after at least `ms` milliseconds. It lives on the heap because
// GLib passes only a pointer along.
void after(unsigned ms, std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));  // freed by the timeout's destroy notify
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Ends the source after one run, which also triggers the destroy notify that deletes the
        // job.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The routes of the route steps, for the rest of the run (main thread).
std::vector<http_agent::testing::Route>& tls_routes() {
  static std::vector<http_agent::testing::Route> routes;
  return routes;
}

// Looks for the file before it looks at the clock, so a file that appears just before the deadline
// still counts. Deadlines here are monotonic microseconds, while after takes milliseconds.
void poll_file(std::shared_ptr<Run> run, std::string path, gint64 deadline) {
  if (std::filesystem::exists(path)) record(run, true);
  else if (g_get_monotonic_time() > deadline) record(run, false);
  else after(20, [run, path = std::move(path), deadline] { poll_file(run, path, deadline); });
}

// Success reports the actual number of loads, which may be above `count`; a timeout reports false,
// so the two cannot be confused even for a count of 0.
void poll_loads(std::shared_ptr<Run> run, std::uint64_t count, gint64 deadline) {
  const std::uint64_t loads = static_cast<gtk::GtkApp&>(run->app).main_page_loads();
  if (loads >= count) record(run, loads);
  else if (g_get_monotonic_time() > deadline) record(run, false);
  else after(20, [run, count, deadline] { poll_loads(run, count, deadline); });
}

void poll_visible(std::shared_ptr<Run> run, gint64 deadline) {
  if (run->main.is_visible()) record(run, true);
  else if (g_get_monotonic_time() > deadline) record(run, false);
  else after(20, [run, deadline] { poll_visible(run, deadline); });
}

// The first window whose label starts with `prefix`, its label also set as
// `window.__windowLabel` in the main page; null when none came in time.
void poll_window(std::shared_ptr<Run> run, std::string prefix, gint64 deadline) {
  for (const auto& label : run->app.window_labels())
    if (label.starts_with(prefix)) {
      // Dumping the label as JSON quotes and escapes it for the script: the label w-1 becomes
      // window.__windowLabel = "w-1";.
      run->main.eval("window.__windowLabel = " + json(label).dump() + ";");
      return record(run, label);
    }
  if (g_get_monotonic_time() > deadline) return record(run, nullptr);
  after(10, [run, prefix = std::move(prefix), deadline] { poll_window(run, prefix, deadline); });
}

// What a file chooser was opened with, as a test checks the page's request:
// its action, the proposed name, multiple selection and the filters.
json chooser_settings(GtkFileChooser* chooser) {
  static const std::map<GtkFileChooserAction, std::string> actions = {
      {GTK_FILE_CHOOSER_ACTION_OPEN, "open"},
      {GTK_FILE_CHOOSER_ACTION_SAVE, "save"},
      {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "select-folder"},
      {GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER, "create-folder"}};
  const GtkFileChooserAction action = gtk_file_chooser_get_action(chooser);
  // The lookup is guarded because `at` throws for an action the table lacks.
  json out = {{"action", actions.contains(action) ? actions.at(action) : "other"},
              {"multiple", gtk_file_chooser_get_select_multiple(chooser) != FALSE},
              {"filters", json::array()}};
  // The proposed name is reported for a save chooser alone, so the other actions have no "name"
  // key.
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk::GChars name(gtk_file_chooser_get_current_name(chooser));
    out["name"] = name ? name.get() : "";
  }
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* f = filters; f; f = f->next) {
    auto* filter = GTK_FILE_FILTER(f->data);
    json patterns = json::array();
    // "(sa(us))": the name, then (kind, text) per rule; kind 0 is a glob pattern.
    GVariant* form = g_variant_ref_sink(gtk_file_filter_to_gvariant(filter));
    GVariantIter* rules = nullptr;
    const gchar* filter_name = nullptr;
    // The & in the format borrows the strings from `form`, so they are copied into the JSON before
    // g_variant_unref releases it.
    g_variant_get(form, "(&sa(us))", &filter_name, &rules);
    guint32 kind = 0;
    const gchar* text = nullptr;
    // Rules of other kinds are passed over, so a filter made only of MIME types is listed with
    // empty patterns.
    while (g_variant_iter_loop(rules, "(u&s)", &kind, &text))
      if (kind == 0) patterns.push_back(text);
    g_variant_iter_free(rules);
    g_variant_unref(form);
    const char* name = gtk_file_filter_get_name(filter);
    out["filters"].push_back(json{{"name", name ? name : ""}, {"patterns", std::move(patterns)}});
  }
  // Frees the list cells only; the chooser still owns the filters.
  g_slist_free(filters);
  return out;
}

// How long a dialog may take to appear and a chooser to show what it was
// told to select (its file list loads asynchronously): long, for a busy
// machine; waiting ends as soon as it is there.
constexpr gint64 kDialogBudgetUs = 30'000'000;

// Whether the chooser shows the path or folder it was told to (its file
// list loads asynchronously, and an answer before then picks the wrong one).
bool chooser_settled(GtkDialog* d, const json& how) {
  // A message box has no selection to load, so it counts as settled at once.
  if (!GTK_IS_FILE_CHOOSER(d)) return true;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  // Takes ownership of `got` and frees it. Null, which GTK gives while nothing is selected, counts
  // as not shown yet.
  auto shows = [](gchar* got, const std::string& want) {
    const bool same = got && want == got;
    g_free(got);
    return same;
  };
  // The path and the folder are compared only when the step asks for them, and both must match
  // when both are given. A typed name is not waited for.
  if (how.contains("path") && !shows(gtk_file_chooser_get_filename(chooser), how["path"].get<std::string>()))
    return false;
  if (how.contains("folder") &&
      !shows(gtk_file_chooser_get_current_folder(chooser), how["folder"].get<std::string>()))
    return false;
  return true;
}

// The folder a settled chooser shows; "" when none.
std::string shown_folder(GtkDialog* d) {
  if (!GTK_IS_FILE_CHOOSER(d)) return "";
  gtk::GChars folder(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d)));
  return folder ? folder.get() : "";
}

// Answers the dialog once the chooser shows its selection (or at the
// deadline, when the report then shows what it picked instead).
void settle_and_answer(std::shared_ptr<Run> run, GtkDialog* d, json how, int response, json seen, std::string screen,
                       gint64 deadline) {
  // Polls every 50 ms until the chooser matches or time runs out, then answers either way. The
  // dialog is held as a plain pointer, so it has to stay open until this answer.
  if (!chooser_settled(d, how) && g_get_monotonic_time() < deadline) {
    return after(50, [=]() mutable {
      settle_and_answer(std::move(run), d, std::move(how), response, std::move(seen), std::move(screen), deadline);
    });
  }
  // One more pause lets the settled dialog be drawn before its picture is taken. The picture has
  // to come before the response, which may close the dialog, and the record comes last so that the
  // next step starts with the dialog answered.
  after(50, [run, d, response, seen, screen]() mutable {
    if (!screen.empty()) seen["screen"] = static_cast<bool>(screen_png(screen));
    gtk_dialog_response(d, response);
    record(run, seen);
  });
}

// How long a chooser may take to show the folder it opens in.
constexpr gint64 kFirstLookUs = 5'000'000;

// A chooser is answered once it shows the folder it opened in (its file
// list loads asynchronously; on its list of recent files it shows none, and
// after a while the test goes on without one): the test's picks come after.
void answer_chooser(std::shared_ptr<Run> run, GtkDialog* d, json how, json seen, gint64 deadline) {
  // Read before any pick is applied, because set_filename and set_current_folder below would
  // replace the folder the page asked for.
  const std::string folder = shown_folder(d);
  if (folder.empty() && g_get_monotonic_time() < deadline)
    return after(50, [=]() mutable { answer_chooser(std::move(run), d, std::move(how), std::move(seen), deadline); });
  seen["with"]["folder"] = folder;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  if (how.contains("name")) gtk_file_chooser_set_current_name(chooser, how["name"].get<std::string>().c_str());
  if (how.contains("path")) gtk_file_chooser_set_filename(chooser, how["path"].get<std::string>().c_str());
  if (how.contains("folder")) gtk_file_chooser_set_current_folder(chooser, how["folder"].get<std::string>().c_str());
  // A missing response means ok, and any word other than "ok" cancels. Choosers are accepted with
  // ACCEPT, message boxes in answer_dialog with OK.
  const int response = how.value("response", std::string("ok")) == "ok" ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL;
  const std::string screen = how.value("screen", std::string());
  // The deadline starts afresh here, so time spent waiting for the opening folder does not shorten
  // the wait for the selection.
  settle_and_answer(run, d, how, response, std::move(seen), screen, g_get_monotonic_time() + kDialogBudgetUs);
}

// `deadline` limits only the wait for a dialog to appear; once one is found, each later stage sets
// its own. Without a dialog the step reports an error and the script goes on.
void answer_dialog(std::shared_ptr<Run> run, json how, gint64 deadline) {
  GtkDialog* d = open_dialog();
  if (!d) {
    if (g_get_monotonic_time() > deadline) return record(run, json{{"error", "no dialog"}});
    return after(50, [run, how, deadline] { answer_dialog(run, how, deadline); });
  }
  // The title may be null, which cannot be turned into a JSON string, hence the check before use.
  json seen = {{"title", gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : ""}};
  if (GTK_IS_FILE_CHOOSER(d)) {
    seen["with"] = chooser_settings(GTK_FILE_CHOOSER(d));
    seen["chooser"] = true;
    return answer_chooser(run, d, std::move(how), std::move(seen), g_get_monotonic_time() + kFirstLookUs);
  }
  if (GTK_IS_MESSAGE_DIALOG(d)) {
    gchar* text = nullptr;
    // g_object_get hands out a copy of the text, which is freed once it is in the report.
    g_object_get(d, "text", &text, nullptr);
    seen["text"] = text ? text : "";
    g_free(text);
  }
  const int response = how.value("response", std::string("ok")) == "ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
  const std::string screen = how.value("screen", std::string());
  settle_and_answer(run, d, how, response, std::move(seen), screen, g_get_monotonic_time() + kDialogBudgetUs);
}

// Picks the step's kind by the first key that matches in the chain below, so an entry with both
// "js" and "wait" runs only its script. Steps such as hide, close and stay ignore their value:
// even {"hide": false} hides the window.
void step(std::shared_ptr<Run> run) {
  if (run->next >= run->steps.size()) {
    // The report is written only after the last step, so a script that stalls leaves none. The
    // exit code is 0 even when steps recorded errors; the outcome has to be read from the report.
    if (const char* out = std::getenv("LORVIX_TEST_REPORT")) (void)os::atomic_write(out, run->report.dump());
    if (!run->stay) run->app.exit(0);
    return;
  }
  const json& s = run->steps[run->next];
  if (s.contains("js")) {
    run->main.call_async(s["js"].get<std::string>(), [run](Result<std::string, Error> r) {
      // With its last argument false, parse returns a discarded value for bad JSON and does not
      // throw out of the callback.
      if (r) record(run, json::parse(*r, nullptr, false));
      else record(run, json{{"error", r.error().message}});
    });
  } else if (s.contains("resize")) {
    run->main.set_inner_size(s["resize"][0].get<int>(), s["resize"][1].get<int>());
    // The new size is only requested, so a pause gives the window system time to apply it before a
    // following size step.
    after(400, [run] { record(run, nullptr); });
  } else if (s.contains("size")) {
    auto [w, h] = run->main.inner_size();
    record(run, json::array({w, h}));
  } else if (s.contains("wait")) {
    after(s["wait"].get<unsigned>(), [run] { record(run, nullptr); });
  } else if (s.contains("snapshot")) {
    run->main.snapshot_png(s["snapshot"].get<std::string>(), [run](Result<void, Error> r) {
      record(run, r ? json(true) : json{{"error", r.error().message}});
    });
  } else if (s.contains("close")) {
    run->main.close();
    // Looks the window up by label after a pause and not through run->main, since closing may have
    // destroyed it. "open" means the application still has a window called main.
    after(200, [run] { record(run, run->app.window("main") ? json("open") : json("closed")); });
  } else if (s.contains("hide")) {
    run->main.hide();
    record(run, nullptr);
  } else if (s.contains("iconify")) {
    gtk_window_iconify(GTK_WINDOW(static_cast<gtk::GtkWindowImpl&>(run->main).widget()));
    record(run, nullptr);
  } else if (s.contains("window_state")) {
    record(run, window_state(static_cast<gtk::GtkWindowImpl&>(run->main).widget()));
  } else if (s.contains("mark")) {
    (void)os::atomic_write(s["mark"].get<std::string>(), "");
    record(run, nullptr);
  } else if (s.contains("until_loads")) {
    // The step gives milliseconds and the poll compares microseconds: [2, 5000] waits for two
    // loads, at most 5,000,000 microseconds from now.
    poll_loads(run, s["until_loads"][0].get<std::uint64_t>(),
               g_get_monotonic_time() + s["until_loads"][1].get<gint64>() * 1000);
  } else if (s.contains("until_visible")) {
    poll_visible(run, g_get_monotonic_time() + s["until_visible"].get<gint64>() * 1000);
  } else if (s.contains("until_window")) {
    const json& w = s["until_window"];
    // A missing prefix is empty and matches every label, so the first window listed is taken. A
    // missing time still allows at least one look.
    poll_window(run, w.value("prefix", std::string()), g_get_monotonic_time() + w.value("ms", gint64{0}) * 1000);
  } else if (s.contains("allow")) {
    auto r = run->app.asset_scope().allow(s["allow"].get<std::string>());
    record(run, r ? json(nullptr) : json{{"error", r.error()}});
  } else if (s.contains("window")) {
    const json& o = s["window"];
    WindowOptions options;
    options.label = o.value("label", std::string());
    options.url = o.value("url", std::string());
    options.init_script = o.value("init", std::string());
    options.navigation = [](std::string_view uri) { return uri.starts_with("import-web://"); };
    auto r = run->app.create_window(std::move(options));
    record(run, r ? json(nullptr) : json{{"error", r.error().message}});
  } else if (s.contains("eval_in")) {
    // Looked up on each use, so a window that has closed gives an error entry and not a stale
    // pointer.
    Window* w = run->app.window(s["eval_in"].value("label", std::string()));
    if (!w) return record(run, json{{"error", "no such window"}});
    w->call_async(s["eval_in"].value("js", std::string()), [run](Result<std::string, Error> r) {
      if (r) record(run, json::parse(*r, nullptr, false));
      else record(run, json{{"error", r.error().message}});
    });
  } else if (s.contains("drop")) {
    std::vector<std::filesystem::path> paths;
    for (const auto& p : s["drop"]) paths.emplace_back(p.get<std::string>());
    // Calls the drop handler directly with a fixed position of 10, 20, so no real drag takes
    // place.
    static_cast<gtk::GtkWindowImpl&>(run->main).dropped(std::move(paths), 10, 20);
    record(run, nullptr);
  } else if (s.contains("answer_dialog")) {
    answer_dialog(run, s["answer_dialog"], g_get_monotonic_time() + kDialogBudgetUs);
  } else if (s.contains("clipboard_image")) {
    // GTK runs its main loop inside this call until the clipboard's owner answers, so other events
    // may be handled before it returns. The entry is [width, height], or null without an image.
    gtk::GObjectPtr<GdkPixbuf> image(gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
    record(run, image ? json::array({gdk_pixbuf_get_width(image.get()), gdk_pixbuf_get_height(image.get())})
                      : json(nullptr));
  } else if (s.contains("screen")) {
    auto r = screen_png(s["screen"].get<std::string>());
    record(run, r ? json(true) : json{{"error", r.error()}});
  } else if (s.contains("app_listen")) {
    const std::string name = s["app_listen"].get<std::string>();
    // Starts as an empty array so that app_heard can tell an event that never came from a name
    // nobody listened for, which gives null. Listening again clears what was heard and adds a
    // second listener, so later events are then stored twice.
    heard()[name] = json::array();
    run->app.listen_any(name, [](const std::string& event, const json& payload, const std::string& source) {
      heard()[event].push_back(json{{"source", source}, {"payload", payload}});
    });
    record(run, nullptr);
  } else if (s.contains("app_heard")) {
    record(run, heard()[s["app_heard"].get<std::string>()]);
  } else if (s.contains("invoke")) {
    // As the page's command client would call it; the reply posted back to the main thread.
    const json& call = s["invoke"];
    bool known = run->app.invoke_handler()(
        run->app, call["cmd"].get<std::string>(), call.value("args", json::object()),
        [run](Result<commands::Reply, commands::Failure> r) {
          // The entry is built where the reply arrives, but the Run is touched only in the posted
          // function, as it has no lock of its own.
          json entry = r ? json{{"ok", json(*r)}} : json{{"err", r.error().payload()}};
          run->app.post([run, entry = std::move(entry)] { record(run, entry); });
        });
    // A false result is taken to mean that no reply will follow, so the entry is recorded here to
    // keep the script moving.
    if (!known) record(run, json{{"err", "unknown command"}});
  } else if (s.contains("route_tls")) {
    const json& r = s["route_tls"];
    auto root = os::read_regular_file(r.value("root", std::string()));
    if (!root) return record(run, json{{"error", root.error().message}});
    auto route = http_agent::testing::Route::create_tls(r.value("base", std::string()),
                                                        r.value("port", std::uint16_t{0}), std::move(*root));
    if (!route) return record(run, json{{"error", route.error()}});
    // Moved into the static list because a local Route would be destroyed at the end of this step.
    tls_routes().push_back(std::move(*route));
    record(run, nullptr);
  } else if (s.contains("route")) {
    // Plain routes of an https origin to a loopback fake, for the rest of the run.
    auto route = http_agent::testing::Route::create(s["route"].value("base", std::string()),
                                                    s["route"].value("to", std::string()));
    if (!route) return record(run, json{{"error", route.error()}});
    tls_routes().push_back(std::move(*route));
    record(run, nullptr);
  } else if (s.contains("route_http")) {
    // A public-looking http name connected to a loopback fake, the URL kept.
    auto route = http_agent::testing::Route::map_http(s["route_http"].value("origin", std::string()),
                                                      s["route_http"].value("port", std::uint16_t{0}));
    if (!route) return record(run, json{{"error", route.error()}});
    tls_routes().push_back(std::move(*route));
    record(run, nullptr);
  } else if (s.contains("updater")) {
    // The update service of a test: its endpoints and key in place of the build's.
    const json& u = s["updater"];
    auto settings = config::parse_updater_settings(u.value("endpoints", std::string()), u.value("pubkey", std::string()));
    if (!settings) return record(run, json{{"error", settings.error()}});
    // Reached only when the settings parsed, so a bad endpoint list or key leaves the current
    // updater as it was.
    static_cast<gtk::GtkApp&>(run->app).reconfigure_updater(std::move(*settings));
    record(run, nullptr);
  } else if (s.contains("until_file")) {
    poll_file(run, s["until_file"][0].get<std::string>(),
              g_get_monotonic_time() + s["until_file"][1].get<gint64>() * 1000);
  } else if (s.contains("stay")) {
    // Read only when the steps run out, so this step may stand anywhere in the list.
    run->stay = true;
    record(run, nullptr);
  } else {
    record(run, json{{"error", "unknown step"}});
  }
}

}  // namespace

void at_build() {
  // Only the exact value 1 switches the log to standard error; 0, true or an empty value leave the
  // sink alone.
  if (const char* v = std::getenv("LORVIX_TEST_LOG_STDERR"); v && std::string_view(v) == "1") {
    logging::sink::install(std::make_shared<logging::sink::LogSink>(std::make_unique<logging::sink::StderrWriter>(),
                                                                    std::make_shared<logging::sink::Ring>()));
  }
}

void register_commands(commands::Registry& registry) {
  using commands::Mode;
  // Fills the reply with a pattern the caller can recompute, so lost or moved bytes show up: index
  // 1 gives 31, and index 9 gives 279 % 251 = 28. The values repeat after 251 bytes, which does
  // not line up with power-of-two block sizes.
  registry.add("test_bytes", Mode::Async, {"size"}, [](std::uint32_t size) {
    commands::RawBytes out;
    out.data.resize(size);
    for (std::uint32_t i = 0; i < size; ++i) out.data[i] = static_cast<std::uint8_t>(i * 31 % 251);
    return out;
  });
  // Numbers the events from 0 to count - 1 so that a listener can spot gaps and changed order. The
  // count is returned only after the last emit call.
  registry.add("test_emit_burst", Mode::Async, {"event", "count"},
               [](commands::AppHandle& app, std::string event, std::uint32_t count) {
                 for (std::uint32_t i = 0; i < count; ++i) app.emit(event, json{{"i", i}});
                 return count;
               });
}

void after_first_load(App& app, Window& main) {
  const char* path = std::getenv("LORVIX_TEST_STEPS");
  if (!path) return;
  auto text = os::read_regular_file(path);
  json steps = text ? json::parse(*text, nullptr, false) : json();
  // A file that cannot be read, is not JSON or is not a list becomes one script step that returns
  // a message. The run then still ends with a report and an exit, where a test would otherwise
  // wait in vain.
  if (!steps.is_array()) steps = json::array({json{{"js", "return 'unreadable steps';"}}});
  step(std::make_shared<Run>(Run{app, main, std::move(steps), 0, json::array(), false}));
}

}  // namespace lorvix::shell::test_hooks

#else

namespace lorvix::shell::test_hooks {
// Empty versions let the callers stay free of conditional compilation.
void at_build() {}
void after_first_load(App&, Window&) {}
void register_commands(commands::Registry&) {}
}  // namespace lorvix::shell::test_hooks

#endif
