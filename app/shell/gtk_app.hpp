// The GTK and WebKitGTK implementation of the shell's interfaces, shared by
// the files of the shell: the application and its windows (shell.cpp), the
// page bridge's transport (ipc.cpp) and the shell's own commands
// (shell_commands.cpp). Nothing outside app/shell includes it.
//
// Threads: everything here runs on the main thread unless it says "any thread".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/base/dialog.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/events.hpp"
#include "app/shell/input_order.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/single_instance.hpp"
#include "app/updater/facility.hpp"

namespace lorvix::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

// The error's text; frees the error.
std::string error_text(GError* error);
// Answers a scheme request with the whole response.
void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& response);

class GtkApp;

// The save dialog the commands get as managed state: the native chooser,
// shown on the main thread, while the calling worker waits for the answer.
class GtkSaveDialog final : public dialog::SaveDialog {
 public:
  explicit GtkSaveDialog(GtkApp& app) : app_(app) {}
  std::optional<Result<std::filesystem::path>> save_file(const dialog::SaveFileRequest& request) override;
  // Answers every waiting caller as cancelled, and later ones at once, so
  // that no worker waits for a dialog past the end of the loop.
  void close();

 private:
  using Answer = std::optional<Result<std::filesystem::path>>;
  struct Waiter {
    std::mutex mutex;
    bool answered = false;  // guarded by mutex
    std::promise<Answer> promise;
    void answer(Answer a);
  };

  GtkApp& app_;
  std::mutex mutex_;
  bool closed_ = false;                           // guarded by mutex_
  std::vector<std::shared_ptr<Waiter>> waiting_;  // guarded by mutex_
};

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  ~GtkWindowImpl() override;

  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  bool is_visible() const override;
  std::pair<int, int> inner_size() const override;
  void set_inner_size(int width, int height) override;
  void close() override;
  void eval(std::string script, std::function<void(Result<std::string, Error>)> done) override;
  void call_async(std::string body, std::function<void(Result<std::string, Error>)> done) override;
  void snapshot_png(std::filesystem::path out, std::function<void(Result<void, Error>)> done) override;

  // The configured main window, or one made at run time.
  void create(const config::WindowSpec& spec, WebKitWebContext* context);
  void create(const WindowOptions& options, WebKitWebContext* context);

  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_ ? WEBKIT_WEB_VIEW(view_) : nullptr; }
  // The invoke key that this window's page bridge carries (fresh per window).
  const std::string& key() const { return key_; }
  // The address of the document in the top frame.
  std::string document_url() const;
  GtkApp& app() { return app_; }

  // Evaluates without waiting for a value.
  void run_script(const std::string& script);
  // A file drop as the page and the window-event callback see it.
  void dropped(std::vector<std::filesystem::path> paths, int x, int y);
  // Loads the page this window started with again, its address carrying
  // `query` (a web process that died left the view showing its last frame).
  void reload_start_page(std::string_view query);

 private:
  void build(WebKitWebContext* context, const std::string& uri, const std::string& init_script);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  // Whether the refused navigation was a mail link that went to the mail handler.
  bool hands_mail_link(WebKitNavigationAction* action, std::string_view target);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                           gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);

  GtkApp& app_;
  std::string label_;
  std::string key_;
  std::string start_uri_;
  std::function<bool(std::string_view)> navigation_;  // none: the application's schemes
  GtkWidget* window_ = nullptr;                       // owned by GTK; cleared on destroy
  GtkWidget* view_ = nullptr;                         // child of window_
  GObjectPtr<WebKitUserContentManager> content_;
  std::unique_ptr<InputOrder> input_;  // after content_: goes before it
  bool dragging_ = false;
};

class GtkApp final : public App {
 public:
  struct Callbacks {
    PageLoadHandler page_load;
    SetupHook setup;
    WindowEventHandler window_event;
    InvokeHandler invoke;
  };

  GtkApp(config::ApplicationContext context, std::vector<std::string> argv,
         std::unique_ptr<commands::StateRegistry> states, Callbacks callbacks);
  ~GtkApp() override;

  commands::StateRegistry& states() override { return *states_; }
  commands::AppHandle handle() override { return commands::AppHandle{*states_, events_}; }
  const config::ApplicationContext& context() const override { return context_; }
  const PathService& paths() const override { return paths_; }
  asset_scope::AssetScope& asset_scope() override { return *scope_; }
  deep_link::DeepLinks* deep_links() override { return deep_links_.get(); }
  const InvokeHandler& invoke_handler() const override { return callbacks_.invoke; }
  void post(std::function<void()> fn) override;
  void exit(int code) override;
  void restart() override;
  void emit_to(std::string_view window, std::string_view event, nlohmann::ordered_json payload) override;
  std::uint64_t listen_any(std::string event, AppEventHandler handler) override {
    return hub_.listen_any(std::move(event), std::move(handler));
  }
  void unlisten_any(std::uint64_t id) override { hub_.unlisten_any(id); }

  Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  Result<void, Error> create_window(WindowOptions options) override;
  int run(RunEventHandler on_run_event) override;

  Result<void, Error> start_toolkit();
  void set_instance(std::unique_ptr<single_instance::Instance> instance) { instance_ = std::move(instance); }
  void set_deep_links();
  void add_scheme(std::string name, SchemeHandler handler) { schemes_.emplace(std::move(name), std::move(handler)); }
  bool has_scheme(std::string_view name) const { return schemes_.count(std::string(name)) != 0; }
  const std::vector<std::string>& argv() const { return argv_; }
  GtkWindowImpl* window_impl(std::string_view label);
  EventHub& hub() { return hub_; }
  updater::Facility& updater() { return *updater_; }
  // Another update service (test hooks); no updater call may be running.
  void reconfigure_updater(config::UpdaterSettings settings);

  // Called by the windows.
  void page_loaded(GtkWindowImpl& w);
  void page_committed(GtkWindowImpl& w);
  void page_died(GtkWindowImpl& w, WebKitWebProcessTerminationReason reason);
  // How many pages of the main window have finished loading (test hooks).
  std::uint64_t main_page_loads() const { return main_page_loads_; }
  bool close_requested(GtkWindowImpl& w);
  void window_event(GtkWindowImpl& w, const WindowEvent& e);
  void window_destroyed(GtkWindowImpl& w);
  bool navigation_allowed(std::string_view uri) const;

  // The bridge (ipc.cpp). A call from a window's page, after its key was
  // checked: routed, run, and answered through `reply` (any thread).
  using EnvelopeReply = std::function<void(bridge::Encoded)>;
  void handle_call(GtkWindowImpl& w, std::string command, commands::Payload payload, EnvelopeReply reply);
  // A request of the fetch route (the path below bridge::kIpcPath).
  void handle_ipc_request(WebKitURISchemeRequest* request, const std::string& window_label);
  // Keeps a large byte reply for the page of `window` to fetch once; the token.
  std::string stash_reply(const std::string& window, std::vector<std::uint8_t> bytes);
  // Queues an event for the page of `window` (any thread).
  void queue_page_event(std::string window, bridge::PageEvent event);
  // An event a page emitted: to the listening pages (all, or only `target`)
  // and to the application's listeners.
  void page_emitted(const std::string& source, const std::string& event, const nlohmann::json& payload,
                    const std::optional<std::string>& target);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  SchemeResponse answer(const std::string& scheme, const SchemeRequest& request);
  SchemeResponse serve_app(const SchemeRequest& request);
  SchemeResponse serve_asset(const SchemeRequest& request);
  void allow_configured_scope();
  std::string label_of(WebKitWebView* view) const;
  void schedule_flush();
  void flush_events();

  config::ApplicationContext context_;
  std::vector<std::string> argv_;
  std::unique_ptr<commands::StateRegistry> states_;
  Callbacks callbacks_;
  PathService paths_;
  asset_scope::AssetScope* scope_ = nullptr;  // the managed one, shared with the commands
  GtkSaveDialog* save_dialog_ = nullptr;      // the managed one
  std::shared_ptr<commands::EventSink> events_;
  EventHub hub_;
  std::unique_ptr<deep_link::DeepLinks> deep_links_;
  std::unique_ptr<single_instance::Instance> instance_;
  std::map<std::string, SchemeHandler> schemes_;  // written before the loop starts, read on the main thread
  // The program as installed, found at start: after an update replaced it,
  // /proc/self/exe names the old, deleted file, and a relaunch runs this one.
  std::filesystem::path program_;
  std::unique_ptr<updater::Facility> updater_;

  // Main thread only.
  GObjectPtr<WebKitWebContext> web_context_;
  std::map<std::string, std::unique_ptr<GtkWindowImpl>, std::less<>> windows_;
  RunEventHandler on_run_event_;
  bool looping_ = false;
  bool quit_before_loop_ = false;
  bool restart_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::uint64_t main_page_loads_ = 0;
  gint64 last_flush_us_ = 0;
  struct Stashed {
    std::string window;
    std::vector<std::uint8_t> bytes;
    gint64 expires_us;
  };
  std::map<std::string, Stashed> stash_;
};

// A native save chooser for `request` over `parent` (shell_commands.cpp);
// the caller shows it and unrefs it.
GtkFileChooserNative* new_save_chooser(GtkWindow* parent, const dialog::SaveFileRequest& request);
// The chosen file of an accepted chooser, or the error when it is not a local path.
Result<std::filesystem::path, Error> chosen_file(GtkFileChooser* chooser);

// Runs one of the shell's own commands for a page of `w` under `grant`;
// answers through `reply` exactly once (shell_commands.cpp).
void run_shell_command(GtkWindowImpl& w, std::string_view command, const config::CommandGrant& grant,
                       commands::Payload payload, commands::Registry::ReplyFn reply);

}  // namespace lorvix::shell::gtk
